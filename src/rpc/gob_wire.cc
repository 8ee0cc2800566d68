#include "rpc/gob_wire.h"

namespace rilko {

void GobPutUint(std::string& out, uint64_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
    return;
  }
  char bytes[8];
  int count = 0;
  while (value != 0) {
    bytes[7 - count] = static_cast<char>(value & 0xff);
    value >>= 8;
    ++count;
  }
  out.push_back(static_cast<char>(-count));
  out.append(bytes + 8 - count, count);
}

void GobPutInt(std::string& out, int64_t value) {
  uint64_t folded = value < 0 ? (~static_cast<uint64_t>(value) << 1) | 1
                              : static_cast<uint64_t>(value) << 1;
  GobPutUint(out, folded);
}

void GobPutString(std::string& out, std::string_view text) {
  GobPutUint(out, text.size());
  out.append(text);
}

void GobAppendMessage(std::string& out, std::string_view body) {
  GobPutUint(out, body.size());
  out.append(body);
}

bool GobParseUint(std::string_view bytes, uint64_t* value, size_t* used) {
  if (bytes.empty()) return false;
  auto first = static_cast<unsigned char>(bytes[0]);
  if (first < 0x80) {
    *value = first;
    *used = 1;
    return true;
  }
  // The count byte is the negated length: 0xff means one byte follows, 0xf8 eight.
  int count = 256 - first;
  if (count > 8 || bytes.size() < static_cast<size_t>(count) + 1) return false;
  uint64_t result = 0;
  for (int i = 1; i <= count; ++i) result = (result << 8) | static_cast<unsigned char>(bytes[i]);
  *value = result;
  *used = static_cast<size_t>(count) + 1;
  return true;
}

bool GobReader::Uint(uint64_t* value) {
  size_t used = 0;
  if (!GobParseUint(data_.substr(pos_), value, &used)) return false;
  pos_ += used;
  return true;
}

bool GobReader::Int(int64_t* value) {
  uint64_t folded = 0;
  if (!Uint(&folded)) return false;
  *value = (folded & 1) ? static_cast<int64_t>(~(folded >> 1)) : static_cast<int64_t>(folded >> 1);
  return true;
}

bool GobReader::Bytes(std::string_view* bytes) {
  uint64_t length = 0;
  if (!Uint(&length) || length > Remaining()) return false;
  *bytes = data_.substr(pos_, length);
  pos_ += length;
  return true;
}

bool GobReader::Skip(size_t count) {
  if (count > Remaining()) return false;
  pos_ += count;
  return true;
}

}  // namespace rilko
