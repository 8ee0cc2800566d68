/*
 * Moves RSA keys and certificates between OpenSSL objects and PEM text through memory BIOs. To
 * parse an issuer pair, it first splits each PEM text with PEM_read_bio and checks its block type,
 * then decodes the DER itself. OpensslError turns failures into text by draining the thread's
 * error queue, so each message carries only the errors raised since the last drain or clear.
 */
#include "tool/ketlin/pem_codec.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

namespace ketlin {
namespace {

// BIO_get_mem_data returns the length and points `data` into the BIO's own buffer, so the bytes
// are copied out before the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  if (size <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(size));
}

// The first PEM block of `text`: its type and its decoded bytes. False when
// the text holds none.
bool FirstPemBlock(const std::string& text, std::string* type, std::string* der) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  // PEM_read_bio allocates name, header and data; they are freed below whether or not a block was
  // found.
  const bool found = PEM_read_bio(bio.get(), &name, &header, &data, &size) == 1;
  if (found) {
    *type = name;
    der->assign(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();  // "no start line" is an answer here, not a fault
  return found;
}

}  // namespace

std::string OpensslError(const std::string& what) {
  std::string text;
  unsigned long code;
  // Pops errors oldest first until the queue is empty, so two errors give "what: e1; e2".
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  // With nothing queued, the message is just `what`.
  return text.empty() ? what : what + ": " + text;
}

Status GenerateRsaKey(PkeyPtr* key) {
  // EVP_RSA_gen makes two primes with the exponent 65537.
  PkeyPtr made(EVP_RSA_gen(2048));
  if (!made) return Status::Error(OpensslError("generate RSA key failed"));
  *key = std::move(made);
  return Status::Ok();
}

Status EncodeRsaPrivateKeyPem(EVP_PKEY* key, std::string* pem) {
  // The key is written with no cipher and no password, so the PEM is unencrypted.
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The "traditional" form of an RSA key is PKCS#1.
  if (!bio ||
      PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Status::Error(OpensslError("encode to memory failed"));
  }
  *pem = BioText(bio.get());
  // An empty buffer after a reported success still fails, with no OpenSSL text to add.
  if (pem->empty()) return Status::Error("encode to memory failed");
  return Status::Ok();
}

Status EncodeCertificatePem(X509* cert, std::string* pem) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return Status::Error(OpensslError("encode to memory failed"));
  }
  *pem = BioText(bio.get());
  if (pem->empty()) return Status::Error("encode to memory failed");
  return Status::Ok();
}

Status parseCert(const std::string& certText, const std::string& keyText, Issuer* issuer) {
  std::string certType, certDer;
  // Only the first block is looked at; a file whose certificate is not its first block fails here.
  if (!FirstPemBlock(certText, &certType, &certDer) || certType != "CERTIFICATE") {
    return Status::Error("parse certificate failed");
  }
  std::string keyType, keyDer;
  if (!FirstPemBlock(keyText, &keyType, &keyDer)) return Status::Error("parse key failed");
  // A PKCS#8 "PRIVATE KEY" block fails here, with the found type in the message.
  if (keyType != "RSA PRIVATE KEY") {
    return Status::Error(fmt::format("parse key failed, type[{}] not matched with RSA PRIVATE KEY", keyType));
  }

  const auto* certBytes = reinterpret_cast<const unsigned char*>(certDer.data());
  // d2i_X509 advances certBytes; bytes after the certificate are not checked.
  X509Ptr cert(d2i_X509(nullptr, &certBytes, static_cast<long>(certDer.size())));
  if (!cert) return Status::Error(OpensslError("parse certificate DER failed"));

  // Only the PKCS#1 structure is accepted inside an "RSA PRIVATE KEY" block.
  EVP_PKEY* parsed = nullptr;
  // For RSA the "type-specific" DER structure is the PKCS#1 RSAPrivateKey, and EVP_PKEY_KEYPAIR
  // asks for the private part too.
  OSSL_DECODER_CTX* decoder = OSSL_DECODER_CTX_new_for_pkey(&parsed, "DER", "type-specific", "RSA",
                                                            EVP_PKEY_KEYPAIR, nullptr, nullptr);
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(keyDer.data());
  size_t keyLeft = keyDer.size();
  const bool decoded = decoder != nullptr && OSSL_DECODER_from_data(decoder, &keyBytes, &keyLeft) == 1;
  OSSL_DECODER_CTX_free(decoder);
  // Taken into ownership before the check, so a key left by a failed decode is still freed.
  PkeyPtr key(parsed);
  if (!decoded || !key) return Status::Error(OpensslError("parse PKCS#1 key failed"));

  // `issuer` changes only once both parts parse, so a failure leaves it as it was.
  issuer->cert = std::move(cert);
  issuer->key = std::move(key);
  // Clears anything the parse left queued, so a later OpensslError does not report it.
  ERR_clear_error();
  return Status::Ok();
}

}  // namespace ketlin
