// The codec's rules, checked on a probe record that has one field of every
// supported kind. The expected bytes were produced by Go's encoding/json on an
// equivalent Go struct.
#include "types/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/applog.h"

namespace probe {

namespace json = types::json;

// Small nested record used as the element of the probe's lists and as its optional sub-record.
// Both members are optional, so an absent member encodes as null, and a default Item encodes as
// {"Index":null,"Name":null}.
struct Item {
  std::optional<int64_t> Index;
  std::optional<std::string> Name;
};
// Found by argument-dependent lookup from a null pointer of the record type. It gives the record
// name used in error paths ("Item.n.Index") and the JSON keys, in encoding order.
constexpr auto JsonFields(const Item*) {
  return json::Fields("Item", json::Field{"Index", &Item::Index}, json::Field{"Name", &Item::Name});
}

// One member per supported kind. Plain members encode their zero value when unset, and optional
// members encode null. L and OL differ only in optionality, which the tests use to tell an absent
// list from an empty one. Sk exists so that a two-letter key can be matched by case folding.
struct Probe {
  int32_t I32 = 0;
  int64_t I64 = 0;
  std::optional<uint64_t> U64;
  float F32 = 0;
  std::string S;
  bool B = false;
  std::optional<std::string> OS;
  std::vector<Item> L;
  std::optional<std::vector<Item>> OL;
  std::map<std::string, int64_t> M;
  std::optional<Item> N;
  std::string Sk;
};
// The order of the Field entries is the order of keys in Encode output, and ProbeJson's keys array
// must list them in the same order. "Probe" is the record name that appears in decode error
// messages.
constexpr auto JsonFields(const Probe*) {
  using T = Probe;
  return json::Fields("Probe", json::Field{"i32", &T::I32}, json::Field{"i64", &T::I64},
                      json::Field{"u64", &T::U64}, json::Field{"f32", &T::F32}, json::Field{"s", &T::S},
                      json::Field{"b", &T::B}, json::Field{"os", &T::OS}, json::Field{"l", &T::L},
                      json::Field{"ol", &T::OL}, json::Field{"m", &T::M}, json::Field{"n", &T::N},
                      json::Field{"sk", &T::Sk});
}

}  // namespace probe

