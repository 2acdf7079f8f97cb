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
std::string u(const std::string& s) {
    std::string out = "X";
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((s.size() >> (8 * k)) & 0xFF));
    return out + s;
}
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

namespace {

std::string index(char op, std::uint32_t i) {
    return std::string(1, op) + std::string{static_cast<char>(i & 0xFF), static_cast<char>((i >> 8) & 0xFF),
                                            static_cast<char>((i >> 16) & 0xFF), static_cast<char>(i >> 24)};
}

std::string program(const std::string& data) { return guard_pickle(data, catalogue()).program; }

std::string prelude() {
    std::string p;
    for (std::uint32_t k = 0; k < PICKLE_HOOKS; ++k) {
        p += 'K';
        p += static_cast<char>(k);
        p += 'Q';
        p += index('r', k);
        p += '0';
    }
    return p;
}

std::string hook(PickleHook h, char tuple) {
    return std::string(1, tuple) + index('r', PICKLE_HOOKS) + "0" + index('j', static_cast<std::uint32_t>(h)) +
           index('j', PICKLE_HOOKS) + "R";
}

}  // namespace

TEST(PickleGuard, TheProgramHandsEveryCallInstanceAndStateOver) {
    EXPECT_EQ(program("\x80\x02" + g("lib", "rebuild") + ")R."),
              prelude() + "\x80\x02" + g("lib", "rebuild") + ")" + hook(PickleHook::Call, '\x86') + ".");
    EXPECT_EQ(program("\x80\x02" + g("lib", "Frame") + ")\x81}b."),
              prelude() + "\x80\x02" + g("lib", "Frame") + ")" + hook(PickleHook::New, '\x86') + "}" +
                  hook(PickleHook::Build, '\x86') + ".");
    // the pickle's memo moves up past the hooks; frames go
    EXPECT_EQ(program("\x80\x04\x95\x05\x00\x00\x00\x00\x00\x00\x00N\x94h\x00\x86."s),
              prelude() + "\x80\x04N" + index('r', PICKLE_MEMO_SHIFT) + index('j', PICKLE_MEMO_SHIFT) + "\x86.");
    EXPECT_EQ(program("\x80\x04" + g("lib", "Frame") + ")}\x92."),
              prelude() + "\x80\x04" + g("lib", "Frame") + ")}" + hook(PickleHook::NewEx, '\x87') + ".");
    // the instance opcodes call through the hooks too: OBJ with the class first among its
    // items, INST with the class it names
    EXPECT_EQ(program("(" + g("lib", "rebuild") + "K\x01o."),
              prelude() + "(" + g("lib", "rebuild") + "K\x01tN" + hook(PickleHook::Instance, '\x86') + ".");
    EXPECT_EQ(program("(K\x01ilib\nrebuild\n."),
              prelude() + "(K\x01t" + g("lib", "rebuild") + hook(PickleHook::Instance, '\x86') + ".");
}

TEST(PickleGuard, LongBytesAndTextsAreHandedOverByReference) {
    const std::string big(PICKLE_PAYLOAD_MIN, 'z'), small(PICKLE_PAYLOAD_MIN - 1, 'y');
    auto counted = [](char op, std::size_t n, int width) {
        std::string s(1, op);
        for (int k = 0; k < width; ++k) s.push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
        return s;
    };
    const std::string data = "\x80\x04(" + counted('B', big.size(), 4) + big + counted('X', big.size(), 4) + big +
                             counted('\x96', big.size(), 8) + big + counted('B', small.size(), 4) + small + "l.";
    GuardedPickle guarded = guard_pickle(data, catalogue());
    auto pid = [](std::uint32_t i) { return "J" + index('j', PICKLE_HOOKS + i).substr(1) + "Q"; };
    EXPECT_EQ(guarded.program, prelude() + "\x80\x04(" + pid(0) + pid(1) + pid(2) + counted('B', small.size(), 4) +
                                   small + "l.");
    ASSERT_EQ(guarded.payloads.size(), 3u);
    const PicklePayload::Kind kinds[] = {PicklePayload::Bytes, PicklePayload::Text, PicklePayload::ByteArray};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(guarded.payloads[i].kind, kinds[i]);
        EXPECT_EQ(data.substr(guarded.payloads[i].pos, guarded.payloads[i].length), big);
    }
}

