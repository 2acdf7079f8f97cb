#include "core/pickle_guard.h"

#include <gtest/gtest.h>

#include <string>

using namespace qv::core;
using namespace std::string_literals;

namespace {

// A small catalogue: a reconstructor, a value-only function, classes of each kind and the
// standard helpers, as the unpickler's policy names them.
PickleCatalogue catalogue() {
    PickleCatalogue c;
    auto add = [&c](const char* module, const char* name, std::uint32_t roles,
                    PickleSpecial special = PickleSpecial::None, std::uint8_t class_args = 0) {
        c.add_name(module, name, c.add_entry(PickleEntry{roles, special, class_args}));
    };
    add("lib", "rebuild", PICKLE_CALL);
    add("lib", "mean", 0);
    add("lib", "Frame", PICKLE_CALL | PICKLE_CLASS);
    add("lib", "Rows", PICKLE_CALL | PICKLE_CLASS | PICKLE_LIST_CLASS);
    add("own", "Pipeline", PICKLE_CLASS);
    add("own", "State", PICKLE_CALL | PICKLE_CLASS | PICKLE_ENUM | PICKLE_SHARED);
    add("builtins", "getattr", PICKLE_CALL, PickleSpecial::GetAttr);
    add("builtins", "object", PICKLE_CALL | PICKLE_CLASS);
    add("builtins", "dict", PICKLE_CALL | PICKLE_CLASS | PICKLE_MAPPING);
    add("functools", "partial", PICKLE_CALL | PICKLE_CLASS, PickleSpecial::Partial);
    add("copyreg", "__newobj__", PICKLE_CALL, PickleSpecial::NewObj, 1);
    add("copyreg", "_reconstructor", PICKLE_CALL, PickleSpecial::None, 1);
    add("_codecs", "encode", PICKLE_CALL, PickleSpecial::Latin1Encode);
    c.map_module("__builtin__", "builtins");
    c.map_name("copy_reg", "_reconstructor", "copyreg", "_reconstructor");
    return c;
}

// Protocol 2 short text.
std::string u(const std::string& s) { return "X" + std::string{static_cast<char>(s.size()), 0, 0, 0} + s; }
std::string g(const char* module, const char* name) { return std::string("c") + module + "\n" + name + "\n"; }

std::string refusal(const std::string& data, const PickleFallback& fallback = {}) {
    try {
        check_pickle(data, catalogue(), fallback);
    } catch (const PickleRefused& e) {
        return e.what();
    }
    return "";
}

bool loads(const std::string& data) { return refusal(data).empty(); }

}  // namespace

TEST(PickleGuard, ReconstructorsMayBeCalledAndValuesKept) {
    EXPECT_TRUE(loads("\x80\x02" + g("lib", "rebuild") + ")R."));
    // a value-only function kept in a list and in an object's state
    EXPECT_TRUE(loads("\x80\x02]" + g("lib", "mean") + "a."));
    EXPECT_TRUE(loads("\x80\x02" + g("lib", "Frame") + ")\x81}" + u("fn") + g("lib", "mean") + "sb."));
    // memoised globals stay what they are
    EXPECT_TRUE(loads("\x80\x02" + g("lib", "rebuild") + "q\x00" "0h\x00)R."s));
}

TEST(PickleGuard, UnknownGlobalsAreRefusedByName) {
    EXPECT_EQ(refusal("\x80\x02" + g("os", "system") + u("ls") + "\x85R."),
              "Refusing to load global 'os.system' from a stored pipeline: it is not among the classes and functions "
              "that stored pipelines are made of");
    // also when only kept as a value
    EXPECT_NE(refusal("\x80\x02]" + g("os", "system") + "a.").find("'os.system'"), std::string::npos);
}

