// Feeds arbitrary bytes to the JSON decoder as each main record and as the
// Notify array; whatever decodes must encode again, and the encoding must
// decode back to the same encoding. Whatever the fast path takes must decode
// through the general reader to the same value. Each input also goes through
// the earlier parser-library decoder (fuzz_json_oracle.h): success, error
// text and the value left behind must be the same, except where the earlier
// decoder was wrong (see SameOutcome).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/config_records.h"
#include "types/event_records.h"
#include "types/json.h"
#include "types/protocol_config.h"
#include "types/reply_records.h"
#include "fuzz_json_oracle.h"

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// True when `text` holds a byte outside any valid UTF-8 sequence (no
// overlong forms, surrogates or code points above U+10FFFF).
bool HasInvalidUtf8(std::string_view text) {
  size_t i = 0;
  auto at = [&](size_t k) -> unsigned { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  auto cont = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  while (i < text.size()) {
    unsigned b = at(i);
    size_t len = 0;
    if (b < 0x80) {
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = cont(at(i + 1), 0x80, 0xBF) ? 2 : 0;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = cont(at(i + 1), b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) && cont(at(i + 2), 0x80, 0xBF) ? 3 : 0;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = cont(at(i + 1), b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) && cont(at(i + 2), 0x80, 0xBF) &&
                    cont(at(i + 3), 0x80, 0xBF)
                ? 4
                : 0;
    }
    if (len == 0) return true;
    i += len;
  }
  return false;
}

enum class Outcome { kSame, kExcused, kDifferent };

// The earlier decoder accepted a NUL byte after the top-level value, and
// measured error offsets in its repaired copy of the text (each invalid
// UTF-8 byte counted three); those outcomes may differ, nothing else.
Outcome Compare(std::string_view text, bool ok, const std::string& error, bool oracleOk,
                const std::string& oracleError) {
  if (ok == oracleOk && error == oracleError) return Outcome::kSame;
  if (!ok && error == "invalid character '\\x00' after top-level value" &&
      (oracleOk || StartsWith(oracleError, "json: cannot unmarshal "))) {
    return Outcome::kExcused;
  }
  auto positional = [](const std::string& e) {
    return StartsWith(e, "invalid character ") || e == "unexpected end of JSON input";
  };
  if (!ok && !oracleOk && HasInvalidUtf8(text) && positional(error) && positional(oracleError)) {
    return Outcome::kSame;  // both syntax errors: both values untouched
  }
  return Outcome::kDifferent;
}

template <typename T>
void Check(std::string_view text) {
  T value;
  std::string error;
  bool ok = types::json::Decode(text, &value, &error);
  T oracleValue;
  std::string oracleError;
  bool oracleOk = fuzz_json_oracle::OracleDecode(text, &oracleValue, &oracleError);
  Outcome outcome = Compare(text, ok, ok ? std::string() : error, oracleOk, oracleOk ? std::string() : oracleError);
  if (outcome == Outcome::kDifferent) {
    std::fprintf(stderr, "decoders differ: new %d \"%s\", earlier %d \"%s\"\n", ok, error.c_str(), oracleOk,
                 oracleError.c_str());
    std::abort();
  }
  if (outcome == Outcome::kSame && types::json::Encode(value) != types::json::Encode(oracleValue)) {
    std::fprintf(stderr, "decoders left different values:\n%s\n%s\n", types::json::Encode(value).c_str(),
                 types::json::Encode(oracleValue).c_str());
    std::abort();
  }
  // The fast path takes a document only to decode it as the general reader does.
  T fast;
  if (types::json::detail::DecodeFast(text, &fast)) {
    T general;
    std::string generalError;
    if (!types::json::detail::DecodeGeneral(text, &general, &generalError) ||
        types::json::Encode(fast) != types::json::Encode(general)) {
      std::fprintf(stderr, "the fast path and the general reader differ: \"%s\"\n", generalError.c_str());
      std::abort();
    }
  }
  if (!ok) {
    if (error.empty()) std::abort();  // every failure carries a message
    return;
  }
  std::string once;
  if (!types::json::Encode(value, &once, &error)) return;  // NaN cannot come from JSON text
  T again;
  if (!types::json::Decode(once, &again, &error)) std::abort();
  std::string twice;
  if (!types::json::Encode(again, &twice, &error) || twice != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Check<std::vector<std::optional<types::InterEventData>>>(text);
  Check<types::InterEventData>(text);
  Check<types::SIAEventData>(text);
  Check<types::PluginEventData>(text);
  Check<std::map<std::string, types::EventCodeData>>(text);
  Check<types::TransConfig>(text);
  Check<types::CmsDynamicConfig>(text);
  Check<types::CmsConfig>(text);
  Check<types::ConfigReq>(text);
  Check<types::ManitouProtocolConfig>(text);
  Check<types::TaviskProtocolConfig>(text);
  Check<types::PomerinProtocolConfig>(text);
  return 0;
}