TEST(PickleGuard, ContainersTakeNoItemsAfterAHandOver) {
    // a list held by a state that was handed over, then filled
    std::string list_after = "\x80\x02" + g("lib", "Frame") + ")\x81}" + u("rows") + "]q\x00sbh\x00K\x01" "a."s;
    EXPECT_NE(refusal(list_after).find("appends items to a list after handing it over"), std::string::npos);
    // ... the same for a dict and a set (a set is filled with ADDITEMS)
    std::string dict_after = "\x80\x02" + g("lib", "rebuild") + "}q\x00\x85Rh\x00K\x01K\x02s."s;
    EXPECT_NE(refusal(dict_after).find("after handing it over"), std::string::npos);
    std::string set_after = "\x80\x04" + g("lib", "rebuild") + "\x8fq\x00\x85Rh\x00(K\x01\x90."s;
    EXPECT_NE(refusal(set_after).find("after handing it over"), std::string::npos);
    // filled before anything is handed over, and a list that holds itself
    EXPECT_TRUE(loads("\x80\x02" + g("lib", "Frame") + ")\x81}" + u("rows") + "]q\x00(K\x01K\x02" "esb."s));
    EXPECT_TRUE(loads("\x80\x02]q\x00(h\x00K\x01"s "eh\x00(K\x02"s "e."s));
}

TEST(PickleGuard, WhatCallsReceiveIsBoundedByTheLength) {
    // one tuple of 200,000 items in the memo, handed to 200 calls: 40 million items for a
    // pickle of a few hundred kilobytes
    std::string tuple = "(" + std::string(200000, 'N') + "tq\x00"s;
    std::string calls;
    for (int i = 0; i < 200; ++i) calls += g("lib", "rebuild") + "h\x00R0"s;
    std::string r = refusal("\x80\x02" + tuple + calls + "N.");
    EXPECT_NE(r.find("more values than a stored pipeline of"), std::string::npos) << r;
    // a few calls on it are fine
    EXPECT_TRUE(loads("\x80\x02" + tuple + g("lib", "rebuild") + "h\x00R0"s + g("lib", "rebuild") + "h\x00R."s));
    // a partial keeps its own copy of its arguments, and hands them to each call again
    std::string partial = g("functools", "partial") + "(" + g("lib", "rebuild") + std::string(100000, 'N') + "tRq\x00"s;
    std::string partial_calls;
    for (int i = 0; i < 400; ++i) partial_calls += "h\x00)R0"s;
    std::string r2 = refusal("\x80\x02" + partial + partial_calls + "N.");
    EXPECT_NE(r2.find("more values than"), std::string::npos) << r2;
}

TEST(PickleGuard, TextsAreDecodedOnceHoweverOftenTheyAreUsed) {
    // a long key set on many dicts, and a memoised module name used by many globals
    std::string key = u(std::string(100000, 'k')) + "q\x00"s;
    std::string dicts;
    for (int i = 0; i < 2000; ++i) dicts += "}h\x00Ns0"s;
    EXPECT_TRUE(loads("\x80\x02" + key + dicts + "N."));
    std::string names = "\x80\x04" + u("lib") + "\x94";
    for (int i = 0; i < 2000; ++i) {
        names += "h\x00"s;
        names += u("mean");
        names += "\x93" "0";
    }
    EXPECT_TRUE(loads(names + "N."));
}

namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// `levels` objects made by a reconstructor, each given as state (1, [the next]): as NumPy
// writes object arrays, three levels of values per object.
std::string made_chain(int levels) {
    return "\x80\x02" + g("lib", "make") + "q\x00" "0"s + repeat("h\x00)R(K\x01]"s, levels) + "N" +
           repeat("atb", levels) + ".";
}

// A tuple nesting `levels` deep.
std::string tuples(int levels) { return "N" + repeat("\x85", levels); }

std::string deep_refusal(int levels, const std::string& who, const std::string& field) {
    return "Refusing to load a stored pipeline: " + who + " has an inconsistent '" + field + "': it nests values " +
           std::to_string(levels) + " levels deep, more than the 500 that stored pipelines may hold";
}

}  // namespace

