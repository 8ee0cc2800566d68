#pragma once
// RSA keys and certificates in and out of PEM: key generation, PKCS#1
// "RSA PRIVATE KEY" and "CERTIFICATE" encoding, and parsing an issuer's
// certificate and key back (parseCert).
// Thread safety: functions may run on any thread; each object belongs to one.

#include <string>

#include "tool/ketlin/ossl_ptr.h"
#include "tool/ketlin/status.h"

namespace ketlin {

// A new RSA key: 2048 bits, two primes, public exponent 65537.
Status GenerateRsaKey(PkeyPtr* key);

// The PEM text of `key` as PKCS#1 ("RSA PRIVATE KEY"). Fails with "encode to
// memory failed" when nothing comes out.
Status EncodeRsaPrivateKeyPem(EVP_PKEY* key, std::string* pem);

// The PEM text of `cert` ("CERTIFICATE").
Status EncodeCertificatePem(X509* cert, std::string* pem);

// An issuing CA: its certificate and its private key.
struct Issuer {
  X509Ptr cert;
  PkeyPtr key;
};

// Parses `certText` (first PEM block must be "CERTIFICATE", else "parse
// certificate failed") and `keyText` (must hold a PEM block, else "parse key
// failed"; of type "RSA PRIVATE KEY", else "parse key failed, type[<found>]
// not matched with RSA PRIVATE KEY"), then the certificate's DER and the
// key's PKCS#1 DER, whose failures carry OpenSSL's text.
Status parseCert(const std::string& certText, const std::string& keyText, Issuer* issuer);

}  // namespace ketlin
