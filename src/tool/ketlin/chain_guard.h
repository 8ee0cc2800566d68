#pragma once
// Keeps a directory's chain verifying. A job that replaces a CA certificate
// in a directory would leave the certificates that CA signed there (under
// their usual names) no longer verifying, and a signing job that writes a
// certificate beside a CA certificate other than its issuer would leave the
// directory's chain broken. Before anything is written, the guard looks at
// the chain already in the directory: what the job issues anew anyway is
// said ("the old root CA signed <dir>/intermediateCA.crt: it is issued anew
// under the new root CA"), and what it would leave broken makes the job
// refuse, naming each such certificate and the way out.
//
// Only the usual names are looked at (rootCA.crt, intermediateCA.crt,
// server.crt); a certificate file that does not parse is not a chain member.
//
// Thread safety: functions may run on any thread.

#include <string>
#include <vector>

#include <openssl/x509.h>

#include "tool/ketlin/status.h"

namespace ketlin {

// What one job writes into the directory.
struct ChainWrites {
  bool root = false;
  bool intermediate = false;
  bool server = false;
  // A signing job's issuer (the root for a new intermediate CA, the
  // intermediate CA for a new server certificate); nullptr when generating.
  X509* issuer = nullptr;
};

// Refuses (with the message to print) when the job would leave a
// certificate in `dir` that no longer verifies; otherwise appends to
// `notes` one line for each certificate the job issues anew because the CA
// that signed it is replaced.
Status CheckChainKept(const std::string& dir, const ChainWrites& writes, std::vector<std::string>* notes);

}  // namespace ketlin
