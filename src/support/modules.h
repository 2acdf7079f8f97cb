// The registry of quelvo_core's submodules.
//
// Every submodule is a plain module object made at start-up (or on first import for lazy
// ones), registered in sys.modules under its dotted name and bound on its parent package.
// The package entry owns the list of submodules and hands it to the registry once; this
// layer knows none of them by name.
#pragma once

#include "support/py.h"

#include <span>
#include <vector>

namespace qv {

inline constexpr const char* PACKAGE = "quelvo_core";

// One submodule of the package.
struct Submodule {
    const char* name;  // dotted name below the package, e.g. "db.models"
    void (*init)(py::module_&);
    bool package = false;  // has submodules (gets __path__)
    bool lazy = false;     // made on first import only
};

// Sets up the registry: binds the package, takes the submodules (in load order; the table
// must live as long as the process) and installs the finder for lazily loaded submodules.
// Called once at the start of the package's initialisation.
void init_module_registry(py::module_& package, std::span<const Submodule> submodules);

// Loads (once) and returns the submodule with the given dotted name, e.g.
// "quelvo_core.utils". A module's init function calls this for the modules it needs
// first, so load order follows the dependencies.
py::module_ require_module(const std::string& dotted);

// The dotted names of the submodules that load at start-up (not lazy), in registry order;
// with a package's dotted name, only the submodules directly below it.
std::vector<std::string> startup_modules();
std::vector<std::string> startup_modules(const std::string& package);

// Binds on `target` each of `names` that `source` defines itself (an object in its namespace
// whose __module__ is the source module), in the order of `names`.
void bind_defined_names(py::module_& target, py::module_& source, std::span<const char* const> names);

// The package module object itself.
py::module_ package_module();

}  // namespace qv