TEST(PickleGuard, ValueOnlyFunctionsAreNeverCalled) {
    std::string called = refusal("\x80\x02" + g("lib", "mean") + ")R.");
    EXPECT_NE(called.find("'lib.mean'"), std::string::npos);
    EXPECT_NE(called.find("not called while loading"), std::string::npos);
    // nor passed to a reconstructor, which might call it
    EXPECT_NE(refusal("\x80\x02" + g("lib", "rebuild") + g("lib", "mean") + "\x85R.").find("which may call it"),
              std::string::npos);
    // nor called through a partial made of it
    EXPECT_NE(refusal("\x80\x02" + g("functools", "partial") + g("lib", "mean") + "\x85R)R.").find("'lib.mean'"),
              std::string::npos);
    // a partial of a value is fine as long as nothing calls it
    EXPECT_TRUE(loads("\x80\x02" + g("functools", "partial") + g("lib", "mean") + "\x85R."));
}

TEST(PickleGuard, ResultsOfCallsAreNotCalled) {
    std::string r = refusal("\x80\x02" + g("lib", "rebuild") + ")R)R.");
    EXPECT_EQ(r, "Refusing to load a stored pipeline: it calls an object made by 'lib.rebuild' while loading");
}

TEST(PickleGuard, ClassesOnlyInstantiatedAreNotCalled) {
    EXPECT_TRUE(loads("\x80\x02" + g("own", "Pipeline") + ")\x81."));
    EXPECT_TRUE(loads("\x80\x02" + g("copyreg", "__newobj__") + g("own", "Pipeline") + "\x85R."));
    EXPECT_TRUE(loads("\x80\x02" + g("copyreg", "_reconstructor") + g("own", "Pipeline") + g("builtins", "object") +
                      "N\x87R."));
    EXPECT_NE(refusal("\x80\x02" + g("own", "Pipeline") + u("name") + "\x85R.").find("not called while loading"),
              std::string::npos);
    // the base given to _reconstructor has its __init__ called: it must be callable
    EXPECT_NE(refusal("\x80\x02" + g("copyreg", "_reconstructor") + g("builtins", "object") +
                      g("own", "Pipeline") + "N\x87R.")
                  .find("'own.Pipeline'"),
              std::string::npos);
    // a function is no class
    EXPECT_NE(refusal("\x80\x02" + g("lib", "rebuild") + ")\x81.").find("not a class"), std::string::npos);
    EXPECT_NE(refusal("\x80\x02" + g("copyreg", "__newobj__") + g("lib", "Frame") + ")R)R.").find("calls"),
              std::string::npos);
}

TEST(PickleGuard, StateIsAppliedOnlyToObjectsThePickleMade) {
    std::string on_class = refusal("\x80\x02" + g("own", "Pipeline") + "N}" + u("__repr__") + g("lib", "mean") +
                                   "s\x86" "b.");
    EXPECT_EQ(on_class,
              "Refusing to load global 'own.Pipeline' from a stored pipeline: state cannot be applied to a class, "
              "module or function");
    // special names and the unpickler's own method names are no attributes to set
    for (const char* key : {"__setstate__", "__array_interface__", "extend"}) {
        std::string r = refusal("\x80\x02" + g("lib", "Frame") + ")\x81}" + u(key) + "Nsb.");
        EXPECT_NE(r.find(std::string("sets the attribute '") + key + "'"), std::string::npos) << r;
    }
    // ... also inside slot state, and when spelled with escapes in protocol 0 text
    EXPECT_NE(refusal("\x80\x02" + g("lib", "Frame") + ")\x81N}" + u("__new__") + "Ns\x86" "b.").find("'__new__'"),
              std::string::npos);
    EXPECT_NE(refusal(g("lib", "Frame") + "(t\x81(dV\\u005f_class__\nI1\nsb.").find("'__class__'"),
              std::string::npos);
    // keys that are not text written in the pickle
    EXPECT_NE(refusal("\x80\x02" + g("lib", "Frame") + ")\x81}" + g("lib", "rebuild") + ")RNsb.").find("not plain text"),
              std::string::npos);
    EXPECT_NE(refusal("\x80\x02" + g("lib", "Frame") + ")\x81" + g("builtins", "dict") + "]\x85Rb.").find("not plain"),
              std::string::npos);
    // state once, never on a shared object
    EXPECT_NE(refusal("\x80\x02" + g("lib", "Frame") + ")\x81}b}b.").find("twice"), std::string::npos);
    EXPECT_NE(refusal("\x80\x02" + g("own", "State") + "K\x01\x85R}b.").find("shared"), std::string::npos);
    EXPECT_TRUE(loads("\x80\x02" + g("lib", "Frame") + ")\x81}" + u("_mgr") + "Nsb."));
}

