// The decoder's fast path against its general reader. Every input is decoded
// by both from the same start value (a default one and one with every field
// set); where the fast path takes an input, both must leave the same value,
// and Decode (fast path first) must give what the general reader gives, error
// text and value left behind included. Each case also states whether the fast
// path takes it, so that a fast path that gives up on everything fails here.
#include "types/json_fast.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/event_records.h"
#include "types/json.h"

namespace fastprobe {

namespace json = types::json;

// A small record whose fields are all optional, used for the nested, list and map-value cases.
struct Leaf {
  std::optional<int64_t> Index;
  std::optional<std::string> Name;
};
// Found by overload on the pointer type; it lists the JSON keys and the members they decode into.
constexpr auto JsonFields(const Leaf*) {
  return json::Fields("Leaf", json::Field{"Index", &Leaf::Index}, json::Field{"Name", &Leaf::Name});
}

// One field of every kind the codec decodes.
struct Probe {
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  bool B = false;
  std::string S;
  std::optional<std::string> OS;
  std::optional<int64_t> OI;
  std::vector<Leaf> L;
  std::optional<std::vector<Leaf>> OL;
  std::map<std::string, int64_t> M;
  std::optional<Leaf> N;
  Leaf R;
  std::string Sk;
  // Starts as the JSON text null, so its encoding stays valid when no input sets it.
  json::RawJson Raw{"null"};
};
constexpr auto JsonFields(const Probe*) {
  using T = Probe;
  return json::Fields("Probe", json::Field{"i32", &T::I32}, json::Field{"i64", &T::I64},
                      json::Field{"u64", &T::U64}, json::Field{"f32", &T::F32}, json::Field{"f64", &T::F64},
                      json::Field{"b", &T::B}, json::Field{"s", &T::S}, json::Field{"os", &T::OS},
                      json::Field{"oi", &T::OI}, json::Field{"l", &T::L}, json::Field{"ol", &T::OL},
                      json::Field{"m", &T::M}, json::Field{"n", &T::N}, json::Field{"r", &T::R},
                      json::Field{"sk", &T::Sk}, json::Field{"raw", &T::Raw});
}

}  // namespace fastprobe

