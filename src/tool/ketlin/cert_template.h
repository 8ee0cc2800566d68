#pragma once
// The three fixed certificate templates of a converter installation's TLS
// chain (root CA, intermediate CA, server) and the making of a signed X.509
// v3 certificate from one of them.
// Thread safety: functions may run on any thread; each object belongs to one.

#include <cstdint>
#include <string>

#include "tool/ketlin/ossl_ptr.h"
#include "tool/ketlin/status.h"

namespace ketlin {

// Values are stable; never renumber.
enum class CertKind : int { kRootCA = 0, kIntermediateCA = 1, kServer = 2 };

// Validity of every certificate: 7300 days.
inline constexpr int64_t kValiditySeconds = 630720000;

struct CertRequest {
  CertKind kind = CertKind::kRootCA;
  int64_t startUnix = 0;      // serial number and not-before; not-after adds kValiditySeconds
  std::string localIPv4;      // kServer only: the first IP address (127.0.0.1 follows)
  EVP_PKEY* subjectKey = nullptr;  // the new certificate's key
  X509* issuerCert = nullptr;      // nullptr: self-signed with subjectKey
  EVP_PKEY* issuerKey = nullptr;   // signs; ignored when issuerCert is nullptr
};

// Builds the certificate of `request`: subject C/ST/L/O/CN of the template,
// issuer name from the issuer's subject, subject key identifier = SHA-1 of the
// DER SubjectPublicKeyInfo, authority key identifier = the issuer's subject
// key identifier (the root's own), basic constraints (critical), key usage
// (critical), extended key usage and names as the template says, signed with
// SHA-256 and RSA.
// REQUIRES: the pointers of `request` outlive the call.
Status CreateCertificate(const CertRequest& request, X509Ptr* cert);

}  // namespace ketlin
