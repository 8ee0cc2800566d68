/*
 * Loads the three usual certificate files of a directory and works out which links already verify:
 * the intermediate under the root, and the server under the intermediate. It then applies the
 * job's writes in a fixed order. First, a signing job's issuer must carry the same key as the CA
 * file beside it. Next, any chain member left signed by a replaced CA makes the job refuse. Only
 * after both checks pass are notes added for members the job issues anew anyway. The helpers clear
 * OpenSSL's error queue after each check, so a missing or unparsable file becomes a plain false or
 * nullptr rather than an error left pending.
 */
#include "tool/ketlin/chain_guard.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include "common/small_file.h"
#include "tool/ketlin/cert_maker.h"
#include "tool/ketlin/ossl_ptr.h"

namespace ketlin {
namespace {

// The certificate `name` of `dir`, when it is a readable PEM certificate.
X509Ptr LoadCertIn(const std::string& path) {
  // Reads at most kMaxIssuerFile bytes; a missing, oversized or unreadable file yields nullptr,
  // which every later check treats as no chain member.
  std::string text;
  std::string error;
  if (!common::ReadSmallRegularFile(path, kMaxIssuerFile, &text, &error)) return nullptr;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  // Only the first certificate in the text is parsed; anything after it is ignored.
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return cert;
}

// True when `issuer`'s key signed `cert`.
bool SignedBy(X509* cert, X509* issuer) {
  // A missing certificate on either side means the link does not exist, so it is neither reported
  // nor refused.
  if (cert == nullptr || issuer == nullptr) return false;
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  // X509_verify returns 1 only for a good signature; 0 and negative error results both count as
  // not signed.
  const bool ok = key != nullptr && X509_verify(cert, key) == 1;
  ERR_clear_error();
  return ok;
}

// True when both certificates carry the same public key (the same CA).
bool SameKey(X509* a, X509* b) {
  EVP_PKEY* ka = X509_get0_pubkey(a);
  EVP_PKEY* kb = X509_get0_pubkey(b);
  // Keys are compared, not names, so a CA reissued under the same name with a new key counts as a
  // different CA.
  const bool same = ka != nullptr && kb != nullptr && EVP_PKEY_eq(ka, kb) == 1;
  ERR_clear_error();
  return same;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  // The separator goes before every part but the first: {"a", "b", "c"} gives "a, b, c".
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

Status CheckChainKept(const std::string& dir, const ChainWrites& writes, std::vector<std::string>* notes) {
  const std::string rootPath = dir + "/rootCA.crt";
  const std::string interPath = dir + "/intermediateCA.crt";
  const std::string serverPath = dir + "/server.crt";
  X509Ptr root = LoadCertIn(rootPath);
  X509Ptr inter = LoadCertIn(interPath);
  X509Ptr server = LoadCertIn(serverPath);
  // Both links are judged from the files as they stand before any write; each is false when either
  // of its files is missing or does not parse.
  const bool interUnderRoot = SignedBy(inter.get(), root.get());
  const bool serverUnderInter = SignedBy(server.get(), inter.get());
  const char* const wayOut =
      "Run -profile 3 to issue the whole chain anew (each file it replaces is kept as <name>.1), "
      "or give another -dir.";

  // A signing job writes one certificate; the CA certificate beside it in
  // the directory must be its issuer.
  if (writes.issuer != nullptr && writes.intermediate && root && !SameKey(root.get(), writes.issuer)) {
    return Status::Error(fmt::format(
        "refused: {} is not the root CA that signs the new intermediate CA, so the chain in {} would not "
        "verify. Give another -dir, or the root CA of that directory with -certPath and -keyPath.",
        rootPath, dir));
  }
  // A new server certificate's issuer must match intermediateCA.crt when that file parses; with no
  // such file the check is skipped.
  if (writes.issuer != nullptr && writes.server && inter && !SameKey(inter.get(), writes.issuer)) {
    return Status::Error(fmt::format(
        "refused: {} is not the intermediate CA that signs the new server certificate, so the chain in {} "
        "would not verify. Give another -dir, or the intermediate CA of that directory with -certPath and "
        "-keyEncodePath.",
        interPath, dir));
  }

  std::vector<std::string> broken;
  // Replacing only the root leaves the intermediate it signed unverifiable, and the server under
  // that intermediate is listed too unless this job rewrites it. Example: writes.root alone over a
  // full verifying chain lists both interPath and serverPath.
  if (writes.root && !writes.intermediate && interUnderRoot) {
    broken.push_back(interPath + " (signed by the old root CA)");
    if (!writes.server && serverUnderInter) broken.push_back(serverPath + " (signed by that intermediate CA)");
  }
  if (writes.intermediate && !writes.server && serverUnderInter) {
    broken.push_back(serverPath + " (signed by the old intermediate CA)");
  }
  if (!broken.empty()) {
    // When the root is written, the broken entries come from the root branch; otherwise only the
    // intermediate branch can have filled `broken`.
    const char* what = writes.root ? "root CA" : "intermediate CA";
    return Status::Error(fmt::format("refused: a new {} in {} would leave certificates there that no longer "
                                     "verify: {}. {}",
                                     what, dir, Join(broken), wayOut));
  }

  // Reached only when nothing is broken: these certificates are replaced in the same job, so they
  // are reported rather than refused.
  if (writes.root && writes.intermediate && interUnderRoot) {
    notes->push_back(fmt::format("the old root CA signed {}: it is issued anew under the new root CA", interPath));
  }
  if (writes.intermediate && writes.server && serverUnderInter) {
    notes->push_back(
        fmt::format("the old intermediate CA signed {}: it is issued anew under the new intermediate CA", serverPath));
  }
  return Status::Ok();
}

}  // namespace ketlin