namespace types::json {
namespace {

using fastprobe::Leaf;
using fastprobe::Probe;

// A start value that differs from the default in every field, so the tests see whether a decoder
// overwrites, keeps or merges: three list elements to cut, an engaged but empty OL, a map entry
// that should go, and engaged optionals to null out.
Probe Filled() {
  Probe p;
  p.I32 = 7;
  p.I64 = -8;
  p.U64 = 9;
  p.F32 = 1.5f;
  p.F64 = 2.5;
  p.B = true;
  p.S = "before";
  p.OS = "old";
  p.OI = 5;
  p.L = {Leaf{1, "a"}, Leaf{2, "b"}, Leaf{3, std::nullopt}};
  // Engaged but empty, which encodes differently from an unset OL.
  p.OL.emplace();
  p.M = {{"old", 1}};
  p.N = Leaf{9, "n"};
  p.R = Leaf{4, "r"};
  p.Sk = "k";
  return p;
}

struct Outcome {
  bool ok;
  std::string error;
  // Comparing encodings compares whole values, including fields the input never named.
  std::string value;  // the encoding of what was left behind
};

template <typename T>
Outcome ThroughGeneral(std::string_view text, T value) {
  std::string error;
  const bool ok = detail::DecodeGeneral(text, &value, &error);
  // The error text is dropped on success, so only errors of failed decodes are compared.
  return {ok, ok ? std::string() : error, Encode(value)};
}

template <typename T>
Outcome ThroughDecode(std::string_view text, T value) {
  std::string error;
  const bool ok = Decode(text, &value, &error);
  return {ok, ok ? std::string() : error, Encode(value)};
}

// The encoding of what the fast path decoded, or nullopt when it gave up.
template <typename T>
std::optional<std::string> ThroughFast(std::string_view text, T value) {
  // DecodeFast reports only whether it took the input; giving up returns nullopt, and the partly
  // written value is thrown away.
  if (!detail::DecodeFast(text, &value)) return std::nullopt;
  return Encode(value);
}

// Decode must match the general reader in every case; the fast path itself is checked only when it
// takes the input, and then it must agree with an accepting general reader.
template <typename T>
void ExpectAgreement(std::string_view text, const T& start, bool fastTakes) {
  const Outcome general = ThroughGeneral(text, start);
  const Outcome decoded = ThroughDecode(text, start);
  EXPECT_EQ(decoded.ok, general.ok);
  EXPECT_EQ(decoded.error, general.error);
  EXPECT_EQ(decoded.value, general.value);
  const std::optional<std::string> fast = ThroughFast(text, start);
  // A fast path that gives up on everything passes every agreement check, so whether it takes the
  // input is checked too.
  EXPECT_EQ(fast.has_value(), fastTakes) << (fastTakes ? "the fast path gave up" : "the fast path took it");
  if (fast.has_value()) {
    EXPECT_TRUE(general.ok) << "the fast path took what the general reader refuses: " << general.error;
    EXPECT_EQ(*fast, general.value);
  }
}

struct Case {
  const char* name;
  std::string input;
};

// Every field set to something other than its start values, in table order
// as Encode writes it.
std::string WholeProbe() {
  Probe p;
  p.I32 = -2147483648;
  p.I64 = 9223372036854775807;
  p.U64 = 18446744073709551615u;
  p.F32 = 0.1f;
  p.F64 = 1e-7;
  p.B = true;
  p.S = "a \"quoted\" <text> & more\n";
  p.OS = "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  p.OI = 0;
  p.L = {Leaf{1, "x"}, Leaf{}};
  p.OL.emplace();
  p.M = {{"a", 1}, {"b<", 2}};
  p.N = Leaf{3, std::nullopt};
  p.R = Leaf{std::nullopt, "r"};
  p.Sk = "\xE2\x80\xA8";
  return Encode(p);
}

TEST(JsonFastPath, TakesWellFormedDocumentsAndDecodesThemAsTheGeneralReader) {
  // 100 nested arrays under an unknown key; the fast path skips the value and still reads i32
  // after it.
  const std::string deep = "{\"zz\":" + std::string(100, '[') + std::string(100, ']') + ",\"i32\":1}";
  const Case cases[] = {
      {"empty object", "{}"},
      {"top-level null", "null"},
      {"every field in table order", WholeProbe()},
      {"blanks everywhere",
       " \t\n{ \"i32\" : 1 ,\r\n \"s\" :\"x\" , \"l\" : [ { \"Index\" : 1 } , { } ] , \"m\" : { \"a\" : 1 } } \n"},
      {"keys out of order, some left out", R"({"sk":"z","raw":null,"i32":3,"s":"y"})"},
      {"keys differing in case", R"({"I32":1,"S":"x","SK":"y","Os":"o","N":{"index":2,"NAME":"q"}})"},
      {"a later exact match wins", R"({"I32":1,"i32":2})"},
      {"a later fold match wins", R"({"i32":1,"I32":2})"},
      {"duplicate keys: the last wins, records merge", R"({"s":"a","s":"b","n":{"Index":1},"n":{"Name":"x"}})"},
      {"long s and Kelvin sign in keys", "{\"\xC5\xBFk\":\"a\",\"s\\u212a\":\"b\"}"},
      {"escaped keys", R"({"\u0073":"x","\u0069\u0033\u0032":4,"m":{"a\u003cb":1,"\u00e9":2}})"},
      {"invalid byte in an unknown key", "{\"i32\":1,\"s\xFFk\":1}"},
      {"unknown keys with values of every kind",
       R"({"zz":{"a":[1,-2.5e3,true,false,null,"x\"y",{},[]]},"i32":1,"zy":[],"zx":"\u00e9","zw":-0})"},
      {"unknown key with nesting below the fast path's limit", deep},
      {"escapes in texts", R"({"s":"a\"b\\c\/d\b\f\n\r\t","os":"\u00e9\u4e2d\ud83d\ude00\u0000"})"},
      {"lone surrogates", R"({"s":"a\ud800b\udc00","sk":"\ud800\ud800\udc00","os":"\ud800"})"},
      {"invalid UTF-8 in texts", "{\"s\":\"a\xFF" "b\xED\xA0\x80" "c\xC3\",\"sk\":\"\xF4\x90\x80\x80\"}"},
      {"valid multibyte texts", "{\"s\":\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\",\"sk\":\"\xEF\xBF\xBD\"}"},
      {"long text with escapes across blocks",
       R"({"s":"0123456789abcd\"\"0123456789abcdef\\\u00e9012345678901234567890123456789\n"})"},
      {"empty texts", R"({"s":"","os":"","sk":""})"},
      {"null for every kind",
       R"({"i32":null,"f64":null,"b":null,"s":null,"os":null,"oi":null,"l":null,"ol":null,"m":null,)"
       R"("n":null,"r":null,"raw":null})"},
      {"empty containers", R"({"l":[],"ol":[],"m":{},"n":{},"r":{}})"},
      {"lists decode into existing elements and are cut", R"({"l":[{"Name":"x"}],"ol":[{"Index":1}]})"},
      {"list with more elements than before", R"({"l":[{},{},{},{"Index":4},{"Name":"e"}]})"},
      {"map values are made afresh, the last key wins", R"({"m":{"old":2,"new":3,"new":4}})"},
      {"integer limits", R"({"i32":2147483647,"i64":-9223372036854775808,"u64":18446744073709551615})"},
      {"integer limits, other side", R"({"i32":-2147483648,"i64":9223372036854775807,"u64":0})"},
      {"18 and 19 digits", R"({"i64":999999999999999999,"u64":1000000000000000000,"oi":1234567890123456789})"},
      {"minus zero", R"({"i64":-0,"f32":-0,"f64":-0,"oi":-0})"},
      {"zeros and small numbers", R"({"i64":0,"u64":10,"i32":-1,"oi":7})"},
      {"floats", R"({"f32":0.1,"f64":1e-7})"},
      {"floats at the limits", R"({"f32":3.4028235e38,"f64":1.7976931348623157e308})"},
      {"float underflow is zero", R"({"f32":1e-50,"f64":5e-324})"},
      {"integers into floats", R"({"f32":16777217,"f64":12345678901234567890123})"},
      {"exponent forms", R"({"f64":2.5E+3,"f32":-1e-2})"},
      {"flags", R"({"b":false,"b":true})"},
  };
  // Run from both start values, since duplicates, lists and maps decode differently into an empty
  // value and into a filled one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAgreement(c.input, Probe{}, true);
    ExpectAgreement(c.input, Filled(), true);
  }
}

