// What loading a stored pipeline hands to the scientific libraries.
//
// The pickle guard (core/pickle_guard) rewrites a checked pickle so that every call, every
// instance made with a class's __new__ and every application of state goes through the
// functions made here. They check, before the libraries' compiled code sees anything:
//   - the arguments of the reconstructors that would otherwise allocate from a bare size,
//     read past an array or open a file (each allowed only in the form the library's own
//     pickles use);
//   - the state of objects whose compiled internals trust it: NumPy arrays and structured
//     dtypes, scikit-learn trees, ball/KD trees and distance metrics, pandas block managers
//     and the arrays and indexes they hold, random generators, XGBoost boosters, SciPy's
//     sparse matrices;
//   - that the sizes an object declares beyond the bytes that hold it stay within a budget
//     proportional to the stored data's length (core/stored_state.h);
// and then do what the unpickler itself does. A refusal is a pickle.UnpicklingError that
// names the type and the field concerned.
#pragma once

#include "support/py.h"

#include <cstddef>
#include <string>

namespace qv {

// Whether a module belongs to one of the libraries whose objects stored pipelines hold.
bool library_module(const std::string& module);

// An attribute that is text, or "" (also when it is missing).
std::string text_attr(py::handle o, const char* name);
// module.name (a dotted path within the module allowed), or a null object when it cannot be
// imported or found.
py::object optional_attr(const char* module, const char* name);

// The persistent_load of one load of `data_length` bytes: it gives the hand-over functions
// for the ids of core::PickleHook and refuses every other id.
py::object hand_over_loader(std::size_t data_length);

}  // namespace qv
