// libFuzzer target: a request stream as the server reads it (headers and
// bodies of every kind), so no input may crash, hang or overrun the decoder.

#include <cstddef>
#include <cstdint>
#include <string>

#include "rpc/byte_source.h"
#include "rpc/gob_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  rilko::StringSource source(bytes);
  rilko::GobDecoder decoder(source);
  std::string error;
  for (int i = 0; i < 64; ++i) {
    rilko::RequestHeader header;
    if (decoder.ReadRequestHeader(&header, &error) != rilko::GobStatus::kOk) break;
    std::string text;
    int64_t number = 0;
    rilko::GobStatus status;
    switch (header.seq % 3) {
      case 0: status = decoder.ReadString(&text, &error); break;
      case 1: status = decoder.ReadInt(&number, &error); break;
      default: status = decoder.Discard(&error); break;
    }
    if (status == rilko::GobStatus::kBroken || status == rilko::GobStatus::kEof) break;
  }
  // The same bytes as a response stream (the client's side).
  rilko::StringSource again(bytes);
  rilko::GobDecoder client(again);
  rilko::ResponseHeader response;
  if (client.ReadResponseHeader(&response, &error) == rilko::GobStatus::kOk) (void)client.Discard(&error);
  return 0;
}
