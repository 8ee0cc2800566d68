#pragma once
// How a record declares its JSON form: one constexpr table of {key, member}
// per record, in the order the fields are written. The table is found by
// argument-dependent lookup, so a record of any namespace can take part:
//
//   struct StatusData { int64_t Status = 0; std::string Detail; };
//   constexpr auto JsonFields(const StatusData*) {
//     return json::Fields("StatusData",
//                         json::Field{"status", &StatusData::Status},
//                         json::Field{"detail", &StatusData::Detail});
//   }
//
// The record name only appears in decode error messages. Keys are plain ASCII
// and need no escaping.
//
// Thread safety: the tables are compile-time constants.

#include <string_view>
#include <tuple>

namespace types::json {

template <typename C, typename M>
struct Field {
  std::string_view key;
  M C::*member;
};
template <typename C, typename M>
Field(const char*, M C::*) -> Field<C, M>;

template <typename... F>
struct FieldTable {
  std::string_view name;
  std::tuple<F...> fields;
};

template <typename... F>
constexpr FieldTable<F...> Fields(std::string_view name, F... fields) {
  return FieldTable<F...>{name, std::tuple<F...>{fields...}};
}

}  // namespace types::json