TEST(PickleGuard, ItemsGoOnlyIntoNewContainers) {
    EXPECT_TRUE(loads("\x80\x02" + g("lib", "Rows") + ")\x81(K\x01K\x02" "e."));
    EXPECT_NE(refusal("\x80\x02" + g("lib", "Frame") + ")\x81(K\x01" "e.").find("not a new list"), std::string::npos);
    EXPECT_NE(refusal("\x80\x02" + g("lib", "Rows") + "K\x01" "a.").find("items cannot be added"), std::string::npos);
    EXPECT_NE(refusal("\x80\x02" + g("lib", "Rows") + "K\x01K\x02s.").find("items cannot be added"),
              std::string::npos);
}

TEST(PickleGuard, LookupsByNameReachEnumMembersAndConstructorsOnly) {
    EXPECT_TRUE(loads("\x80\x02" + g("builtins", "getattr") + g("own", "State") + u("DONE") + "\x86R."));
    // protocol 2 spells keyword constructors as partial(getattr(cls, "__new__"), cls, ...)
    std::string ctor = g("builtins", "getattr") + g("lib", "Frame") + u("__new__") + "\x86R";
    EXPECT_TRUE(loads("\x80\x02" + g("functools", "partial") + ctor + "\x85R(" + ctor + g("lib", "Frame") +
                      "K\x01\x86}Ntb)R."));
    // ... but the class it makes must be one loading may make
    EXPECT_NE(refusal("\x80\x02" + g("functools", "partial") + ctor + "\x85R(" + ctor + g("lib", "rebuild") +
                      "\x85}Ntb)R.")
                  .find("not a class"),
              std::string::npos);
    for (const char* attr : {"__class__", "_value_"}) {
        std::string r = refusal("\x80\x02" + g("builtins", "getattr") + g("own", "State") + u(attr) + "\x86R.");
        EXPECT_NE(r.find("'builtins.getattr'"), std::string::npos) << attr;
    }
    EXPECT_NE(refusal("\x80\x02" + g("builtins", "getattr") + g("lib", "Frame") + u("to_pickle") + "\x86R.")
                  .find("'builtins.getattr'"),
              std::string::npos);
}

TEST(PickleGuard, BytesOfProtocolTwoAreLatin1TextOnly) {
    EXPECT_TRUE(loads("\x80\x02" + g("_codecs", "encode") + u("abc") + u("latin1") + "\x86R."));
    EXPECT_NE(refusal("\x80\x02" + g("_codecs", "encode") + u("abc") + u("zlib") + "\x86R.").find("'_codecs.encode'"),
              std::string::npos);
}

TEST(PickleGuard, OldNamesAreMappedAndFallbackAsked) {
    EXPECT_TRUE(loads("\x80\x02" + g("__builtin__", "getattr") + g("own", "State") + u("DONE") + "\x86R."));
    std::string asked;
    PickleFallback fallback = [&asked](const std::string& module, const std::string& name) -> std::optional<PickleEntry> {
        asked = module + "." + name;
        if (module == "mine") return PickleEntry{PICKLE_CALL | PICKLE_CLASS};
        return std::nullopt;
    };
    EXPECT_EQ(refusal("\x80\x02" + g("mine", "Thing") + ")R.", fallback), "");
    EXPECT_EQ(asked, "mine.Thing");
    EXPECT_NE(refusal("\x80\x02" + g("theirs", "Thing") + ")R.", fallback).find("'theirs.Thing'"), std::string::npos);
}

