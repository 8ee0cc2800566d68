/*
 * Reads a gob stream one message at a time. ReadMessage takes a length prefix and then that many
 * bytes. NextValue loops over messages, recording each negative-id type definition in types_,
 * until a value message arrives. The public readers then decode that value from message_, starting
 * at valueStart_, so each public call consumes any pending definitions plus one value. kBroken
 * means the framing is lost and reading must stop; kBadValue leaves the stream at the start of the
 * next message.
 */
#include "rpc/gob_decoder.h"

#include <algorithm>
#include <limits>

#include "rpc/gob_wire.h"

namespace rilko {

GobStatus GobDecoder::ReadMessage(std::string* error) {
  // The count is one byte, or a length byte and up to eight more.
  char head[9];
  std::string readError;
  ReadStatus status = source_.ReadFull(head, 1, &readError);
  if (status == ReadStatus::kEof) return GobStatus::kEof;
  if (status != ReadStatus::kOk) {
    *error = readError;
    return GobStatus::kBroken;
  }
  // A byte below 0x80 is the count itself; otherwise it is the negated number of count bytes that
  // follow, e.g. 0xFE gives 256 - 254 = 2 more bytes and 0xF7 gives 9, which is rejected.
  size_t extra = static_cast<unsigned char>(head[0]) < 0x80 ? 0 : 256 - static_cast<unsigned char>(head[0]);
  if (extra > 8) {
    *error = "gob: encoded unsigned integer out of range";
    return GobStatus::kBroken;
  }
  // Once the first byte is in, any short read of the rest, even a clean end of stream, means a
  // cut-off message.
  if (extra > 0 && source_.ReadFull(head + 1, extra, &readError) != ReadStatus::kOk) {
    *error = "unexpected EOF";
    return GobStatus::kBroken;
  }
  uint64_t length = 0;
  size_t used = 0;
  if (!GobParseUint(std::string_view(head, extra + 1), &length, &used)) {
    *error = "gob: encoded unsigned integer out of range";
    return GobStatus::kBroken;
  }
  if (length > kGobMaxMessage) {
    *error = "gob: message too large";
    return GobStatus::kBroken;
  }
  // A message must hold at least a type id, so a zero count cannot frame anything.
  if (length == 0) {
    *error = "gob: empty message";
    return GobStatus::kBroken;
  }
  // Grow the buffer as the bytes arrive, so a large count alone does not
  // claim memory.
  constexpr size_t kChunk = 1 << 20;
  message_.clear();
  // For example, a count of 3 MiB is read as three 1 MiB chunks, and a peer that announces a large
  // count but sends nothing has only cost one chunk.
  while (message_.size() < length) {
    size_t have = message_.size();
    size_t take = std::min<size_t>(kChunk, length - have);
    message_.resize(have + take);
    status = source_.ReadFull(message_.data() + have, take, &readError);
    if (status != ReadStatus::kOk) {
      *error = status == ReadStatus::kEof ? "unexpected EOF" : readError;
      return GobStatus::kBroken;
    }
  }
  return GobStatus::kOk;
}

GobStatus GobDecoder::NextValue(int64_t* id, std::string* error) {
  bool first = true;
  for (;;) {
    GobStatus status = ReadMessage(error);
    // A clean end is only reported when no definition has been read during this call.
    if (status == GobStatus::kEof && !first) {
      // Type definitions must be followed by a value.
      *error = "unexpected EOF";
      return GobStatus::kBroken;
    }
    if (status != GobStatus::kOk) return status;
    first = false;
    GobReader reader(message_);
    int64_t typeId = 0;
    if (!reader.Int(&typeId)) {
      *error = "gob: bad data: truncated type id";
      return GobStatus::kBadValue;
    }
    if (typeId >= 0) {
      *id = typeId;
      // The value starts right after the type id, so its offset is the message size minus what the
      // reader has left.
      valueStart_ = message_.size() - reader.Remaining();
      return GobStatus::kOk;
    }
    // The most negative id has no positive counterpart to define.
    if (typeId == std::numeric_limits<int64_t>::min()) {
      *error = "gob: bad data: reserved type id";
      return GobStatus::kBadValue;
    }
    // A definition carries the negated id of the type it defines (e.g. -65 defines 65), and Define
    // reads the description from the same reader.
    if (!types_.Define(-typeId, reader, error)) return GobStatus::kBadValue;
    // A definition message must hold nothing beyond the description.
    if (!reader.AtEnd()) {
      *error = "extra data in buffer";
      return GobStatus::kBadValue;
    }
  }
}

GobStatus GobDecoder::ReadSingleton(int64_t wanted, const char* localName, uint64_t* raw,
                                    std::string* text, std::string* error) {
  int64_t id = 0;
  GobStatus status = NextValue(&id, error);
  if (status != GobStatus::kOk) return status;
  GobReader reader(std::string_view(message_).substr(valueStart_));
  // The raw value is checked even when the type is wrong, so a corrupt value reports its own error
  // rather than the type mismatch.
  if (id != wanted) {
    // Validate and drop the value, as Go's decoder does before it reports.
    std::string skipError;
    if (!types_.SkipTopLevel(id, reader, &skipError)) {
      *error = skipError;
      return GobStatus::kBadValue;
    }
    *error = std::string("gob: decoding into local type ") + localName + ", received remote type " + types_.Name(id);
    return GobStatus::kBadValue;
  }
  uint64_t delta = 0;
  // A top-level non-struct value is sent as a singleton: a zero delta, then the value.
  if (!reader.Uint(&delta) || delta != 0) {
    *error = "gob: decode: corrupted data: non-zero delta for singleton";
    return GobStatus::kBadValue;
  }
  if (text != nullptr) {
    std::string_view bytes;
    if (!reader.Bytes(&bytes)) {
      *error = "gob: bad data: truncated string";
      return GobStatus::kBadValue;
    }
    text->assign(bytes);
    return GobStatus::kOk;
  }
  if (!reader.Uint(raw)) {
    *error = "gob: bad data: truncated number";
    return GobStatus::kBadValue;
  }
  return GobStatus::kOk;
}

GobStatus GobDecoder::ReadString(std::string* value, std::string* error) {
  return ReadSingleton(kGobString, "*string", nullptr, value, error);
}

GobStatus GobDecoder::ReadInt(int64_t* value, std::string* error) {
  uint64_t raw = 0;
  GobStatus status = ReadSingleton(kGobInt, "*int", &raw, nullptr, error);
  if (status == GobStatus::kOk) {
    *value = (raw & 1) ? static_cast<int64_t>(~(raw >> 1)) : static_cast<int64_t>(raw >> 1);
  }
  return status;
}

GobStatus GobDecoder::Discard(std::string* error) {
  int64_t id = 0;
  GobStatus status = NextValue(&id, error);
  if (status != GobStatus::kOk) return status;
  GobReader reader(std::string_view(message_).substr(valueStart_));
  return types_.SkipTopLevel(id, reader, error) ? GobStatus::kOk : GobStatus::kBadValue;
}

GobStatus GobDecoder::ReadHeader(const char* localName, std::string* serviceMethod, uint64_t* seq,
                                 std::string* errorField, std::string* error) {
  int64_t id = 0;
  GobStatus status = NextValue(&id, error);
  if (status != GobStatus::kOk) return status;
  const GobWireType* type = types_.Find(id);
  // The field types are checked up front, before any data is read, so a header of an incompatible
  // type fails even if the offending field is absent from this value.
  if (type == nullptr || type->kind != GobKind::kStruct) {
    *error = std::string("gob: type mismatch in decoder: want struct type ") + localName + "; got non-struct";
    return GobStatus::kBadValue;
  }
  // Fields are matched by name; a matched field must have a compatible type.
  bool matched = false;
  for (const GobField& field : type->fields) {
    // Error is only looked at when decoding a response; for a request, a field named Error is
    // skipped like any unknown field.
    bool isText = field.name == "ServiceMethod" || (errorField != nullptr && field.name == "Error");
    bool isSeq = field.name == "Seq";
    if (!isText && !isSeq) continue;
    if (field.id != (isSeq ? kGobUint : kGobString)) {
      *error = "gob: wrong type (" + std::string(isSeq ? "uint64" : "string") + ") for received field " +
               type->name + "." + field.name;
      return GobStatus::kBadValue;
    }
    matched = true;
  }
  if (!matched) {
    *error = std::string("gob: type mismatch: no fields matched compiling decoder for ") + localName;
    return GobStatus::kBadValue;
  }
  *serviceMethod = {};
  *seq = 0;
  if (errorField != nullptr) *errorField = {};
  GobReader reader(std::string_view(message_).substr(valueStart_));
  // Starting at -1 lets a first delta of 1 address field 0.
  int64_t number = -1;
  bool truncated = false;
  while (!truncated && !reader.AtEnd()) {
    uint64_t delta = 0;
    if (!reader.Uint(&delta)) break;
    // A zero delta ends the record.
    if (delta == 0) return GobStatus::kOk;
    // The delta is checked on its own before the sum, so that a huge delta cannot overflow it;
    // with 2 fields at number 0, delta 2 gives 2 >= 2 and is rejected.
    if (delta > type->fields.size() || number + static_cast<int64_t>(delta) >= static_cast<int64_t>(type->fields.size())) {
      *error = "gob: bad data: field numbers out of bounds";
      return GobStatus::kBadValue;
    }
    number += static_cast<int64_t>(delta);
    const GobField& field = type->fields[number];
    std::string_view bytes;
    if (field.name == "ServiceMethod" || (errorField != nullptr && field.name == "Error")) {
      truncated = !reader.Bytes(&bytes);
      if (!truncated) (field.name == "Error" ? *errorField : *serviceMethod).assign(bytes);
    } else if (field.name == "Seq") {
      truncated = !reader.Uint(seq);
    } else if (!types_.SkipValue(field.id, reader, 1, error)) {
      return GobStatus::kBadValue;
    }
  }
  // A record that runs out exactly at the buffer end without its closing zero is accepted; a
  // failed delta or field read gives the truncated error.
  if (!truncated && reader.AtEnd()) return GobStatus::kOk;
  *error = "gob: bad data: truncated header";
  return GobStatus::kBadValue;
}

GobStatus GobDecoder::ReadRequestHeader(RequestHeader* header, std::string* error) {
  return ReadHeader("rpc.Request", &header->serviceMethod, &header->seq, nullptr, error);
}

GobStatus GobDecoder::ReadResponseHeader(ResponseHeader* header, std::string* error) {
  return ReadHeader("rpc.Response", &header->serviceMethod, &header->seq, &header->error, error);
}

}  // namespace rilko
