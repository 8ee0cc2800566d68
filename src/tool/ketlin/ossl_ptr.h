#pragma once
// Owning pointers for the OpenSSL objects the certificate maker handles, and
// the text of the thread's pending OpenSSL errors.
// Thread safety: as the wrapped objects (each owned by one thread).

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace ketlin {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// "<what>: <OpenSSL error queue>" (or just `what` when the queue is empty);
// empties the thread's error queue.
std::string OpensslError(const std::string& what);

}  // namespace ketlin
