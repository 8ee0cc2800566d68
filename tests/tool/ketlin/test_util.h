#pragma once
// Helpers shared by the certificate maker's tests: scratch directories, file
// reading, running a command, and reading certificates back with OpenSSL.

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "tool/ketlin/ossl_ptr.h"

namespace ketlin_test {

// A fresh directory below the system's temp directory, removed with its
// content on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in the directory (hidden ones included).
  std::set<std::string> Names() const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Permission bits of `path`, or -1 when it does not exist.
int ModeOf(const std::string& path);

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};
// Runs `command` through the shell.
CommandResult RunCommand(const std::string& command);

ketlin::X509Ptr LoadCert(const std::string& path);
ketlin::PkeyPtr LoadKey(const std::string& pemText);

// Readable views of certificate fields.
std::string SubjectText(X509* cert);  // "C=CN, ST=..., CN=..." in encoded order
std::string IssuerText(X509* cert);
std::vector<std::string> SanEntries(X509* cert);  // "DNS:localhost", "IP:127.0.0.1"
std::vector<int> ExtKeyUsageNids(X509* cert);     // in encoded order
std::string SubjectKeyId(X509* cert);             // raw bytes, "" when absent
std::string AuthorityKeyId(X509* cert);           // raw bytes, "" when absent
// Whether the extension `nid` is present and marked critical.
bool IsCritical(X509* cert, int nid);
// SHA-1 over the DER SubjectPublicKeyInfo of `key`.
std::string SpkiSha1(EVP_PKEY* key);

}  // namespace ketlin_test
