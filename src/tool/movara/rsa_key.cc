#include "tool/movara/rsa_key.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace movara {
namespace {

constexpr char kDecryptionError[] = "crypto/rsa: decryption error";

std::string lastOpensslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// True when `der` is a PKCS#1 RSAPrivateKey: SEQUENCE { INTEGER version,
// INTEGER modulus, ... }. A PKCS#8 PrivateKeyInfo has a SEQUENCE (the
// algorithm) after the version instead; OpenSSL's decoder would take either.
bool isPkcs1(const unsigned char* der, size_t length) {
  size_t at = 0;
  auto skipHeader = [&](unsigned char tag, size_t* contentLength) {
    if (at + 2 > length || der[at] != tag) return false;
    size_t n = der[at + 1];
    at += 2;
    if (n & 0x80) {
      size_t bytes = n & 0x7f;
      if (bytes == 0 || bytes > sizeof(size_t) || at + bytes > length) return false;
      n = 0;
      for (size_t i = 0; i < bytes; ++i) n = n << 8 | der[at++];
    }
    *contentLength = n;
    return at + n <= length;
  };
  size_t n = 0;
  if (!skipHeader(0x30, &n)) return false;  // the outer SEQUENCE
  if (!skipHeader(0x02, &n)) return false;  // version
  at += n;
  return at < length && der[at] == 0x02;  // modulus
}

}  // namespace

void RsaPrivateKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Status RsaPrivateKey::Parse(std::string_view pem, RsaPrivateKey* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return Status::Error("x509: out of memory");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // PEM_read_bio takes the first block whatever its label, like the service.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    ERR_clear_error();
    return Status(StatusCode::kDecodeFailed, "decode failed");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der(data, [](unsigned char* p) { OPENSSL_free(p); });

  if (!isPkcs1(der.get(), static_cast<size_t>(length))) {
    return Status::Error("x509: failed to parse private key as PKCS#1 RSA PRIVATE KEY");
  }
  // "type-specific" DER of an RSA key is the PKCS#1 RSAPrivateKey structure.
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA",
                                                        OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  if (ctx == nullptr) return Status::Error(lastOpensslError("x509: no decoder for PKCS#1 keys"));
  const unsigned char* in = der.get();
  size_t inLength = static_cast<size_t>(length);
  int ok = OSSL_DECODER_from_data(ctx, &in, &inLength);
  OSSL_DECODER_CTX_free(ctx);
  if (ok != 1 || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return Status::Error("x509: failed to parse private key as PKCS#1 RSA PRIVATE KEY");
  }
  key->key_.reset(pkey);
  return {};
}

Status RsaPrivateKey::Decrypt(std::string_view cipher, std::string* plain) const {
  if (!key_) return Status::Error(kDecryptionError);
  // Only a whole key-sized block is a ciphertext; OpenSSL would otherwise
  // accept shorter input as if it had leading zeros.
  if (cipher.size() != static_cast<size_t>(EVP_PKEY_get_size(key_.get()))) return Status::Error(kDecryptionError);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    ERR_clear_error();
    return Status::Error(kDecryptionError);
  }
  // Newer OpenSSL releases answer a bad padding with random bytes instead of
  // an error; a wrong password must fail here. Older releases lack the
  // parameter and always fail, so the result is ignored.
  (void)EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
  ERR_clear_error();
  const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
  size_t outLength = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLength, in, cipher.size()) != 1) {
    ERR_clear_error();
    return Status::Error(kDecryptionError);
  }
  std::string out(outLength, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLength, in, cipher.size()) != 1) {
    ERR_clear_error();
    return Status::Error(kDecryptionError);
  }
  out.resize(outLength);
  *plain = std::move(out);
  return {};
}

}  // namespace movara
