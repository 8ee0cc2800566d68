/*
 * Implements the shared test helpers. ScratchDir makes a unique directory with mkdtemp and removes
 * it recursively on destruction. The file and command helpers read, write, stat and run shell
 * commands. The OpenSSL helpers parse PEM certificates and keys and turn certificate fields into
 * strings or raw bytes that tests compare. Each extension is decoded with X509_get_ext_d2i and
 * freed with its matching free call before the helper returns.
 */
#include "tool/ketlin/test_util.h"

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ketlin_test {

// mkdtemp replaces the XXXXXX in place, so it gets pattern's writable buffer, and pattern holds
// the final name afterwards.
ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ketlin_test_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// The error_code overload is used so that a failed removal does not throw from the destructor.
ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Only file names are stored, without the directory; a std::set makes comparisons independent of
// listing order.
std::set<std::string> ScratchDir::Names() const {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Binary mode keeps bytes such as CR unchanged; a file that cannot be opened yields an empty
// string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// trunc replaces any earlier content.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type; for example,
// a regular file 0100600 gives 0600.
int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// 2>&1 merges stderr into output. pclose returns a wait status, so a command killed by a signal
// gives -1. If popen fails, the result keeps exitCode -1 and empty output.
CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = ::pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The PEM text is parsed from memory; a parse failure yields an empty pointer, which callers
// check.
ketlin::X509Ptr LoadCert(const std::string& path) {
  std::string text = ReadFile(path);
  ketlin::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return ketlin::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

ketlin::PkeyPtr LoadKey(const std::string& pemText) {
  ketlin::BioPtr bio(BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())));
  return ketlin::PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

namespace {

// Entries are joined in encoded order with ", " under their short names. Values are appended as
// raw bytes without escaping, so two entries C and CN give "C=..., CN=...".
std::string NameText(X509_NAME* name) {
  std::string text;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    if (!text.empty()) text += ", ";
    text += OBJ_nid2sn(nid);
    text += "=";
    text.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                static_cast<size_t>(ASN1_STRING_length(value)));
  }
  return text;
}

// A null input gives "", which is how absent extensions show up as empty.
std::string OctetText(const ASN1_OCTET_STRING* octets) {
  if (octets == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(octets)),
                     static_cast<size_t>(ASN1_STRING_length(octets)));
}

}  // namespace

std::string SubjectText(X509* cert) { return NameText(X509_get_subject_name(cert)); }
std::string IssuerText(X509* cert) { return NameText(X509_get_issuer_name(cert)); }

std::vector<std::string> SanEntries(X509* cert) {
  std::vector<std::string> entries;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return entries;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      entries.push_back("DNS:" + OctetText(name->d.dNSName));
    } else if (name->type == GEN_IPADD) {
      const std::string raw = OctetText(name->d.iPAddress);
      std::string text = "IP:";
      for (size_t b = 0; b < raw.size(); ++b) {
        if (b > 0) text += ".";
        text += std::to_string(static_cast<unsigned char>(raw[b]));
      }
      entries.push_back(text);
    } else {
      entries.push_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  return entries;
}

// The extension decodes to a stack of ASN1_OBJECT, so it is freed with pop_free, which also frees
// each object.
std::vector<int> ExtKeyUsageNids(X509* cert) {
  std::vector<int> nids;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  if (eku == nullptr) return nids;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) nids.push_back(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)));
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  return nids;
}

// When the extension is absent, OctetText gives "".
std::string SubjectKeyId(X509* cert) {
  auto* ski = static_cast<ASN1_OCTET_STRING*>(X509_get_ext_d2i(cert, NID_subject_key_identifier, nullptr, nullptr));
  std::string id = OctetText(ski);
  ASN1_OCTET_STRING_free(ski);
  return id;
}

// An AUTHORITY_KEYID may lack keyid even when the extension is present; the result is then "".
std::string AuthorityKeyId(X509* cert) {
  auto* akid = static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(cert, NID_authority_key_identifier, nullptr, nullptr));
  if (akid == nullptr) return {};
  std::string id = OctetText(akid->keyid);
  AUTHORITY_KEYID_free(akid);
  return id;
}

// Only the first occurrence of nid is looked at, since the search starts from -1.
bool IsCritical(X509* cert, int nid) {
  int index = X509_get_ext_by_NID(cert, nid, -1);
  if (index < 0) return false;
  return X509_EXTENSION_get_critical(X509_get_ext(cert, index)) == 1;
}

// Because der starts as nullptr, i2d_PUBKEY allocates the buffer, which is freed after hashing.
// The 20 raw digest bytes are returned, matching the raw form of SubjectKeyId.
std::string SpkiSha1(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int size = i2d_PUBKEY(key, &der);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der, static_cast<size_t>(size), digest);
  OPENSSL_free(der);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace ketlin_test