TEST(JsonFastPath, LeavesWhatItDoesNotTakeToTheGeneralReader) {
  // depth - 1 brackets inside the outer object give depth levels in total: nested(600) is 1 object
  // and 599 arrays.
  const auto nested = [](size_t depth) {
    return "{\"zz\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  const Case cases[] = {
      // Syntax errors.
      {"empty input", ""},
      {"only blanks", "  "},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"truncated", R"({"i32":)"},
      {"truncated after a comma", R"({"i32":1,)"},
      {"unterminated text", R"({"s":"abc)"},
      {"unterminated escaped text", R"({"s":"a\"bc)"},
      {"trailing comma in an object", R"({"i32":1,})"},
      {"trailing comma in a list", R"({"l":[{},]})"},
      {"missing colon", R"({"s" 1})"},
      {"key that is not a text", R"({1:2})"},
      {"leading zero", R"({"i32":01})"},
      {"lone minus", R"({"i32":-})"},
      {"fraction without digits", R"({"f64":1.})"},
      {"exponent without digits", R"({"f64":1e})"},
      {"broken literal", R"({"b":tru})"},
      {"broken null", R"({"os":nul})"},
      {"raw control character in a text", "{\"s\":\"a\x01\"}"},
      {"bad escape", R"({"s":"\x"})"},
      {"short unicode escape", R"({"s":"\u12"})"},
      {"garbage after the value", R"({"i32":1} x)"},
      {"NUL after the value", std::string("{}\0", 3)},
      {"unclosed list in an unknown key", R"({"zz":[1,2})"},
      {"number too large for a double", R"({"f64":1e400})"},
      // Type errors: the general reader sets the fields before the error.
      {"int32 above range", R"({"i32":2147483648})"},
      {"fraction for an integer", R"({"i32":1.5})"},
      {"exponent for an integer", R"({"i64":1e2})"},
      {"huge integer", R"({"i64":123456789012345678901234567890})"},
      {"negative unsigned", R"({"u64":-1})"},
      {"minus zero unsigned", R"({"u64":-0})"},
      {"float32 overflow", R"({"f32":1e39})"},
      {"number for a text", R"({"s":5})"},
      {"number for a flag", R"({"b":1})"},
      {"flag for an optional text", R"({"os":true})"},
      {"object for a list", R"({"l":{}})"},
      {"array for a record", R"({"n":[]})"},
      {"text for a record", R"({"r":"x"})"},
      {"object for raw JSON", R"({"raw":{}})"},
      {"text for a map value", R"({"m":{"a":"x"}})"},
      {"top-level array", "[1]"},
      {"top-level text", "\"x\""},
      {"type error after other fields", R"({"s":"x","i64":"bad","b":true,"n":{"Index":"y"}})"},
      // Deeper than the fast path follows; the general reader allows it.
      {"nesting beyond the fast path's limit", nested(600)},
      {"nesting beyond Go's limit", nested(10001)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAgreement(c.input, Probe{}, false);
    ExpectAgreement(c.input, Filled(), false);
  }
}