namespace types::json {
namespace {

using probe::Probe;

// The encoding of a default Probe with the given fields replaced (raw JSON).
std::string ProbeJson(std::map<std::string, std::string> changes) {
  // Must match the Field order in JsonFields(const Probe*), because the output is compared as a
  // whole string.
  const char* keys[] = {"i32", "i64", "u64", "f32", "s", "b", "os", "l", "ol", "m", "n", "sk"};
  // Start values as a default Probe encodes them. The non-optional list L and map M also write
  // null when empty, just as the optional members do.
  std::map<std::string, std::string> values = {
      {"i32", "0"},   {"i64", "0"},     {"u64", "null"}, {"f32", "0"},   {"s", "\"\""},   {"b", "false"},
      {"os", "null"}, {"l", "null"},    {"ol", "null"},  {"m", "null"},  {"n", "null"},   {"sk", "\"\""}};
  // Overrides replace the defaults. A key not in keys is stored but never written, because only
  // keys is iterated below.
  for (auto& [k, v] : changes) values[k] = v;
  std::string out = "{";
  for (const char* k : keys) {
    // out starts as "{", so a size above 1 means at least one pair is already written. For
    // example, ProbeJson({{"i64","7"}}) yields {"i32":0,"i64":7,"u64":null,…,"sk":""}.
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(k) + "\":" + values[k];
  }
  return out + "}";
}

// One accepted input, plus the fields whose encoding should differ from a default Probe after
// decoding it.
struct DecodeCase {
  const char* name;
  std::string input;
  std::map<std::string, std::string> expect;  // changed fields after decoding
};

// Each case decodes into a fresh Probe, then compares the re-encoding against ProbeJson. A single
// string check therefore covers every member, including the ones that must stay untouched. Cases
// whose expect is empty must leave the record exactly at its defaults. Examples are "-0" into an
// integer, a null on plain fields, "[]" into the non-optional list, and a float32 underflow to
// positive zero.
TEST(JsonDecode, AcceptsWhatGoAccepts) {
  const DecodeCase cases[] = {
      {"empty object", "{}", {}},
      {"whitespace around", " {\"i64\":7} \n", {{"i64", "7"}}},
      {"integer limits", R"({"i32":2147483647,"i64":-9223372036854775808,"u64":18446744073709551615})",
       {{"i32", "2147483647"}, {"i64", "-9223372036854775808"}, {"u64", "18446744073709551615"}}},
      {"int32 minimum", R"({"i32":-2147483648})", {{"i32", "-2147483648"}}},
      {"minus zero integer", R"({"i64":-0})", {}},
      {"null keeps plain fields", R"({"os":null,"s":null,"i64":null,"b":null,"n":null})", {}},
      {"empty list is kept as a list only when optional", R"({"l":[],"ol":[]})", {{"ol", "[]"}}},
      {"null list", R"({"l":null,"ol":null})", {}},
      {"map keys sorted", R"({"m":{"b":2,"a":1}})", {{"m", R"({"a":1,"b":2})"}}},
      {"empty map", R"({"m":{}})", {}},
      {"duplicate map key: last wins", R"({"m":{"a":1,"a":2}})", {{"m", R"({"a":2})"}}},
      {"empty nested record", R"({"n":{}})", {{"n", R"({"Index":null,"Name":null})"}}},
      {"list of records", R"({"l":[{"Index":1},{"Index":2}]})",
       {{"l", R"([{"Index":1,"Name":null},{"Index":2,"Name":null}])"}}},
      {"float32 rounding", R"({"f32":0.1})", {{"f32", "0.1"}}},
      {"integer into float32", R"({"f32":16777217})", {{"f32", "16777216"}}},
      {"float32 maximum", R"({"f32":3.4028235e38})", {{"f32", "3.4028235e+38"}}},
      {"float32 underflow is zero", R"({"f32":1e-50})", {}},
      {"float32 negative underflow", R"({"f32":-1e-50})", {{"f32", "-0"}}},
      {"float32 minus zero", R"({"f32":-0})", {{"f32", "-0"}}},
      {"float32 subnormal", R"({"f32":1e-40})", {{"f32", "1e-40"}}},
      {"unknown keys ignored", R"({"zz":{"a":[1,{"b":null}]},"i64":3,"zy":"x"})", {{"i64", "3"}}},
      {"case-insensitive key", R"({"I64":5,"S":"x"})", {{"i64", "5"}, {"s", "\"x\""}}},
      {"later fold match wins", R"({"i32":1,"I32":2})", {{"i32", "2"}}},
      {"later exact match wins", R"({"I32":1,"i32":2})", {{"i32", "2"}}},
      {"repeated key: last wins", R"({"S":"x","s":"y","S":"z"})", {{"s", "\"z\""}}},
      {"fold of a two-letter key", R"({"sK":"a"})", {{"sk", "\"a\""}}},
      {"long s folds to s", "{\"\xC5\xBFk\":\"a\"}", {{"sk", "\"a\""}}},
      {"escaped long s folds to s", R"({"\u017fk":"a"})", {{"sk", "\"a\""}}},
      {"Kelvin sign folds to k", R"({"s\u212a":"b"})", {{"sk", "\"b\""}}},
      {"lone high surrogate", R"({"s":"a\ud800b"})", {{"s", "\"a\xEF\xBF\xBD" "b\""}}},
      {"lone low surrogate", R"({"s":"\udc00"})", {{"s", "\"\xEF\xBF\xBD\""}}},
      {"high surrogate before a pair", R"({"s":"\ud800\ud800\udc00"})",
       {{"s", "\"\xEF\xBF\xBD\xF0\x90\x80\x80\""}}},
      {"surrogate pair", R"({"s":"\ud83d\ude00"})", {{"s", "\"\xF0\x9F\x98\x80\""}}},
      {"escaped NUL", R"({"s":"a\u0000b"})", {{"s", R"("a\u0000b")"}}},
      {"invalid byte in a text", "{\"s\":\"a\xFF" "b\"}", {{"s", "\"a\xEF\xBF\xBD" "b\""}}},
      {"encoded surrogate: one replacement per byte", "{\"s\":\"\xED\xA0\x80\"}",
       {{"s", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}}},
      {"invalid byte in an unknown key", "{\"i32\":1,\"s\xFFk\":1}", {{"i32", "1"}}},
  };
  // SCOPED_TRACE tags any failure below with the case name, since all cases share one loop.
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    std::string error;
    // ASSERT stops this test at the first rejected input, so no later case runs against a failed
    // decode.
    ASSERT_TRUE(Decode(c.input, &p, &error)) << error;
    EXPECT_EQ(Encode(p), ProbeJson(c.expect));
  }
}

struct RejectCase {
  const char* name;
  std::string input;
  std::string error;  // Go's message
};

// The messages must match Go's byte for byte, including Go type names such as []types.Item and
// types.Probe. Nested failures are reported by the innermost record's name, followed by the path
// from the top field (Item.l.Index). The number's literal text is repeated only for range and
// integer-form errors, not for kind mismatches.
TEST(JsonDecode, RejectsWrongTypesWithGoMessages) {
  const RejectCase cases[] = {
      {"int32 above range", R"({"i32":2147483648})",
       "json: cannot unmarshal number 2147483648 into Go struct field Probe.i32 of type int32"},
      {"int32 below range", R"({"i32":-2147483649})",
       "json: cannot unmarshal number -2147483649 into Go struct field Probe.i32 of type int32"},
      {"int64 above range", R"({"i64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Probe.i64 of type int64"},
      {"huge integer", R"({"i64":123456789012345678901234567890})",
       "json: cannot unmarshal number 123456789012345678901234567890 into Go struct field Probe.i64 of "
       "type int64"},
      {"negative unsigned", R"({"u64":-1})",
       "json: cannot unmarshal number -1 into Go struct field Probe.u64 of type uint64"},
      {"minus zero unsigned", R"({"u64":-0})",
       "json: cannot unmarshal number -0 into Go struct field Probe.u64 of type uint64"},
      {"unsigned above range", R"({"u64":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into Go struct field Probe.u64 of type uint64"},
      {"1.0 for an integer", R"({"i64":1.0})",
       "json: cannot unmarshal number 1.0 into Go struct field Probe.i64 of type int64"},
      {"1e2 for an integer", R"({"i64":1e2})",
       "json: cannot unmarshal number 1e2 into Go struct field Probe.i64 of type int64"},
      {"1.5 for an integer", R"({"i64":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Probe.i64 of type int64"},
      {"text for an integer", R"({"i64":"5"})",
       "json: cannot unmarshal string into Go struct field Probe.i64 of type int64"},
      {"number for a text", R"({"s":5})", "json: cannot unmarshal number into Go struct field Probe.s of type string"},
      {"number for a flag", R"({"b":1})", "json: cannot unmarshal number into Go struct field Probe.b of type bool"},
      {"text for a flag", R"({"b":"true"})",
       "json: cannot unmarshal string into Go struct field Probe.b of type bool"},
      {"flag for an optional text", R"({"os":true})",
       "json: cannot unmarshal bool into Go struct field Probe.os of type string"},
      {"object for a list", R"({"l":{}})",
       "json: cannot unmarshal object into Go struct field Probe.l of type []types.Item"},
      {"array for a record", R"({"n":[]})",
       "json: cannot unmarshal array into Go struct field Probe.n of type types.Item"},
      {"float32 overflow", R"({"f32":1e39})",
       "json: cannot unmarshal number 1e39 into Go struct field Probe.f32 of type float32"},
      {"float32 just past the maximum", R"({"f32":3.4028236e38})",
       "json: cannot unmarshal number 3.4028236e38 into Go struct field Probe.f32 of type float32"},
      {"nested record field", R"({"n":{"Index":"x"}})",
       "json: cannot unmarshal string into Go struct field Item.n.Index of type int64"},
      {"record inside a list", R"({"l":[{"Index":"x"}]})",
       "json: cannot unmarshal string into Go struct field Item.l.Index of type int64"},
      {"map value", R"({"m":{"a":"x"}})", "json: cannot unmarshal string into Go struct field Probe.m of type int64"},
      {"top-level array", "[1]", "json: cannot unmarshal array into Go value of type types.Probe"},
      {"top-level text", "\"x\"", "json: cannot unmarshal string into Go value of type types.Probe"},
      {"first type error is reported", R"({"i64":"a","s":1})",
       "json: cannot unmarshal string into Go struct field Probe.i64 of type int64"},
  };
  // Each case gets a fresh Probe. Only the return value and the message are checked here, not what
  // was written into the record.
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    std::string error;
    EXPECT_FALSE(Decode(c.input, &p, &error));
    EXPECT_EQ(error, c.error);
  }
}

// Input that is not well-formed JSON must fail, must produce some message, and must leave the
// target exactly as it was. So the whole document is rejected before any field is assigned.
TEST(JsonDecode, RejectsMalformedDocuments) {
  const RejectCase cases[] = {
      {"empty input", "", "unexpected end of JSON input"},
      {"only blanks", "  ", "unexpected end of JSON input"},
      {"truncated", R"({"i64":)", "unexpected end of JSON input"},
      {"unterminated text", R"({"s":"abc)", "unexpected end of JSON input"},
      {"garbage after the value", R"({"i64":1} x)", "invalid character 'x' after top-level value"},
      {"second value", R"({"i64":1}{})", "invalid character '{' after top-level value"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"leading zero", R"({"i64":01})", ""},
      {"lone minus", R"({"i64":-})", ""},
      {"trailing comma", R"({"i64":1,})", ""},
      {"single quotes", "{'s':1}", ""},
      {"raw control character in a text", "{\"s\":\"a\x01\"}", ""},
      {"bad escape", R"({"s":"\x"})", ""},
      {"short unicode escape", R"({"s":"\u12"})", ""},
      {"comment", "{/*c*/}", ""},
      {"NaN literal", R"({"f32":NaN})", ""},
      {"invalid byte outside a text", "{\xFF}", ""},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    // A marker value that any field assignment from the decoder would overwrite. It shows whether
    // the decode touched the record at all.
    p.S = "before";
    std::string error;
    EXPECT_FALSE(Decode(c.input, &p, &error));
    // An empty expected error means only that some message is produced. The exact offsets for
    // these inputs are checked in ReportsTheOffsetOfTheFaultyByte.
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(p.S, "before") << "a syntax error must leave the target untouched";
  }
}

// Where a syntax error is reported: a token that does not lex fails at the
// byte that breaks it, a whole token that is not allowed where it stands at
// its last byte; offsets count the bytes of the input as given.
TEST(JsonDecode, ReportsTheOffsetOfTheFaultyByte) {
  // Offsets are zero-based byte positions. For example, in {"i64":01} the bytes are { " i 6 4 " :
  // 0 1, so the '1' that follows a leading zero sits at offset 8. In "[1 true]" the literal true
  // is whole but cannot stand there, so its last byte 'e' at offset 6 is reported. A character
  // outside ASCII is shown as its bytes reread one at a time as single characters. That is why an
  // invalid byte is printed as a two-byte sequence.
  const RejectCase cases[] = {
      {"leading zero", R"({"i64":01})", "invalid character '1' at offset 8"},
      {"lone minus", R"({"i64":-})", "invalid character '}' at offset 8"},
      {"fraction without digits", R"([1.e5])", "invalid character 'e' at offset 3"},
      {"exponent without digits", R"([1e+])", "invalid character ']' at offset 4"},
      {"trailing comma in an object", R"({"i64":1,})", "invalid character '}' at offset 9"},
      {"trailing comma in a list", R"({"l":[1,]})", "invalid character ']' at offset 8"},
      {"missing colon", R"({"s" 1})", "invalid character '1' at offset 5"},
      {"key that is not a text", R"({1:2})", "invalid character '1' at offset 1"},
      {"literal where a comma belongs", "[1 true]", "invalid character 'e' at offset 6"},
      {"text where a comma belongs", R"(["a" "bc"])", "invalid character '\"' at offset 8"},
      {"broken literal", "[tru]", "invalid character ']' at offset 4"},
      {"truncated literal", "[tru", "unexpected end of JSON input"},
      {"raw control character in a text", "{\"s\":\"a\x01\"}", "invalid character '\\x01' at offset 7"},
      {"bad escape", R"({"s":"\x"})", "invalid character 'x' at offset 7"},
      {"short unicode escape", R"({"s":"\u12"})", "invalid character '\"' at offset 10"},
      {"unicode escape after a lone high surrogate", R"(["\ud800\uzzzz"])", "invalid character 'z' at offset 10"},
      {"quote character", "{'s':1}", "invalid character '\\'' at offset 1"},
      {"second number", "1 2", "invalid character '2' after top-level value"},
      {"NUL after the value", std::string("{}\0", 3), "invalid character '\\x00' after top-level value"},
      {"NUL inside a list", std::string("[\0]", 3), "invalid character '\\x00' at offset 1"},
      {"invalid bytes before the fault", "{\"s\xFF\xFE\":1,}", "invalid character '}' at offset 9"},
      {"invalid byte outside a text", "{\xFF}", "invalid character '\xC3\xBF' at offset 1"},
      {"lead byte of a mark only", "\xEF\xBC\x81", "invalid character '\xC2\xBC' at offset 1"},
  };
  // Unlike the malformed-document loop, this one requires the exact message in every case.
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    std::string error;
    EXPECT_FALSE(Decode(c.input, &p, &error));
    EXPECT_EQ(error, c.error);
  }
}

