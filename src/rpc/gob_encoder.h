#pragma once
// The writing half of a gob stream as net/rpc uses it. Each function returns
// the complete bytes to write (length-prefixed messages); the first use of a
// record type in the stream is preceded by its definition, and type ids are
// handed out from 65 in order of first use, as Go's encoder does. Zero fields
// of a record are left out; a top-level string or int is always written.
//
// Thread safety: none. The caller encodes and writes under one lock, so that
// definitions reach the stream before the values that use them.

#include <cstdint>
#include <string>
#include <string_view>

namespace rilko {

class GobEncoder {
 public:
  [[nodiscard]] std::string Request(std::string_view serviceMethod, uint64_t seq);
  [[nodiscard]] std::string Response(std::string_view serviceMethod, uint64_t seq, std::string_view error);
  [[nodiscard]] std::string String(std::string_view value);
  [[nodiscard]] std::string Int(int64_t value);
  // The empty record net/rpc sends as the body of a failed call.
  [[nodiscard]] std::string EmptyStruct();

 private:
  struct FieldDef {
    std::string_view name;
    int64_t id;
  };
  // Appends the definition message of a struct type and returns its new id.
  int64_t Define(std::string& out, std::string_view name, std::initializer_list<FieldDef> fields);
  // Appends a Request or Response value: ServiceMethod, Seq and (Responses
  // only, never set for a Request) Error as fields 0, 1 and 2.
  static void AppendHeader(std::string& out, int64_t typeId, std::string_view serviceMethod, uint64_t seq,
                           std::string_view error);

  int64_t nextId_ = 65;
  int64_t requestId_ = 0;
  int64_t responseId_ = 0;
  int64_t emptyId_ = 0;
};

}  // namespace rilko
