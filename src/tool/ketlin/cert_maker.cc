#include "tool/ketlin/cert_maker.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/local_address.h"
#include "common/small_file.h"
#include "tool/ketlin/cert_template.h"
#include "tool/ketlin/chain_guard.h"
#include "tool/ketlin/file_writer.h"
#include "tool/ketlin/passphrase.h"
#include "tool/ketlin/pem_codec.h"

namespace ketlin {
namespace {

bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool IsPlainFile(const std::string& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

// An issuer's certificate or key file: a PEM file of a few KB. Anything but a
// regular file of at most kMaxIssuerFile bytes is refused unread, so that a
// device, a pipe or a huge file cannot exhaust memory or hold the program.
Status ReadIssuerFile(const std::string& path, std::string* text) {
  std::string error;
  if (!common::ReadSmallRegularFile(path, kMaxIssuerFile, text, &error)) {
    return Status::Error(fmt::format("read {} failed: {}", path, error));
  }
  return Status::Ok();
}

// Encrypts `pem` with AES-128-CBC, PKCS#7 padding, the key serving as IV.
Status EncryptKeyPem(const std::string& key, const std::string& pem, std::string* cipher) {
  if (pem.empty()) return Status::Error("encode to memory failed");
  std::string error;
  if (!common::AesCbcEncryptPkcs7(key, key, pem, cipher, &error)) {
    return Status::Error("encrypt key failed: " + error);
  }
  return Status::Ok();
}

// A new key and its certificate, issued by `issuer` (nullptr: self-signed).
struct Made {
  PkeyPtr key;
  X509Ptr cert;
  std::string keyPem;
  std::string certPem;
};

Status Make(CertKind kind, const Environment& env, const Issuer* issuer, Made* made) {
  Status s = GenerateRsaKey(&made->key);
  if (!s.ok()) return s;
  CertRequest request;
  request.kind = kind;
  request.startUnix = env.startUnix;
  request.subjectKey = made->key.get();
  if (issuer != nullptr) {
    request.issuerCert = issuer->cert.get();
    request.issuerKey = issuer->key.get();
  }
  if (kind == CertKind::kServer) {
    request.localIPv4 = common::PickLocalIPv4(env.interfaceAddresses ? env.interfaceAddresses()
                                                                      : std::vector<std::string>{});
  }
  s = CreateCertificate(request, &made->cert);
  if (!s.ok()) return s;
  s = EncodeCertificatePem(made->cert.get(), &made->certPem);
  if (!s.ok()) return s;
  return EncodeRsaPrivateKeyPem(made->key.get(), &made->keyPem);
}

Status WriteRoot(const std::string& dir, const Made& root) {
  Status s = WriteFileAtomically(dir, "rootCA.crt", root.certPem, FileKind::kPublic);
  if (!s.ok()) return s;
  return WriteFileAtomically(dir, "rootCA.key", root.keyPem, FileKind::kPrivate);
}

Status WriteIntermediate(const std::string& dir, const Made& inter, const std::string& chainKey) {
  std::string cipher;
  Status s = EncryptKeyPem(chainKey, inter.keyPem, &cipher);
  if (!s.ok()) return s;
  s = WriteFileAtomically(dir, "intermediateCA.crt", inter.certPem, FileKind::kPublic);
  if (!s.ok()) return s;
  s = WriteFileAtomically(dir, "intermediateCA.key", inter.keyPem, FileKind::kPrivate);
  if (!s.ok()) return s;
  return WriteFileAtomically(dir, "intermediateCA.key.enc", cipher, FileKind::kPrivate);
}

Status WriteServer(const std::string& dir, const Made& server, const Environment& env, bool plainKey) {
  std::string cipher;
  Status s = EncryptKeyPem(MachineKey(env.processorId ? env.processorId() : std::string()), server.keyPem,
                           &cipher);
  if (!s.ok()) return s;
  s = WriteFileAtomically(dir, "server.crt", server.certPem, FileKind::kPublic);
  if (!s.ok()) return s;
  if (plainKey) {
    s = WriteFileAtomically(dir, "server.key", server.keyPem, FileKind::kPrivate);
    if (!s.ok()) return s;
  }
  return WriteFileAtomically(dir, "server.key.enc", cipher, FileKind::kPrivate);
}

// The issuer of a signing job; its key file is plain PEM or, with `chainKey`
// set, encrypted with it.
Status LoadIssuer(const std::string& certPath, const std::string& keyPath, const std::string* chainKey,
                  Issuer* issuer) {
  std::string certText, keyText;
  Status s = ReadIssuerFile(certPath, &certText);
  if (!s.ok()) return s;
  s = ReadIssuerFile(keyPath, &keyText);
  if (!s.ok()) return s;
  if (chainKey != nullptr) {
    std::string plain, error;
    if (!common::AesCbcDecryptPkcs7(*chainKey, *chainKey, keyText, &plain, &error)) {
      return Status::Error(fmt::format("decrypt key[{}] failed: {}", keyPath, error));
    }
    keyText = std::move(plain);
  }
  s = parseCert(certText, keyText, issuer);
  if (!s.ok()) return s;
  // A key that does not belong to the certificate would sign certificates
  // nobody can verify.
  if (X509_check_private_key(issuer->cert.get(), issuer->key.get()) != 1) {
    ERR_clear_error();
    return Status::Error(fmt::format("key[{}] does not match certificate[{}]", keyPath, certPath));
  }
  return Status::Ok();
}

// The chain check of a job: a refusal, or the notes said before writing.
Status KeepChain(const std::string& dir, const ChainWrites& writes) {
  std::vector<std::string> notes;
  Status s = CheckChainKept(dir, writes, &notes);
  if (!s.ok()) return s;
  for (const std::string& note : notes) std::fprintf(stderr, "%s\n", note.c_str());
  return Status::Ok();
}

}  // namespace

Status GenerateCert(int64_t profile, const std::string& dir, const std::string& passphraseFile,
                    const Environment& env) {
  if (profile < 1 || profile > 3) return Status::Error("param error, profile should be >0 and <=3");
  if (!IsDirectory(dir)) return Status::Error(fmt::format("param error, invalid directory[{}].", dir));
  std::string passphrase;
  if (profile > 1) {
    Status s = ReadPassphraseFile(passphraseFile, &passphrase);
    if (!s.ok()) return s;
  }
  Status s = KeepChain(dir, ChainWrites{true, profile >= 2, profile == 3, nullptr});
  if (!s.ok()) return s;

  // Keys are made only for the certificates that are written.
  Made root;
  s = Make(CertKind::kRootCA, env, nullptr, &root);
  if (!s.ok()) return s;
  s = WriteRoot(dir, root);
  if (!s.ok() || profile == 1) return s;

  Issuer rootIssuer{std::move(root.cert), std::move(root.key)};
  Made inter;
  s = Make(CertKind::kIntermediateCA, env, &rootIssuer, &inter);
  if (!s.ok()) return s;
  s = WriteIntermediate(dir, inter, ChainKey(passphrase));
  if (!s.ok() || profile == 2) return s;

  Issuer interIssuer{std::move(inter.cert), std::move(inter.key)};
  Made server;
  s = Make(CertKind::kServer, env, &interIssuer, &server);
  if (!s.ok()) return s;
  return WriteServer(dir, server, env, /*plainKey=*/true);
}

Status SignInterCert(const std::string& certPath, const std::string& keyPath, const std::string& dir,
                     const std::string& passphraseFile, const Environment& env) {
  if (!IsDirectory(dir)) return Status::Error(fmt::format("invalid destination[{}]", dir));
  if (!IsPlainFile(certPath) || !IsPlainFile(keyPath)) {
    return Status::Error(fmt::format("certPath:[{}],keyPath:[{}] not exist.", certPath, keyPath));
  }
  std::string passphrase;
  Status s = ReadPassphraseFile(passphraseFile, &passphrase);
  if (!s.ok()) return s;
  Issuer root;
  s = LoadIssuer(certPath, keyPath, nullptr, &root);
  if (!s.ok()) return s;
  s = KeepChain(dir, ChainWrites{false, true, false, root.cert.get()});
  if (!s.ok()) return s;
  Made inter;
  s = Make(CertKind::kIntermediateCA, env, &root, &inter);
  if (!s.ok()) return s;
  return WriteIntermediate(dir, inter, ChainKey(passphrase));
}

Status SignServerCert(const std::string& certPath, const std::string& keyEncodePath,
                      const std::string& dir, const std::string& passphraseFile, const Environment& env) {
  if (!IsDirectory(dir)) return Status::Error(fmt::format("invalid destination[{}]", dir));
  if (!IsPlainFile(certPath) || !IsPlainFile(keyEncodePath)) {
    return Status::Error(
        fmt::format("certPath:[{}],keyEncodePath:[{}] not exist.", certPath, keyEncodePath));
  }
  std::string passphrase;
  Status s = ReadPassphraseFile(passphraseFile, &passphrase);
  if (!s.ok()) return s;
  const std::string chainKey = ChainKey(passphrase);
  Issuer inter;
  s = LoadIssuer(certPath, keyEncodePath, &chainKey, &inter);
  if (!s.ok()) return s;
  s = KeepChain(dir, ChainWrites{false, false, true, inter.cert.get()});
  if (!s.ok()) return s;
  Made server;
  s = Make(CertKind::kServer, env, &inter, &server);
  if (!s.ok()) return s;
  return WriteServer(dir, server, env, /*plainKey=*/false);
}

Status Run(const Options& options, const Environment& env) {
  switch (ChooseMode(options)) {
    case Mode::kSignInterCert:
      return SignInterCert(options.certPath, options.keyPath, options.dir, options.passphraseFile, env);
    case Mode::kSignServerCert:
      return SignServerCert(options.certPath, options.keyEncodePath, options.dir, options.passphraseFile,
                            env);
    case Mode::kGenerateCert:
      break;
  }
  return GenerateCert(options.profile, options.dir, options.passphraseFile, env);
}

}  // namespace ketlin