// A type mismatch does not stop decoding. The other fields are still assigned: s and b here. The
// failing i64 stays 0, while the nested record is created and its failing optional Index is left
// present with value 0 rather than null. Decode still returns false and reports the first error.
TEST(JsonDecode, TypeErrorStillAppliesTheOtherFieldsLikeGo) {
  Probe p;
  std::string error;
  EXPECT_FALSE(Decode(R"({"s":"x","i64":"bad","b":true,"n":{"Index":"y"}})", &p, &error));
  EXPECT_EQ(Encode(p), ProbeJson({{"s", "\"x\""}, {"b", "true"}, {"n", R"({"Index":0,"Name":null})"}}));
}

// Decoding merges into what the target holds rather than resetting it. Keys absent from the input
// leave their fields alone. A null resets an optional field. A list is cut to the decoded length,
// with surviving elements decoded into in place. A map gains and overwrites keys but keeps the old
// ones.
TEST(JsonDecode, MergesIntoExistingValuesAsGoDoes) {
  Probe p;
  // i64 is absent from the input below, so this value must survive the decode.
  p.I64 = 9;
  p.OS = "keep";
  // Three elements, of which the input supplies only one. This checks that the list is shortened
  // to one and not left at three.
  p.L = {probe::Item{1, "a"}, probe::Item{2, "b"}, probe::Item{3, "c"}};
  p.M = {{"old", 1}};
  std::string error;
  ASSERT_TRUE(Decode(R"({"l":[{"Index":7}],"m":{"new":2},"os":null})", &p, &error)) << error;
  EXPECT_EQ(p.I64, 9);
  EXPECT_FALSE(p.OS.has_value());
  ASSERT_EQ(p.L.size(), 1u);  // list cut to the decoded length
  EXPECT_EQ(p.L[0].Index, 7);
  // Only Index was in the input, so the first element keeps its old Name. The element is decoded
  // into, not replaced.
  EXPECT_EQ(p.L[0].Name, "a");  // the existing element is decoded into
  EXPECT_EQ(p.M, (std::map<std::string, int64_t>{{"new", 2}, {"old", 1}}));
  // A null for the non-optional list and map empties them, which is the only way the input can
  // clear them.
  ASSERT_TRUE(Decode(R"({"l":null,"m":null})", &p, &error));
  EXPECT_TRUE(p.L.empty());
  EXPECT_TRUE(p.M.empty());
}

