#pragma once
// The certificate passphrase, shared with the converter service, and the
// chain key derived from it. The passphrase lives in a file of the user's,
// never in the program.
// Thread safety: pure functions apart from reading the file.

#include <cstddef>
#include <string>

#include "tool/ketlin/status.h"

namespace ketlin {

// A passphrase line longer than this is refused.
inline constexpr size_t kMaxPassphraseLine = 4096;

// Reads the first line of `path` (without "\n" or "\r\n") into `passphrase`.
// Fails when no path is given, the file cannot be read, or the line is empty
// or longer than kMaxPassphraseLine. The passphrase itself never appears in a
// message.
Status ReadPassphraseFile(const std::string& path, std::string* passphrase);

// The AES-128 key that encrypts the intermediate CA's key: MD5 of the
// passphrase (16 raw bytes).
[[nodiscard]] std::string ChainKey(const std::string& passphrase);

// The AES-128 key that encrypts the server key: MD5 of the processor id.
[[nodiscard]] std::string MachineKey(const std::string& processorId);

}  // namespace ketlin
