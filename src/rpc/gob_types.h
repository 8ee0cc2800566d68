#pragma once
// The type table of one gob stream: the predefined type ids, the definitions
// (wireType records) the peer sent, and skipping of values of any defined type.
//
// Thread safety: none; one table per stream direction, used by one thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rpc/gob_wire.h"

namespace rilko {

// Predefined ids; values are fixed by the wire.
enum GobBuiltin : int64_t {
  kGobBool = 1,
  kGobInt = 2,
  kGobUint = 3,
  kGobFloat = 4,
  kGobBytes = 5,
  kGobString = 6,
  kGobComplex = 7,
  kGobInterface = 8,
};
// A peer may define ids from this one up; Go's encoder hands out the next one
// first.
inline constexpr int64_t kGobFirstUserId = 64;

enum class GobKind { kArray, kSlice, kStruct, kMap, kEncoded };

struct GobField {
  std::string name;
  int64_t id = 0;
};

struct GobWireType {
  GobKind kind = GobKind::kStruct;
  std::string name;
  int64_t elem = 0;    // array, slice, map
  int64_t key = 0;     // map
  int64_t length = 0;  // array
  std::vector<GobField> fields;  // struct, in field-number order
};

// Bounds on what one stream may define, so that definitions cannot claim
// memory out of proportion to a plugin's needs (a request defines two or three
// types of a few fields each).
inline constexpr size_t kGobMaxTypes = 1024;
inline constexpr uint64_t kGobMaxFields = 1024;

class GobTypeTable {
 public:
  // Reads the wireType record that defines `id` and records it. False with
  // `error` set for a malformed record, a reserved id, a second definition, a
  // struct of more than kGobMaxFields fields or a stream's definition beyond
  // kGobMaxTypes.
  [[nodiscard]] bool Define(int64_t id, GobReader& reader, std::string* error);
  // Nullptr for builtins and unknown ids.
  const GobWireType* Find(int64_t id) const;
  // The type's name as the peer's decoder reports it in mismatch errors:
  // builtins by their gob name ("int", "string"), others by their sent name.
  std::string Name(int64_t id) const;
  // Skips a top-level value of type `id` (struct fields, or the zero delta and
  // one value); validates it on the way. False with `error` on bad data.
  [[nodiscard]] bool SkipTopLevel(int64_t id, GobReader& reader, std::string* error) const;
  // Skips one value of type `id` in field position.
  [[nodiscard]] bool SkipValue(int64_t id, GobReader& reader, int depth, std::string* error) const;
  // Skips the fields of a struct value up to its zero delta (or the end of the
  // message when `topLevel`).
  [[nodiscard]] bool SkipStruct(const GobWireType& type, GobReader& reader, int depth, bool topLevel,
                                std::string* error) const;

 private:
  std::map<int64_t, GobWireType> types_;
};

}  // namespace rilko