// The limit is 10000 nested levels, counted with the top-level object. The check runs even for
// values under an unknown key that would otherwise just be skipped.
TEST(JsonDecode, BoundsNesting) {
  // Deep but allowed nesting under an unknown key is skipped; deeper fails.
  auto nested = [](size_t depth) {
    // The object is one level, so depth-1 brackets give exactly depth levels. For example,
    // nested(10001) opens the object plus 10000 arrays, one more than allowed.
    return "{\"zz\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  Probe p;
  std::string error;
  EXPECT_TRUE(Decode(nested(10000), &p, &error)) << error;
  EXPECT_FALSE(Decode(nested(10001), &p, &error));
  EXPECT_EQ(error, "exceeded max depth");
  // An unterminated run of a million brackets fails on depth, not on end of input. The depth check
  // fires as the 10001st level opens, before the end is reached.
  EXPECT_FALSE(Decode(std::string(1000000, '['), &p, &error));
  EXPECT_EQ(error, "exceeded max depth");
}

// Decode and Encode also accept a list, a map or a scalar at the top level. For these, errors use
// Go's "Go value of type" wording instead of a struct field path.
TEST(JsonDecode, TopLevelContainers) {
  std::vector<std::optional<Probe>> list;
  std::string error;
  // A null element becomes an empty optional rather than a default Probe, and re-encoding writes
  // it back as null.
  ASSERT_TRUE(Decode(R"([{"i64":1},null,{"s":"x"}])", &list, &error)) << error;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->I64, 1);
  EXPECT_FALSE(list[1].has_value());
  EXPECT_EQ(list[2]->S, "x");
  EXPECT_EQ(Encode(list), "[" + ProbeJson({{"i64", "1"}}) + ",null," + ProbeJson({{"s", "\"x\""}}) + "]");

  std::map<std::string, Probe> byName;
  ASSERT_TRUE(Decode(R"({"b":{"i64":2},"a":{"i64":1}})", &byName, &error)) << error;
  ASSERT_EQ(byName.size(), 2u);
  EXPECT_EQ(byName["a"].I64, 1);
  // A wrong kind for a map's value, when the map is the top-level target, is reported against the
  // value type alone.
  EXPECT_FALSE(Decode(R"({"a":[]})", &byName, &error));
  EXPECT_EQ(error, "json: cannot unmarshal array into Go value of type types.Probe");

  int64_t scalar = 0;
  // A quoted number is not accepted for an integer even at the top level.
  EXPECT_FALSE(Decode("\"1\"", &scalar, &error));
  EXPECT_EQ(error, "json: cannot unmarshal string into Go value of type int64");
}

