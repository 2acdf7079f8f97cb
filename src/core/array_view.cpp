#include "core/array_view.h"
