#pragma once
// The reading half of a gob stream as net/rpc uses it: whole messages from a
// ByteSource, type definitions recorded as they arrive, then one value: the
// request or response header record, or a body (string, int, or discarded).
//
// Thread safety: none; one decoder per connection, used by its reader thread.

#include <cstdint>
#include <string>

#include "rpc/byte_source.h"
#include "rpc/gob_types.h"

namespace rilko {

enum class GobStatus : int {
  kOk = 0,
  kEof = 1,       // the stream ended cleanly between messages
  kBroken = 2,    // framing lost (truncated, oversize or unreadable message): stop reading
  kBadValue = 3,  // one well-framed value was unusable (wrong type, corrupt); the
                  // stream goes on with the next message
};

// {ServiceMethod string; Seq uint64}
struct RequestHeader {
  std::string serviceMethod;
  uint64_t seq = 0;
};

// {ServiceMethod string; Seq uint64; Error string}
struct ResponseHeader {
  std::string serviceMethod;
  uint64_t seq = 0;
  std::string error;
};

class GobDecoder {
 public:
  explicit GobDecoder(ByteSource& source) : source_(source) {}

  // Header records, matched by field name as Go does (other fields skipped).
  [[nodiscard]] GobStatus ReadRequestHeader(RequestHeader* header, std::string* error);
  [[nodiscard]] GobStatus ReadResponseHeader(ResponseHeader* header, std::string* error);
  // Body values. A value of another type is skipped and gives kBadValue with
  // Go's text, e.g. "gob: decoding into local type *string, received remote type int".
  [[nodiscard]] GobStatus ReadString(std::string* value, std::string* error);
  [[nodiscard]] GobStatus ReadInt(int64_t* value, std::string* error);
  // Reads and validates one value of any type, keeping nothing.
  [[nodiscard]] GobStatus Discard(std::string* error);

 private:
  // Reads messages, recording type definitions, up to the next value message.
  // On kOk `message_` holds it and `id` is its type.
  [[nodiscard]] GobStatus NextValue(int64_t* id, std::string* error);
  [[nodiscard]] GobStatus ReadMessage(std::string* error);
  [[nodiscard]] GobStatus ReadSingleton(int64_t wanted, const char* localName, uint64_t* raw,
                                        std::string* text, std::string* error);
  [[nodiscard]] GobStatus ReadHeader(const char* localName, std::string* serviceMethod, uint64_t* seq,
                                     std::string* errorField, std::string* error);

  ByteSource& source_;
  GobTypeTable types_;
  std::string message_;
  size_t valueStart_ = 0;  // offset of the value within message_
};

}  // namespace rilko