struct QuoteCase {
  const char* name;
  std::string input;
  std::string output;
};

TEST(JsonEncode, EscapesTextsAsGo) {
  const QuoteCase cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x00\x01\x08\x0c\x1b\x1f", 6), R"("\u0000\u0001\u0008\u000c\u001b\u001f")"},
      {"HTML characters", "<>&", R"("\u003c\u003e\u0026")"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"DEL stays", "\x7F", "\"\x7F\""},
      {"slash stays", "a/b", R"("a/b")"},
      {"invalid byte", "a\xFF" "b", R"("a\ufffdb")"},
      {"truncated sequence", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong NUL", "\xC0\x80", R"("\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"valid multibyte", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {"real replacement character", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"sequence cut at the end", "ab\xF0\x9F\x98", R"("ab\ufffd\ufffd\ufffd")"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected output includes the surrounding quotes that Quote adds.
    EXPECT_EQ(Quote(c.input), c.output);
  }
}

// The cases above at every offset of a long plain text: plain runs are
// copied in 16-byte blocks, so that each escape also falls at the end of a
// block and across one.
TEST(JsonEncode, EscapesAtEveryOffsetOfALongText) {
  // Single escapes whose expected output is reused below without its quotes.
  const QuoteCase cases[] = {
      {"quote", "\"", R"("\"")"},
      {"backslash", "\\", R"("\\")"},
      {"line feed", "\n", R"("\n")"},
      {"control", std::string("\x01", 1), R"("\u0001")"},
      {"HTML character", "&", R"("\u0026")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"invalid byte", "\xFF", R"("\ufffd")"},
      {"truncated sequence", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"valid multibyte", "\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"DEL", "\x7F", "\"\x7F\""},
  };
  for (const QuoteCase& c : cases) {
    // 41 positions, from 0 to 40, with the plain text always 40 bytes in total. This places each
    // escape before, inside, at the end of and across 16-byte blocks.
    for (size_t at = 0; at <= 40; ++at) {
      SCOPED_TRACE(testing::Message() << c.name << " at " << at);
      const std::string before(at, 'a');
      const std::string after(40 - at, 'b');
      // Strips the surrounding quotes from the expected output, so the escape can be placed
      // between the plain runs.
      const std::string inner = c.output.substr(1, c.output.size() - 2);
      EXPECT_EQ(Quote(before + c.input + after), "\"" + before + inner + after + "\"");
    }
  }
}

// Texts dense with escapes (JSON or XML held in a text): several escapes in
// one 16-byte block, side by side, at a block's last byte and followed by a
// control, against the escapes written one byte at a time.
TEST(JsonEncode, DenseEscapesEqualTheirBytesEscapedOneByOne) {
  // Seven characters that need escaping besides the two letters. The explicit length of 9 keeps
  // the string literal exact.
  const std::string alphabet = std::string("ab\"\\<>&\n\x01", 9);
  // The per-byte reference escaping, covering only the characters in alphabet.
  const auto escaped = [](char c) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '<': return "\\u003c";
      case '>': return "\\u003e";
      case '&': return "\\u0026";
      case '\n': return "\\n";
      case '\x01': return "\\u0001";
      default: return std::string(1, c);
    }
  };
  // Fixed seed, so every run builds the same 3000 samples and any failure is reproducible.
  uint32_t state = 12345;
  for (int sample = 0; sample < 3000; ++sample) {
    // Lengths cycle from 0 to 69, covering empty text and texts longer than four 16-byte blocks.
    const size_t size = static_cast<size_t>(sample % 70);
    std::string text;
    std::string expected = "\"";
    for (size_t k = 0; k < size; ++k) {
      // A deterministic pseudo-random step. Only the higher bits, taken by the shift below, choose
      // the character.
      state = state * 1103515245u + 12345u;
      // Mostly escapes, some plain letters and a rare control.
      const char c = alphabet[(state >> 16) % (sample % 3 == 0 ? 9 : 7)];
      text += c;
      expected += escaped(c);
    }
    expected += '"';
    // The trace prints the raw text, so a failure shows which byte mix broke.
    SCOPED_TRACE(testing::PrintToString(text));
    // ASSERT ends the test at the first mismatch rather than flooding the output with 3000
    // reports.
    ASSERT_EQ(Quote(text), expected);
  }
}

