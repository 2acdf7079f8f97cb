// Checks shared by the two halves of scikit-learn's part of the list.
#pragma once

#include "quelvo_core/db/stored_list.h"

namespace qv::stored {

// A fitted estimator and the trees and boosting predictors it hands its input to unchecked:
// each reads only features that the input it is given has.
void estimator_after(Ctx& c, py::handle obj);

}  // namespace qv::stored