TEST(PickleGuard, DataThatCannotBeFollowedIsRefused) {
    for (const std::string& bad : {std::string(""), std::string("\x80\x02"), std::string("\x80\x02N"),
                                   std::string("\x80\x02" "0."), std::string("\x80\x02" "Z."),
                                   std::string("\x80\x09N."), std::string("\x80\x02h\x05."),
                                   "\x80\x02X\xff\x00\x00\x00ab."s, std::string("\x80\x02" "e.")}) {
        std::string r = refusal(bad);
        EXPECT_NE(r.find("cannot be read as a pickle"), std::string::npos) << r;
    }
    EXPECT_NE(refusal("\x80\x02NQ.").find("persistent"), std::string::npos);
    EXPECT_NE(refusal("\x80\x02\x82\x01.").find("extension"), std::string::npos);
    EXPECT_NE(refusal("\x80\x05\x97.").find("out-of-band"), std::string::npos);
    // trailing bytes after STOP are not read, as the unpickler leaves them
    EXPECT_TRUE(loads("\x80\x02N.garbage"));
}

TEST(PickleGuard, UsesOfTrustedPickles) {
    auto uses = pickle_uses("\x80\x02" + g("copyreg", "_reconstructor") + g("x", "C") + g("builtins", "object") +
                            "N\x87R" + g("x", "D") + ")\x81" + g("x", "f") + "\x87.");
    ASSERT_EQ(uses.size(), 5u);
    EXPECT_EQ(uses[0].module + "." + uses[0].name, "copyreg._reconstructor");
    EXPECT_TRUE(uses[0].called);
    EXPECT_FALSE(uses[1].called);
    EXPECT_TRUE(uses[1].passed && uses[2].passed);
    EXPECT_TRUE(uses[3].instantiated);
    EXPECT_FALSE(uses[4].called || uses[4].instantiated);
}