// Outputs far larger than the encoder's first room (and than each step it
// grows by) equal their parts joined; what `out` held before is replaced.
TEST(JsonEncode, LongOutputsEqualTheirPartsJoined) {
  // 2000 optional items, each with a name of varying length. Every seventh item, those with i%7 ==
  // 3, is null.
  std::vector<std::optional<probe::Item>> items;
  std::string expected = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i % 7 == 3) {
      items.emplace_back(std::nullopt);
    } else {
      // Items 500, 1000 and 1500 get a 5000-byte name, which forces the output to grow by large
      // steps. Item 0 is a multiple of 500 but is null instead. All other present items get i%50
      // bytes.
      const size_t size = i % 500 == 0 ? 5000 : static_cast<size_t>(i % 50);
      items.emplace_back(probe::Item{i, std::string(size, 'x') + "<\"" + std::to_string(i)});
    }
    if (i > 0) expected += ",";
    // The reference is each element encoded alone and joined with commas. The list encoding must
    // equal exactly that concatenation.
    expected += items.back() ? Encode(*items.back()) : "null";
  }
  expected += "]";
  // Non-empty at the start, to check that Encode overwrites out instead of appending to it.
  std::string out = "stale text that is replaced";
  std::string error;
  ASSERT_TRUE(Encode(items, &out, &error)) << error;
  EXPECT_EQ(out, expected);
}

