#include "tool/ketlin/cert_template.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "common/crypto.h"

namespace ketlin {
namespace {

struct Template {
  const char* commonName;
  bool isCA;
  std::vector<int> keyUsageBits;  // bit numbers of the KeyUsage BIT STRING
  std::vector<int> extKeyUsage;   // NIDs, in this order
  bool serverNames;               // DNS "localhost", local IPv4, 127.0.0.1
};

// KeyUsage bit numbers.
constexpr int kDigitalSignature = 0;
constexpr int kKeyEncipherment = 2;
constexpr int kKeyCertSign = 5;

const Template& TemplateFor(CertKind kind) {
  static const Template kRoot{"Converter Root CA", true, {}, {}, false};
  static const Template kIntermediate{"Converter CA", true, {kDigitalSignature, kKeyCertSign},
                                      {NID_client_auth, NID_server_auth}, false};
  static const Template kServer{"Converter CA", false, {kDigitalSignature, kKeyEncipherment},
                                {NID_server_auth}, true};
  switch (kind) {
    case CertKind::kRootCA:
      return kRoot;
    case CertKind::kIntermediateCA:
      return kIntermediate;
    case CertKind::kServer:
      return kServer;
  }
  return kRoot;
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using BitsPtr = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;
using BasicPtr = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using AkidPtr = std::unique_ptr<AUTHORITY_KEYID, Deleter<AUTHORITY_KEYID, AUTHORITY_KEYID_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;

struct EkuFree {
  void operator()(EXTENDED_KEY_USAGE* p) const { sk_ASN1_OBJECT_pop_free(p, ASN1_OBJECT_free); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};

// SHA-1 over the DER SubjectPublicKeyInfo (not only the key's bit string).
bool SubjectKeyId(EVP_PKEY* key, std::string* id) {
  unsigned char* der = nullptr;
  int size = i2d_PUBKEY(key, &der);
  if (size <= 0) return false;
  *id = common::Sha1(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(size)));
  OPENSSL_free(der);
  return id->size() == 20;
}

// The issuer's subject key identifier, read from its extension list; empty
// when it has none.
std::string IssuerKeyId(X509* issuer) {
  auto* ski = static_cast<ASN1_OCTET_STRING*>(
      X509_get_ext_d2i(issuer, NID_subject_key_identifier, nullptr, nullptr));
  if (ski == nullptr) return {};
  std::string id(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                 static_cast<size_t>(ASN1_STRING_length(ski)));
  ASN1_OCTET_STRING_free(ski);
  return id;
}

NamePtr SubjectName(const Template& t) {
  NamePtr name(X509_NAME_new());
  if (!name) return nullptr;
  struct Entry {
    const char* field;
    const char* value;
  };
  // All values are printable, and are encoded so; C, ST, L, O, CN is the
  // order the converter service's own certificates use.
  const Entry entries[] = {{"C", "CN"}, {"ST", "Ostwyke"}, {"L", "Brimfold"}, {"O", "Quarnelo"},
                           {"CN", t.commonName}};
  for (const Entry& e : entries) {
    if (X509_NAME_add_entry_by_txt(name.get(), e.field, V_ASN1_PRINTABLESTRING,
                                   reinterpret_cast<const unsigned char*>(e.value), -1, -1, 0) != 1) {
      return nullptr;
    }
  }
  return name;
}

bool AddExtensions(X509* cert, const Template& t, const std::string& subjectKeyId,
                   const std::string& authorityKeyId, const std::string& localIPv4) {
  if (!t.keyUsageBits.empty()) {
    BitsPtr bits(ASN1_BIT_STRING_new());
    if (!bits) return false;
    for (int bit : t.keyUsageBits) {
      if (ASN1_BIT_STRING_set_bit(bits.get(), bit, 1) != 1) return false;
    }
    if (X509_add1_ext_i2d(cert, NID_key_usage, bits.get(), 1, X509V3_ADD_DEFAULT) != 1) return false;
  }
  if (!t.extKeyUsage.empty()) {
    std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree> eku(sk_ASN1_OBJECT_new_null());
    if (!eku) return false;
    for (int nid : t.extKeyUsage) {
      ASN1_OBJECT* oid = OBJ_nid2obj(nid);
      if (oid == nullptr || sk_ASN1_OBJECT_push(eku.get(), oid) <= 0) return false;
    }
    if (X509_add1_ext_i2d(cert, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) != 1) return false;
  }
  {
    BasicPtr basic(BASIC_CONSTRAINTS_new());
    if (!basic) return false;
    basic->ca = t.isCA ? 0xFF : 0;  // no path length
    if (X509_add1_ext_i2d(cert, NID_basic_constraints, basic.get(), 1, X509V3_ADD_DEFAULT) != 1) return false;
  }
  {
    OctetPtr ski(ASN1_OCTET_STRING_new());
    if (!ski || ASN1_OCTET_STRING_set(ski.get(), reinterpret_cast<const unsigned char*>(subjectKeyId.data()),
                                      static_cast<int>(subjectKeyId.size())) != 1) {
      return false;
    }
    if (X509_add1_ext_i2d(cert, NID_subject_key_identifier, ski.get(), 0, X509V3_ADD_DEFAULT) != 1) return false;
  }
  if (!authorityKeyId.empty()) {
    AkidPtr akid(AUTHORITY_KEYID_new());
    if (!akid) return false;
    akid->keyid = ASN1_OCTET_STRING_new();
    if (akid->keyid == nullptr ||
        ASN1_OCTET_STRING_set(akid->keyid, reinterpret_cast<const unsigned char*>(authorityKeyId.data()),
                              static_cast<int>(authorityKeyId.size())) != 1) {
      return false;
    }
    if (X509_add1_ext_i2d(cert, NID_authority_key_identifier, akid.get(), 0, X509V3_ADD_DEFAULT) != 1) {
      return false;
    }
  }
  if (t.serverNames) {
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(GENERAL_NAMES_new());
    if (!names) return false;
    GENERAL_NAME* dns = GENERAL_NAME_new();
    ASN1_IA5STRING* host = ASN1_IA5STRING_new();
    if (dns == nullptr || host == nullptr || ASN1_STRING_set(host, "localhost", -1) != 1) {
      GENERAL_NAME_free(dns);
      ASN1_IA5STRING_free(host);
      return false;
    }
    GENERAL_NAME_set0_value(dns, GEN_DNS, host);
    if (sk_GENERAL_NAME_push(names.get(), dns) <= 0) {
      GENERAL_NAME_free(dns);
      return false;
    }
    for (const std::string& ip : {localIPv4, std::string("127.0.0.1")}) {
      GENERAL_NAME* entry = a2i_GENERAL_NAME(nullptr, nullptr, nullptr, GEN_IPADD, ip.c_str(), 0);
      if (entry == nullptr || sk_GENERAL_NAME_push(names.get(), entry) <= 0) {
        GENERAL_NAME_free(entry);
        return false;
      }
    }
    if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) return false;
  }
  return true;
}

}  // namespace

Status CreateCertificate(const CertRequest& request, X509Ptr* out) {
  const Template& t = TemplateFor(request.kind);
  const bool selfSigned = request.issuerCert == nullptr;
  EVP_PKEY* signer = selfSigned ? request.subjectKey : request.issuerKey;
  if (request.subjectKey == nullptr || signer == nullptr) return Status::Error("create certificate failed: no key");

  std::string subjectKeyId;
  if (!SubjectKeyId(request.subjectKey, &subjectKeyId)) {
    return Status::Error(OpensslError("create certificate failed: subject key identifier"));
  }
  const std::string authorityKeyId = selfSigned ? subjectKeyId : IssuerKeyId(request.issuerCert);

  X509Ptr cert(X509_new());
  NamePtr subject = SubjectName(t);
  if (!cert || !subject || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), request.startUnix) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(request.startUnix)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                    static_cast<time_t>(request.startUnix + kValiditySeconds)) == nullptr ||
      X509_set_subject_name(cert.get(), subject.get()) != 1 ||
      X509_set_issuer_name(cert.get(),
                           selfSigned ? subject.get() : X509_get_subject_name(request.issuerCert)) != 1 ||
      X509_set_pubkey(cert.get(), request.subjectKey) != 1) {
    return Status::Error(OpensslError("create certificate failed"));
  }
  if (!AddExtensions(cert.get(), t, subjectKeyId, authorityKeyId, request.localIPv4)) {
    return Status::Error(OpensslError("create certificate failed: extensions"));
  }
  if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) {
    return Status::Error(OpensslError("create certificate failed: sign"));
  }
  *out = std::move(cert);
  return Status::Ok();
}

}  // namespace ketlin