TEST(PickleGuard, ChainsOfMadeObjectsNestNoDeeperThanTheBound) {
    // 166 objects nest 498 levels deep, 167 one level too many
    EXPECT_EQ(library_refusal(made_chain(166)), "");
    EXPECT_EQ(library_refusal(made_chain(167)), deep_refusal(501, "an object made by 'lib.make'", "state"));
    EXPECT_EQ(library_refusal(made_chain(5000)), deep_refusal(501, "an object made by 'lib.make'", "state"));
    // a call's result may hold its arguments: two levels a call
    auto calls = [](int levels) {
        return "\x80\x02" + g("lib", "rebuild") + "q\x00" "0"s + repeat("h\x00"s, levels) + "]" +
               repeat("\x85R", levels) + ".";
    };
    EXPECT_TRUE(loads(calls(249)));
    EXPECT_EQ(refusal(calls(250)), deep_refusal(501, "an object made by 'lib.rebuild'", "arguments"));
    // ... and instances their arguments, keywords included
    std::string frame = g("lib", "Frame");
    EXPECT_EQ(refusal("\x80\x02" + frame + tuples(499) + "\x85\x81."),
              deep_refusal(501, "an object made by 'lib.Frame'", "arguments"));
    EXPECT_EQ(refusal("\x80\x04" + frame + ")(" + u("k") + tuples(499) + "d\x92."),
              deep_refusal(501, "an object made by 'lib.Frame'", "keywords"));
}

TEST(PickleGuard, ContainersNestNoDeeperThanTheBound) {
    const std::string lists[] = {repeat("]", 500) + repeat("a", 499), repeat("]", 501) + repeat("a", 500)};
    EXPECT_TRUE(loads("\x80\x02" + lists[0] + "."));
    EXPECT_EQ(refusal("\x80\x02" + lists[1] + "."), deep_refusal(501, "a list", "items"));
    EXPECT_TRUE(loads("\x80\x02" + tuples(500) + "."));
    EXPECT_EQ(refusal("\x80\x02" + tuples(501) + "."), deep_refusal(501, "a tuple", "items"));
    EXPECT_TRUE(loads("\x80\x02" + repeat("(K\x01", 500) + "N" + repeat("d", 500) + "."));
    EXPECT_EQ(refusal("\x80\x02" + repeat("(K\x01", 501) + "N" + repeat("d", 501) + "."),
              deep_refusal(501, "a dict", "items"));
    EXPECT_EQ(refusal("\x80\x04" + repeat("(", 501) + repeat("\x91", 501) + "."),
              deep_refusal(501, "a frozenset", "items"));
    // a frozenset holds its items' depth as a constant
    EXPECT_EQ(refusal("\x80\x04(" + tuples(499) + "\x91\x85."), deep_refusal(501, "a tuple", "items"));
    // items set on a dict and added to a set count
    EXPECT_EQ(refusal("\x80\x02}K\x01" + tuples(500) + "s."), deep_refusal(501, "a dict", "items"));
    EXPECT_EQ(refusal("\x80\x04\x8f(" + tuples(500) + "\x90."), deep_refusal(501, "a set", "items"));
}

TEST(PickleGuard, MemoReferencesSeeTheDepthOfWhatTheyReferTo) {
    // a deep value referred to many times nests no deeper for it
    std::string shared = "\x80\x02" + tuples(400) + "q\x00("s + repeat("h\x00"s, 1000) + "l";
    EXPECT_TRUE(loads(shared + repeat("\x85", 99) + "."));
    EXPECT_EQ(refusal(shared + repeat("\x85", 100) + "."), deep_refusal(501, "a tuple", "items"));
    // a list filled after it was memoised, referred to afterwards
    std::string filled = "\x80\x02]q\x00"s + tuples(449) + "a0h\x00"s;
    EXPECT_TRUE(loads(filled + repeat("\x85", 50) + "."));
    EXPECT_EQ(refusal(filled + repeat("\x85", 51) + "."), deep_refusal(501, "a tuple", "items"));
}

TEST(PickleGuard, SelfReferencesAddNoDepth) {
    // a list appended to itself, one item and many at a time
    EXPECT_TRUE(
        loads("\x80\x02]q\x00"s + repeat("h\x00h\x00" "a0"s, 3000) + "h\x00("s + repeat("h\x00"s, 3000) + "e."));
    // objects whose state refers back to them, many in a list, and one whose state is deep
    std::string frame = g("lib", "Frame");
    std::string self_state = "h\x00)\x81q\x02}"s + u("me") + "h\x02sb0h\x01h\x02" "a0"s;
    EXPECT_TRUE(loads("\x80\x02" + frame + "q\x00" "0]q\x01" "0"s + repeat(self_state, 1000) + "h\x01."));
    EXPECT_TRUE(loads("\x80\x02" + frame + ")\x81q\x00}("s + u("me") + "h\x00"s + u("x") + tuples(496) + "ub\x85."));
    // lists whose items refer back to them
    EXPECT_TRUE(loads("\x80\x02" + repeat("]q\x00(h\x00l" "a0"s, 1000) + "]q\x00((h\x00l"s + tuples(497) + "e."));
}