// Checked against Go's encoding/json.
TEST(JsonEncode, WritesFloat64AsGo) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-1234.5678, "-1234.5678"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.2345678901234568e-5, "-0.000012345678901234568"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Encode(c.value), c.text);
  }
}

// A float is printed with the shortest digits that identify the float itself, not the double it
// widens to. So 0.1f writes "0.1". 123456789.0f is stored as the nearest float, 123456792, whose
// shortest unique form is "123456790". The exponent thresholds match float64, so 9.99e-7 takes
// exponent form while 0.000025 does not.
TEST(JsonEncode, WritesFloat32AsGo) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1.0f, "1"},
      {1.5f, "1.5"},
      {-2.25f, "-2.25"},
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {1.0000001f, "1.0000001"},
      {100.0f, "100"},
      {2.5e-5f, "0.000025"},
      {1e-6f, "0.000001"},
      {9.99e-7f, "9.99e-7"},
      {1e-7f, "1e-7"},
      {1.2345678e-10f, "1.2345679e-10"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {123456789.0f, "123456790"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Encoded through a Probe because float is written here only as a record field.
    Probe p;
    p.F32 = c.value;
    EXPECT_EQ(Encode(p), ProbeJson({{"f32", c.text}}));
  }
}

// NaN and both infinities cannot be written. The three-argument Encode returns false, clears out
// and gives an error starting with Go's "unsupported value" prefix.
TEST(JsonEncode, NonFiniteFloatFails) {
  for (float f : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity()}) {
    Probe p;
    p.F32 = f;
    std::string out = "stale";
    std::string error;
    EXPECT_FALSE(Encode(p, &out, &error));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(error.rfind("json: unsupported value: ", 0), 0u) << error;
  }
  // The one-argument Encode has no error channel. The capture checks that it logs the error text,
  // and the next line checks that it returns an empty string.
  applog::Capture capture;
  Probe p;
  p.F32 = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(Encode(p), "");
  EXPECT_TRUE(capture.Contains("json: unsupported value: NaN"));
}

