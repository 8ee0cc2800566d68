#pragma once
// The certificate maker's three jobs: generate a whole chain (root CA,
// intermediate CA, server), sign a new intermediate CA with an existing root,
// or sign a new server certificate with an existing intermediate CA; each
// writes its certificate and key files into a directory.
// Thread safety: the functions may run on any thread, but two runs on the same
// directory race for the names of the files they write.
//
// Every check of the arguments (profile, directory, issuer files, passphrase
// file) and of the chain already in the directory (chain_guard.h: nothing
// is left there that no longer verifies) happens before the first file is
// written; each file appears whole or
// not at all, and a file it replaces is kept beside it (file_writer.h). A
// failure returns the message to print; files written before it stay.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tool/ketlin/options.h"
#include "tool/ketlin/status.h"

namespace ketlin {

// The largest issuer certificate or key file read; larger files, and files
// that are not regular files, are refused ("read <path> failed: ...").
inline constexpr size_t kMaxIssuerFile = size_t{1} << 20;

// What the maker takes from the machine; tests replace it.
struct Environment {
  // Serial number and not-before of every certificate of the run (taken when
  // the program starts, so certificates of one run share their serial).
  int64_t startUnix = 0;
  // The interface addresses in the system's order; asked only when a server
  // certificate is made.
  std::function<std::vector<std::string>()> interfaceAddresses;
  // The processor id that seeds the machine key; asked only when
  // server.key.enc is written.
  std::function<std::string()> processorId;
};

// `profile` 1 writes rootCA.crt and rootCA.key; 2 adds intermediateCA.crt,
// intermediateCA.key and intermediateCA.key.enc; 3 adds server.crt,
// server.key and server.key.enc. Profiles 2 and 3 need `passphraseFile`.
Status GenerateCert(int64_t profile, const std::string& dir, const std::string& passphraseFile,
                    const Environment& env);

// Issues a new intermediate CA with the root CA of `certPath` and its plain
// PKCS#1 PEM key at `keyPath`; writes intermediateCA.crt, intermediateCA.key
// and intermediateCA.key.enc.
Status SignInterCert(const std::string& certPath, const std::string& keyPath, const std::string& dir,
                     const std::string& passphraseFile, const Environment& env);

// Issues a new server certificate with the intermediate CA of `certPath` and
// its key at `keyEncodePath` (encrypted with the chain key); writes
// server.crt and server.key.enc, no plain server.key.
Status SignServerCert(const std::string& certPath, const std::string& keyEncodePath,
                      const std::string& dir, const std::string& passphraseFile, const Environment& env);

// Runs the job ChooseMode(options) picks.
Status Run(const Options& options, const Environment& env);

}  // namespace ketlin
