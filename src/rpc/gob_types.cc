#include "rpc/gob_types.h"

#include <functional>

namespace rilko {
namespace {

// Nested values deeper than this are refused, so recursive types cannot
// exhaust the stack.
constexpr int kMaxDepth = 100;

bool Fail(std::string* error, const std::string& text) {
  *error = "gob: " + text;
  return false;
}

// Walks the fields of a struct value: calls `field(number)` for each field
// present, until the zero delta. `field` must consume the field's value.
bool WalkStruct(GobReader& reader, int fieldCount, bool topLevel,
                const std::function<bool(int)>& field, std::string* error) {
  int64_t number = -1;
  while (!(topLevel && reader.AtEnd())) {
    uint64_t delta = 0;
    if (!reader.Uint(&delta)) return Fail(error, "bad data: truncated struct");
    if (delta == 0) return true;
    if (delta > static_cast<uint64_t>(fieldCount) || number + static_cast<int64_t>(delta) >= fieldCount) {
      return Fail(error, "bad data: field numbers out of bounds");
    }
    number += static_cast<int64_t>(delta);
    if (!field(static_cast<int>(number))) return false;
  }
  return true;
}

bool ReadTypeId(GobReader& reader, int64_t* id, std::string* error) {
  if (!reader.Int(id)) return Fail(error, "bad data: truncated type id");
  return true;
}

// CommonType {Name string; Id typeId}
bool ReadCommon(GobReader& reader, GobWireType* type, std::string* error) {
  return WalkStruct(
      reader, 2, false,
      [&](int n) {
        if (n == 0) {
          std::string_view name;
          if (!reader.Bytes(&name)) return Fail(error, "bad data: truncated type name");
          type->name.assign(name);
          return true;
        }
        int64_t ignored = 0;
        return ReadTypeId(reader, &ignored, error);
      },
      error);
}

// fieldType {Name string; Id typeId}
bool ReadField(GobReader& reader, GobField* field, std::string* error) {
  return WalkStruct(
      reader, 2, false,
      [&](int n) {
        if (n == 0) {
          std::string_view name;
          if (!reader.Bytes(&name)) return Fail(error, "bad data: truncated field name");
          field->name.assign(name);
          return true;
        }
        return ReadTypeId(reader, &field->id, error);
      },
      error);
}

}  // namespace

bool GobTypeTable::Define(int64_t id, GobReader& reader, std::string* error) {
  if (id < kGobFirstUserId) return Fail(error, "bad data: reserved type id");
  if (types_.count(id) != 0) return Fail(error, "duplicate type received");
  if (types_.size() >= kGobMaxTypes) return Fail(error, "too many type definitions");
  GobWireType type;
  bool seen = false;
  // wireType {ArrayT, SliceT, StructT, MapT, GobEncoderT, BinaryMarshalerT, TextMarshalerT}
  bool ok = WalkStruct(
      reader, 7, false,
      [&](int which) {
        seen = true;
        // Field numbers of the inner record: CommonType is always field 0.
        switch (which) {
          case 0:  // arrayType {CommonType; Elem typeId; Len int}
            type.kind = GobKind::kArray;
            return WalkStruct(
                reader, 3, false,
                [&](int n) {
                  if (n == 0) return ReadCommon(reader, &type, error);
                  if (n == 1) return ReadTypeId(reader, &type.elem, error);
                  if (!reader.Int(&type.length) || type.length < 0) return Fail(error, "bad data: array length");
                  return true;
                },
                error);
          case 1:  // sliceType {CommonType; Elem typeId}
            type.kind = GobKind::kSlice;
            return WalkStruct(
                reader, 2, false,
                [&](int n) { return n == 0 ? ReadCommon(reader, &type, error) : ReadTypeId(reader, &type.elem, error); },
                error);
          case 2:  // structType {CommonType; Field []*fieldType}
            type.kind = GobKind::kStruct;
            return WalkStruct(
                reader, 2, false,
                [&](int n) {
                  if (n == 0) return ReadCommon(reader, &type, error);
                  uint64_t count = 0;
                  // Each field record takes at least one byte, but its entry here
                  // takes dozens: the count is bounded before anything is reserved.
                  if (!reader.Uint(&count) || count > reader.Remaining() || count > kGobMaxFields) {
                    return Fail(error, "bad data: field count");
                  }
                  type.fields.resize(count);
                  for (auto& field : type.fields) {
                    if (!ReadField(reader, &field, error)) return false;
                  }
                  return true;
                },
                error);
          case 3:  // mapType {CommonType; Key typeId; Elem typeId}
            type.kind = GobKind::kMap;
            return WalkStruct(
                reader, 3, false,
                [&](int n) {
                  if (n == 0) return ReadCommon(reader, &type, error);
                  return ReadTypeId(reader, n == 1 ? &type.key : &type.elem, error);
                },
                error);
          default:  // gobEncoderType {CommonType}: opaque bytes
            type.kind = GobKind::kEncoded;
            return WalkStruct(
                reader, 1, false, [&](int) { return ReadCommon(reader, &type, error); }, error);
        }
      },
      error);
  if (!ok) return false;
  if (!seen) return Fail(error, "bad data: empty type definition");
  types_.emplace(id, std::move(type));
  return true;
}

const GobWireType* GobTypeTable::Find(int64_t id) const {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : &it->second;
}

std::string GobTypeTable::Name(int64_t id) const {
  static const char* const kNames[] = {"", "bool", "int", "uint", "float", "bytes", "string", "complex", "interface"};
  if (id >= kGobBool && id <= kGobInterface) return kNames[id];
  const GobWireType* type = Find(id);
  return type == nullptr ? "<nil>" : type->name;
}

bool GobTypeTable::SkipTopLevel(int64_t id, GobReader& reader, std::string* error) const {
  const GobWireType* type = Find(id);
  if (type != nullptr && type->kind == GobKind::kStruct) return SkipStruct(*type, reader, 0, true, error);
  if (type == nullptr && (id < kGobBool || id > kGobInterface)) return Fail(error, "unknown type id or corrupted data");
  uint64_t delta = 0;
  if (!reader.Uint(&delta)) return Fail(error, "bad data: truncated value");
  if (delta != 0) return Fail(error, "decode: corrupted data: non-zero delta for singleton");
  return SkipValue(id, reader, 0, error);
}

bool GobTypeTable::SkipStruct(const GobWireType& type, GobReader& reader, int depth, bool topLevel,
                              std::string* error) const {
  return WalkStruct(
      reader, static_cast<int>(type.fields.size()), topLevel,
      [&](int n) { return SkipValue(type.fields[n].id, reader, depth + 1, error); }, error);
}

bool GobTypeTable::SkipValue(int64_t id, GobReader& reader, int depth, std::string* error) const {
  if (depth > kMaxDepth) return Fail(error, "invalid nesting depth");
  uint64_t scratch = 0;
  std::string_view bytes;
  switch (id) {
    case kGobBool:
    case kGobInt:
    case kGobUint:
    case kGobFloat:
      if (!reader.Uint(&scratch)) return Fail(error, "bad data: truncated number");
      return true;
    case kGobComplex:
      if (!reader.Uint(&scratch) || !reader.Uint(&scratch)) return Fail(error, "bad data: truncated number");
      return true;
    case kGobBytes:
    case kGobString:
      if (!reader.Bytes(&bytes)) return Fail(error, "bad data: truncated string");
      return true;
    case kGobInterface: {
      // Concrete type name, then its id and the value as a counted block.
      if (!reader.Bytes(&bytes)) return Fail(error, "bad data: truncated interface name");
      if (bytes.empty()) return true;  // nil interface
      int64_t concrete = 0;
      if (!reader.Int(&concrete) || concrete < 0) return Fail(error, "bad data: interface type id");
      if (!reader.Bytes(&bytes)) return Fail(error, "bad data: truncated interface value");
      return true;
    }
    default:
      break;
  }
  const GobWireType* type = Find(id);
  if (type == nullptr) return Fail(error, "bad data: undefined type " + std::to_string(id));
  uint64_t count = 0;
  switch (type->kind) {
    case GobKind::kStruct:
      return SkipStruct(*type, reader, depth, false, error);
    case GobKind::kEncoded:
      if (!reader.Bytes(&bytes)) return Fail(error, "bad data: truncated encoded value");
      return true;
    case GobKind::kArray:
    case GobKind::kSlice:
    case GobKind::kMap:
      // Every element takes at least one byte, so a count beyond the rest of
      // the message is corrupt.
      if (!reader.Uint(&count) || count > reader.Remaining()) {
        return Fail(error, "decoding array or slice: length exceeds input size");
      }
      if (type->kind == GobKind::kArray && count != static_cast<uint64_t>(type->length)) {
        return Fail(error, "length mismatch in ignoreArray");
      }
      for (uint64_t i = 0; i < count; ++i) {
        if (type->kind == GobKind::kMap && !SkipValue(type->key, reader, depth + 1, error)) return false;
        if (!SkipValue(type->elem, reader, depth + 1, error)) return false;
      }
      return true;
  }
  return Fail(error, "bad data: unknown kind");
}

}  // namespace rilko