TEST(PickleGuard, ValuesThatGrowAfterBeingHeldCountForTheirHolders) {
    // a tuple holds a list that then takes items: the tuple is as many levels deeper
    std::string list = "\x80\x02]q\x00\x85q\x01" "0h\x00"s;
    EXPECT_TRUE(loads(list + tuples(200) + "a0h\x01."));
    EXPECT_EQ(refusal(list + tuples(499) + "a0h\x01."),
              "Refusing to load a stored pipeline: a list has an inconsistent 'items': it nests values 500 levels "
              "deep, and values grew by 499 levels after others came to hold them: more than the 500 levels that "
              "stored pipelines may hold");
    // ... and an object held before it is given its state (as an object array may hold it)
    std::string held = "\x80\x02" + g("lib", "Frame") + ")\x81q\x00\x85q\x01" "0h\x00}"s + u("x");
    EXPECT_TRUE(loads(held + tuples(248) + "sb0h\x01."));
    EXPECT_EQ(refusal(held + tuples(249) + "sb0h\x01."),
              "Refusing to load a stored pipeline: an object made by 'lib.Frame' has an inconsistent 'state': it nests "
              "values 251 levels deep, and values grew by 250 levels after others came to hold them: more than the "
              "500 levels that stored pipelines may hold");
    // what grew counts for every value made since
    EXPECT_NE(refusal(held + tuples(100) + "sb0" + tuples(400) + ".").find("values grew by 101 levels"),
              std::string::npos);
}

TEST(PickleGuard, RefusalsOfTheWorkBoundNameWhatWasHandedWhat) {
    auto handed = [](const std::string& data, const std::string& who, const std::string& field) {
        EXPECT_EQ(library_refusal(data), "Refusing to load a stored pipeline: " + who + " has an inconsistent '" +
                                             field + "': it is handed more values than a stored pipeline of " +
                                             std::to_string(data.size()) + " bytes may");
    };
    // a memoised tuple of 200,000 items and a dict of 100,000 keys, handed over hundreds of times
    const std::string tuple = "\x80\x04(" + std::string(200000, 'N') + "tq\x00"s;
    const std::string dict = "\x80\x04}q\x00("s + repeat("NN", 100000) + "u";
    const std::string frame = g("lib", "Frame");
    handed(tuple + repeat(g("lib", "rebuild") + "h\x00R0"s, 200) + "N.", "'lib.rebuild'", "arguments");
    handed(tuple + repeat(frame + "h\x00\x81" "0"s, 200) + "N.", "'lib.Frame'", "arguments");
    handed(dict + repeat(frame + ")h\x00\x92" "0"s, 200) + "N.", "'lib.Frame'", "keywords");
    handed(dict + repeat(frame + ")\x81h\x00" "b0"s, 200) + "N.", "an object made by 'lib.Frame'", "state");
    // the text of names looked up by STACK_GLOBAL
    const std::string name(100000, 'k');
    std::string names = "\x80\x04" + u(name) + "\x94";
    for (int i = 0; i < 200; ++i) names += u("mine") + "h\x00\x93" "0"s;
    PickleFallback mine = [](const std::string& module, const std::string&) -> std::optional<PickleEntry> {
        if (module == "mine") return PickleEntry{};
        return std::nullopt;
    };
    EXPECT_EQ(refusal(names + "N.", mine),
              "Refusing to load a stored pipeline: 'mine." + name.substr(0, 195) +
                  "...' has an inconsistent 'name': its name is read from more text than a stored pipeline of " +
                  std::to_string(names.size() + 2) + " bytes may");
}

