// What loading a stored pipeline hands to the scientific libraries.
//
// The pickle guard (core/pickle_guard) rewrites a checked pickle so that every call, every
// instance made with a class's __new__ or by the instance opcodes and every application of
// state goes through the functions made here. They look up what is called, made or given
// state on the list of what stored pipelines are made of (stored_list.h), run its checks
// before the library's compiled code sees anything, and then do what the unpickler itself
// does. Long bytes and texts are made from the pickle's own bytes when the program asks for
// them. A refusal is a pickle.UnpicklingError that names the type and the field concerned.
#pragma once

#include "core/pickle_guard.h"
#include "quelvo_core/db/stored_list.h"
#include "support/py.h"

#include <cstddef>
#include <string>
#include <vector>

namespace qv {

// Whether a module belongs to one of the libraries whose objects stored pipelines hold.
bool library_module(const std::string& module);

// An attribute that is text, or "" (also when it is missing).
std::string text_attr(py::handle o, const char* name);
// module.name (a dotted path within the module allowed), or a null object when it cannot be
// imported or found.
py::object optional_attr(const char* module, const char* name);

// Whether the module is one that the user trusts (quelvo_core.db.models.TRUSTED_PICKLE_MODULES,
// or a module within one): what it defines may be loaded.
bool user_trusted(const std::string& module);
// Whether a dotted name has a special (dunder) part, which no global that pickles name has.
bool special_name(const std::string& name);
// Whether `obj`, found as `name` in `module`, is what a trusted module defines itself: its own
// module is `module` and its qualified name is `name` (a class or function defined there, or
// one nested in a class defined there), or it is a member of an enumeration defined there kept
// under its own name; never what the module imports, nor a special name. A trusted module
// covers only what is defined in it.
bool trusted_global(const std::string& module, const std::string& name, py::handle obj);
// The same for a class or function met while loading, named by its own module and qualified name.
bool trusted_object(py::handle obj);

// One load of the checked pickle `data`, whose program asks for `payloads`: while it lives, the
// hand-over functions check what this thread's unpickler hands them against its context.
class HandOver {
public:
    HandOver(const py::bytes& data, std::vector<core::PicklePayload> payloads);
    ~HandOver();
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

    // The unpickler's persistent_load (one function for every load): the hand-over functions
    // for the ids of core::PickleHook, the payloads for the ids that follow; every other id is
    // refused.
    static py::handle persistent_load();

    stored::Ctx ctx;
    py::bytes data;
    std::vector<core::PicklePayload> payloads;

private:
    HandOver* previous_;
};

}  // namespace qv