// Each escape, replaced character and multi-byte character at every offset
// of a long text, so that it falls inside, at the end of and across the
// 16-byte blocks the text reader copies.
TEST(JsonFastPath, DecodesEscapesAtEveryOffsetOfALongText) {
  struct Piece {
    std::string json;
    std::string decoded;
  };
  const Piece pieces[] = {
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\/)", "/"},
      {R"(\n\t)", "\n\t"},
      {R"(\u00e9)", "\xC3\xA9"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud800x)", "\xEF\xBF\xBDx"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Piece& piece : pieces) {
    // The text is always 40 filler bytes plus the piece, and `at` moves the piece from offset 0 to
    // 40, so it starts inside, at the end of and across the 16-byte blocks at 16 and 32.
    for (size_t at = 0; at <= 40; ++at) {
      SCOPED_TRACE(testing::Message() << piece.json << " at " << at);
      const std::string before(at, 'a');
      const std::string after(40 - at, 'b');
      const std::string input = "{\"s\":\"" + before + piece.json + after + "\",\"i32\":1}";
      Probe fast;
      // The fast path must take each of these inputs, and its result is checked directly as well
      // as against the general reader.
      ASSERT_TRUE(detail::DecodeFast(input, &fast));
      EXPECT_EQ(fast.S, before + piece.decoded + after);
      EXPECT_EQ(fast.I32, 1);
      ExpectAgreement(input, Probe{}, true);
    }
  }
}

TEST(JsonFastPath, NotifyListAndPayloadsAgree) {
  using Notify = std::optional<std::vector<std::optional<InterEventData>>>;
  SIAEventData payload;
  payload.UTC = 1711029909;
  payload.RealUTC = 1711029909;
  payload.Format = 1;
  payload.MessageData = "18113001015";
  payload.URLInfo.emplace();
  payload.URLInfo->Step = 1;
  payload.URLInfo->URL = "https://10.0.0.1:8443/pic?id=1&token=ab";
  payload.AreaInfo.emplace();
  payload.AreaInfo->push_back(SIAEventAreaInfo{1, "Hall \"A\""});
  payload.Description = "Burglary <zone 1>";
  // The largest uint64 value, which no double can hold exactly.
  payload.ACK = 18446744073709551615u;
  std::vector<std::optional<InterEventData>> events;
  for (int i = 0; i < 3; ++i) {
    InterEventData e;
    e.Id = i;
    e.Key = "k" + std::to_string(i);
    e.DeviceId = "ABCD";
    e.DeviceName = "Hub \xE4\xB8\xAD";
    // Content holds the payload as JSON text inside a string field, so the payload's quotes and
    // markup arrive escaped.
    e.Content = Encode(payload);
    events.emplace_back(e);
  }
  // A null element in the list, which must decode to an empty optional.
  events.emplace_back(std::nullopt);
  const std::string list = Encode(events);

  const Case lists[] = {
      {"a Notify argument", list},
      {"an empty list", "[]"},
      {"null", "null"},
      {"events with keys out of order and in other cases",
       R"([{"Key":"k1","content":"{}","ID":3,"status":1,"SendTime":"t"},null,{}])"},
  };
  for (const Case& c : lists) {
    SCOPED_TRACE(c.name);
    ExpectAgreement(c.input, Notify{}, true);
    // Also decoded into a list that already holds the events, so existing elements are reused, cut
    // back or cleared.
    ExpectAgreement(c.input, Notify{events}, true);
  }
  // Dropping the closing bracket truncates the list; the fast path must refuse it and leave the
  // error to the general reader.
  ExpectAgreement(list.substr(0, list.size() - 1), Notify{}, false);  // truncated

  const Case payloads[] = {
      {"a whole payload", Encode(payload)},
      {"a short payload",
       R"({"UTC":1,"RealUTC":1711029909,"Format":1,"MessageData":"18113001015","Description":"Burglary"})"},
      {"a payload with keys the records do not have",
       R"({"UTC":1,"Extra":{"a":[1,2]},"Format":1,"MessageData":"1","URLInfo":{"Step":2,"Other":null}})"},
  };
  for (const Case& c : payloads) {
    SCOPED_TRACE(c.name);
    // Payloads are decoded as a type of their own, from a default start value only.
    ExpectAgreement(c.input, SIAEventData{}, true);
  }
}

}  // namespace
}  // namespace types::json
