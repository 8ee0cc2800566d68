#pragma once
// The command line of the certificate maker and the choice of what it does.
// Thread safety: plain values and pure functions.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/flags.h"

namespace ketlin {

struct Options {
  int64_t profile = 3;          // levels of certificates generated, 1 to 3
  std::string keyPath;          // plain PEM key of the issuing root CA
  std::string keyEncodePath;    // encrypted key of the issuing intermediate CA
  std::string certPath;         // certificate of the issuing CA
  std::string dir = "./";       // where the files are written
  std::string passphraseFile;   // first line: the passphrase of the chain key
};

// Values are stable; never renumber.
enum class Mode : int { kGenerateCert = 0, kSignInterCert = 1, kSignServerCert = 2 };

// keyPath and certPath both set: kSignInterCert; otherwise keyEncodePath and
// certPath both set: kSignServerCert; otherwise kGenerateCert.
[[nodiscard]] Mode ChooseMode(const Options& options);

// "generateCert", "signInterCert" or "signServerCert" (the progress lines'
// names).
[[nodiscard]] std::string_view ToText(Mode mode);

// Whether the chosen work encrypts or decrypts the intermediate CA's key, so
// that the passphrase file is needed.
[[nodiscard]] bool NeedsPassphrase(const Options& options);

// Defines every option on `flags`, with `options` as the targets (which must
// outlive the parse).
void DefineFlags(common::FlagSet& flags, Options* options);

}  // namespace ketlin
