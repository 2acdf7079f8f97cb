// The registry of quelvo_core's submodules.
//
// Every submodule is a plain module object made at start-up (or on first import for lazy
// ones), registered in sys.modules under its dotted name and bound on its parent package.
#pragma once

#include "support/py.h"

namespace qv {

inline constexpr const char* PACKAGE = "quelvo_core";

// Loads (once) and returns the submodule with the given dotted name, e.g.
// "quelvo_core.utils". A module's init function calls this for the modules it needs
// first, so load order follows the dependencies.
py::module_ require_module(const std::string& dotted);

// Loads every submodule that is not lazy and not yet loaded, in registry order.
void require_all_modules();

// The package module object itself.
py::module_ package_module();

// Sets up the registry: binds the package, installs the finder for lazily loaded
// submodules. Called once at the start of the package's initialisation.
void init_module_registry(py::module_& package);

}  // namespace qv