// An engaged but empty optional list writes [] where an absent one writes null. A default Item
// writes both its members as null. Map keys are escaped like any text and written in the order of
// their unescaped bytes, so "a<" comes before "z\"".
TEST(JsonEncode, OptionalListsAndMapsDistinguishAbsentFromEmpty) {
  Probe p;
  p.OL.emplace();
  p.L = {probe::Item{}};
  p.M = {{"z\"", 1}, {"a<", 2}};
  EXPECT_EQ(Encode(p), ProbeJson({{"ol", "[]"},
                                  {"l", R"([{"Index":null,"Name":null}])"},
                                  {"m", R"({"a\u003c":2,"z\"":1})"}}));
}

// Each variant element is written as its active alternative, and RawJson is copied into the output
// unchanged. RawJson is encode-only here: decoding an object into it fails with Go's
// json.RawMessage type name.
TEST(JsonEncode, MixedListsThroughVariantAndRawJson) {
  std::vector<std::variant<probe::Item, std::string, RawJson>> list = {
      probe::Item{1, std::nullopt}, std::string("<a>"), RawJson{R"({"x":[1,2]})"}};
  EXPECT_EQ(Encode(list), R"([{"Index":1,"Name":null},"\u003ca\u003e",{"x":[1,2]}])");
  RawJson raw;
  std::string error;
  EXPECT_FALSE(Decode(R"({"x":1})", &raw, &error));
  EXPECT_EQ(error, "json: cannot unmarshal object into Go value of type json.RawMessage");
}

// A case-sensitive substring search for the key wrapped in double quotes. It does not parse the
// JSON, so a longer key that merely ends with the name does not match, but a string value with the
// same text does.
TEST(JsonText, HasQuotedKeyIsAPlainSearch) {
  EXPECT_TRUE(HasQuotedKey(R"({"address":""})", "address"));
  EXPECT_FALSE(HasQuotedKey(R"({"Address":""})", "address"));
  EXPECT_FALSE(HasQuotedKey(R"({"secondaryAddress":""})", "address"));
  EXPECT_TRUE(HasQuotedKey(R"({"x":"address"})", "address"));  // a value counts too
}

}  // namespace
}  // namespace types::json
