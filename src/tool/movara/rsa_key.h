#pragma once
// The RSA private key that protects the device passwords of an installation:
// parsed from the first PEM block of a text (PKCS#1 "RSA PRIVATE KEY"), used
// for PKCS#1 v1.5 decryption.
// Thread safety: Decrypt may be called from several threads at once.

#include <memory>
#include <string>
#include <string_view>

#include "tool/movara/status.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace movara {

class RsaPrivateKey {
 public:
  // Parses the first PEM block of `pem` as a PKCS#1 RSA private key. No PEM
  // block: kDecodeFailed "decode failed". Failures are returned, not logged.
  [[nodiscard]] static Status Parse(std::string_view pem, RsaPrivateKey* key);

  // PKCS#1 v1.5 decryption of `cipher`, which must be exactly one key-sized
  // block. Any failure gives "crypto/rsa: decryption error" (not logged).
  [[nodiscard]] Status Decrypt(std::string_view cipher, std::string* plain) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace movara