namespace {

// A list of `n` memo references to the value at memo index `index` (below 256), kept in the memo
// at `at`.
std::string list_of(int index, int n, int at) {
    std::string get = "h", out = "]q";
    get += static_cast<char>(index);
    out += static_cast<char>(at);
    out += "(";
    out += repeat(get, n);
    out += "e";
    return out;
}

// Lists of lists, `levels` deep, each of `n` references to the one below; the innermost holds
// `n` small integers.
std::string shared_levels(int levels, int n) {
    std::string data = "\x80\x04]q\x00("s + repeat("K\x01", n) + "e";
    for (int level = 1; level <= levels; ++level) {
        data += "0";
        data += list_of(level - 1, n, level);
    }
    return data + ".";
}

std::string heavy_refusal(std::uint64_t weight, const std::string& who = "a list", const std::string& field = "items") {
    return "Refusing to load a stored pipeline: " + who + " has an inconsistent '" + field + "': what it holds " +
           "comes to " + std::to_string(weight) + " values when each value it shares is counted wherever it is " +
           "held: more than a stored pipeline may hold for its length";
}

}  // namespace

TEST(PickleGuard, SharedValuesWeighWhereverTheyAreHeld) {
    // a list of lists of ... ten references each: 10 ** levels integers for a few hundred bytes
    EXPECT_TRUE(loads(shared_levels(4, 10)));
    const std::string deep = shared_levels(6, 10);
    EXPECT_EQ(refusal(deep), heavy_refusal(1111111));  // the innermost list that weighs too much
    // a long run of bytes held by many: weighed by its words at every place
    const std::string bytes = "\x80\x04" "B\x40\x1f\x00\x00"s + std::string(8000, 'x') + "q\x00" "0"s;
    EXPECT_TRUE(loads(bytes + list_of(0, 200, 1) + "."));
    const std::string many = bytes + list_of(0, 20000, 1) + ".";
    EXPECT_EQ(refusal(many), heavy_refusal(1 + 20000 * 1001));
    // ... and so is a long text
    const std::string text = "\x80\x04" + u(std::string(8000, 't')) + "q\x00" "0"s + list_of(0, 20000, 1) + ".";
    EXPECT_EQ(refusal(text), heavy_refusal(1 + 20000 * 1001));
    // the object that holds what weighs too much is named, with the attribute that holds it
    const std::string heavy = shared_levels(5, 10);
    const std::string frame = "\x80\x04" + g("lib", "Frame") + ")\x81}" + u("rows") +
                              heavy.substr(2, heavy.size() - 3) + "sb.";
    EXPECT_EQ(refusal(frame), heavy_refusal(1111111, "an object made by 'lib.Frame'", "rows"));
}

TEST(PickleGuard, WhatAValueHeldBeforeItGrowsTakesWeighsForItsHolders) {
    // a tuple holds a list, and a thousand references to the tuple are kept, before the list takes
    // 2,000 items: two million values
    const std::string grown = "\x80\x04]q\x00\x85q\x01" "0]q\x02("s + repeat("h\x01", 1000) + "e" + "h\x00"s + "(" +
                              repeat("K\x01", 2000) + "e0.";
    EXPECT_EQ(refusal(grown), heavy_refusal(1 + 1000 * (1 + 1 + 2000)));
    // a list that holds itself, however often, weighs once for it; so does a cycle through others
    EXPECT_TRUE(loads("\x80\x04]q\x00("s + repeat("h\x00"s, 100000) + "e."));
    EXPECT_TRUE(loads("\x80\x04]q\x00]q\x01("s + repeat("h\x00"s, 100) + "e0(" + repeat("h\x01", 100) + "e."));
}

TEST(PickleGuard, IntegersWrittenAsTextHoldNoMoreDigitsThanPythonConverts) {
    const std::string digits(4300, '7');
    EXPECT_TRUE(loads("I" + digits + "\n."));
    EXPECT_TRUE(loads("L-" + digits + "L\n."));
    EXPECT_EQ(refusal("I" + digits + "1\n."), "Refusing to load a stored pipeline: 'builtins.int' has an inconsistent "
                                              "'value': it is written with 4301 digits, more than the 4300 that "
                                              "Python converts");
    EXPECT_TRUE(contains(refusal("\x80\x02(I-" + digits + "99\nL" + digits + "L\nl."), "4302 digits"));
    EXPECT_TRUE(contains(refusal("L" + std::string(5000, '0') + "L\n."), "5000 digits"));
    // an INT's leading zeros are read by the machine, and a power of two as a base converts at any length
    EXPECT_TRUE(loads("I" + std::string(5000, '0') + "7\n."));
    EXPECT_TRUE(loads("I0x" + std::string(5000, 'f') + "\n."));
    EXPECT_TRUE(loads("L0o" + std::string(5000, '7') + "L\n."));
}
