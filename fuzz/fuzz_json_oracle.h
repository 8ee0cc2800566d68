#pragma once
// The codec's earlier, parser-library based decoder (fuzz_json_oracle.cc),
// with the contract of types::json::detail::DecodeSink. Reentrant.
#include <string>
#include <string_view>

#include "types/json.h"

namespace fuzz_json_oracle {

[[nodiscard]] bool OracleDecodeSink(std::string_view text, types::json::detail::Sink root, bool* syntaxError,
                                    std::string* error);

// types::json::Decode through the oracle.
template <typename T>
[[nodiscard]] bool OracleDecode(std::string_view text, T* out, std::string* error) {
  T work = *out;
  bool syntaxError = false;
  bool ok = OracleDecodeSink(text, types::json::detail::MakeSink(&work), &syntaxError, error);
  if (ok || !syntaxError) *out = std::move(work);
  return ok;
}

}  // namespace fuzz_json_oracle