namespace {

// The small catalogue with globals of a library: a class made empty and given state, a
// reconstructor whose results always take state, a class only passed to reconstructors, a
// class whose instances take no state, and a dict subclass.
PickleCatalogue library_catalogue() {
    PickleCatalogue c = catalogue();
    auto add = [&c](const char* module, const char* name, std::uint32_t roles) {
        c.add_name(module, name, c.add_entry(PickleEntry{roles, PickleSpecial::None, 0}));
    };
    add("lib", "Estimator", PICKLE_CLASS | PICKLE_GUARDED | PICKLE_STATE);
    add("lib", "make", PICKLE_CALL | PICKLE_GUARDED | PICKLE_STATE | PICKLE_NEEDS_STATE);
    add("lib", "Kind", PICKLE_ARG | PICKLE_GUARDED);
    add("lib", "Index", PICKLE_CALL | PICKLE_GUARDED);
    add("lib", "Mapping", PICKLE_CLASS | PICKLE_GUARDED | PICKLE_STATE | PICKLE_DICT_CLASS);
    return c;
}

std::string library_refusal(const std::string& data) {
    try {
        check_pickle(data, library_catalogue());
    } catch (const PickleRefused& e) {
        return e.what();
    }
    return "";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(PickleGuard, MemoGrowsOneEntryAtATime) {
    // seven bytes that would make the unpickler allocate a memo of 2^28 entries
    EXPECT_EQ(refusal("Nr\x00\x00\x00\x10."s),
              "Refusing to load a stored pipeline: it stores a value at memo index 268435456 while it holds 0 values");
    EXPECT_TRUE(contains(refusal("\x80\x02Nq\x01."s), "memo index 1 while it holds 0"));
    EXPECT_TRUE(contains(refusal("Np3\n."s), "memo index 3"));
    // the next index, an index held (overwritten), and MEMOIZE's own count
    EXPECT_TRUE(loads("\x80\x02Nq\x00Nq\x01Nq\x00h\x01."s));
    EXPECT_TRUE(loads("\x80\x04N\x94N\x94h\x01."s));
    EXPECT_TRUE(contains(refusal("\x80\x02Nq\x00h\x01."s), "memo value not found"));
}

TEST(PickleGuard, LibraryGlobalsAreUsedAsTheirOwnPicklesUseThem) {
    auto refused = [](const std::string& data, const std::string& part) {
        std::string r = library_refusal(data);
        EXPECT_TRUE(contains(r, part)) << "'" << r << "' lacks '" << part << "'";
    };
    std::string estimator = g("lib", "Estimator");
    EXPECT_EQ(library_refusal("\x80\x02" + estimator + ")\x81}" + u("n") + "K\x01sb."), "");
    EXPECT_EQ(library_refusal("\x80\x02" + g("copyreg", "__newobj__") + estimator + "\x85R}b."), "");
    // instances made without arguments, never through the instance opcodes
    refused("\x80\x02" + estimator + "K\x01\x85\x81.", "made with arguments");
    refused("\x80\x02" + g("copyreg", "__newobj__") + estimator + "K\x01\x86R.", "made with arguments");
    refused("\x80\x02(" + estimator + "o.", "instance opcode");
    refused("(ilib\nEstimator\n.", "instance opcode");
    // state before any use, and only where their pickles give it
    refused("\x80\x02" + estimator + ")\x81q\x00]h\x00" "a0h\x00}b."s, "after using it");
    refused("\x80\x02" + g("lib", "Index") + ")R}b.", "which its library's own pickles never do");
    // a reconstructor whose results always take state leaves none without
    EXPECT_EQ(library_refusal("\x80\x02" + g("lib", "make") + ")R}b."), "");
    refused("\x80\x02" + g("lib", "make") + ")R.", "without the state its library always gives it");
    // a class only passed to reconstructors is not called
    EXPECT_EQ(library_refusal("\x80\x02" + g("lib", "rebuild") + g("lib", "Kind") + "\x85R."), "");
    refused("\x80\x02" + g("lib", "Kind") + ")R.", "not called while loading");
    // items only into new dicts
    EXPECT_EQ(library_refusal("\x80\x02" + g("lib", "Mapping") + ")\x81K\x01K\x02s."), "");
    refused("\x80\x02" + estimator + ")\x81K\x01K\x02s.", "not a new dict");
}

TEST(PickleGuard, TheProgramHandsEveryCallInstanceAndStateOver) {
    auto index = [](char op, std::uint32_t i) {
        return std::string(1, op) + std::string{static_cast<char>(i & 0xFF), static_cast<char>((i >> 8) & 0xFF),
                                                static_cast<char>((i >> 16) & 0xFF), static_cast<char>(i >> 24)};
    };
    std::string prelude;
    for (std::uint32_t k = 0; k < PICKLE_HOOKS; ++k) prelude += "K" + std::string(1, static_cast<char>(k)) + "Q" + index('r', k) + "0";
    auto hook = [&](PickleHook h, char tuple) {
        return std::string(1, tuple) + index('r', 4) + "0" + index('j', static_cast<std::uint32_t>(h)) + index('j', 4) + "R";
    };
    EXPECT_EQ(guard_pickle("\x80\x02" + g("lib", "rebuild") + ")R.", catalogue()),
              prelude + "\x80\x02" + g("lib", "rebuild") + ")" + hook(PickleHook::Call, '\x86') + ".");
    EXPECT_EQ(guard_pickle("\x80\x02" + g("lib", "Frame") + ")\x81}b.", catalogue()),
              prelude + "\x80\x02" + g("lib", "Frame") + ")" + hook(PickleHook::New, '\x86') + "}" +
                  hook(PickleHook::Build, '\x86') + ".");
    // the pickle's memo moves up past the hooks; frames go
    EXPECT_EQ(guard_pickle("\x80\x04\x95\x05\x00\x00\x00\x00\x00\x00\x00N\x94h\x00\x86."s, catalogue()),
              prelude + "\x80\x04N" + index('r', PICKLE_MEMO_SHIFT) + index('j', PICKLE_MEMO_SHIFT) + "\x86.");
    EXPECT_EQ(guard_pickle("\x80\x04" + g("lib", "Frame") + ")}\x92.", catalogue()),
              prelude + "\x80\x04" + g("lib", "Frame") + ")}" + hook(PickleHook::NewEx, '\x87') + ".");
}
