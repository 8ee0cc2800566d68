// The certificate maker through its library API, over one chain generated
// once for the whole suite (RSA key generation is the slow part).

#include "tool/ketlin/cert_maker.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>

#include "common/crypto.h"
#include "tool/ketlin/test_util.h"

namespace ketlin {
namespace {

using ketlin_test::ScratchDir;

constexpr int64_t kStart = 1711029909;
constexpr char kPassphrase[] = "Qx7#pL2v";
constexpr char kProcessorId[] = "BFEBFBFF000906EA";

Environment TestEnvironment(std::vector<std::string> addresses) {
  Environment env;
  env.startUnix = kStart;
  env.interfaceAddresses = [addresses] { return addresses; };
  env.processorId = [] { return std::string(kProcessorId); };
  return env;
}

// Basic constraints present, critical, with the given CA flag and no path length.
bool IsCriticalCA(X509* cert, bool isCA) {
  int critical = -1;
  auto* basic = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, &critical, nullptr));
  if (basic == nullptr) return false;
  const bool ok = critical == 1 && (basic->ca != 0) == isCA && basic->pathlen == nullptr;
  BASIC_CONSTRAINTS_free(basic);
  return ok;
}

bool Matches(const std::string& message, const std::string& pattern) {
  if (!pattern.empty() && pattern.back() == '*') return message.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
  return message == pattern;
}

std::string Decrypt(const std::string& key, const std::string& cipher) {
  std::string plain, error;
  EXPECT_TRUE(common::AesCbcDecryptPkcs7(key, key, cipher, &plain, &error)) << error;
  return plain;
}

class CertMakerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain_ = new ScratchDir();
    secrets_ = new ScratchDir();
    passphraseFile_ = new std::string(secrets_->File("passphrase"));
    ketlin_test::WriteFile(*passphraseFile_, std::string(kPassphrase) + "\r\n");
    // Loopback and link-local addresses come first: the first non-loopback
    // IPv4 address must be picked.
    Status s = GenerateCert(3, chain_->path(), *passphraseFile_,
                            TestEnvironment({"127.0.0.1", "::1", "fe80::1", "192.168.7.20", "10.1.1.1"}));
    ASSERT_TRUE(s.ok()) << s.message();
  }
  static void TearDownTestSuite() {
    delete chain_;
    delete secrets_;
    delete passphraseFile_;
  }
  static std::string ChainFile(const std::string& name) { return chain_->File(name); }

  static ScratchDir* chain_;
  static ScratchDir* secrets_;
  static std::string* passphraseFile_;
};
ScratchDir* CertMakerTest::chain_ = nullptr;
ScratchDir* CertMakerTest::secrets_ = nullptr;
std::string* CertMakerTest::passphraseFile_ = nullptr;

TEST_F(CertMakerTest, ChainVerifiesWithOpenssl) {
  auto r = ketlin_test::RunCommand("cd " + chain_->path() +
                                   " && openssl verify -CAfile rootCA.crt -untrusted intermediateCA.crt server.crt");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "server.crt: OK\n");
}

TEST_F(CertMakerTest, WritesEightFilesKeysOwnerOnly) {
  struct Case {
    const char* name;
    int mode;
    const char* pemHeader;  // nullptr: binary
  };
  const int pub = 0644;
  const Case cases[] = {
      {"rootCA.crt", pub, "-----BEGIN CERTIFICATE-----\n"},
      {"rootCA.key", 0600, "-----BEGIN RSA PRIVATE KEY-----\n"},
      {"intermediateCA.crt", pub, "-----BEGIN CERTIFICATE-----\n"},
      {"intermediateCA.key", 0600, "-----BEGIN RSA PRIVATE KEY-----\n"},
      {"intermediateCA.key.enc", 0600, nullptr},
      {"server.crt", pub, "-----BEGIN CERTIFICATE-----\n"},
      {"server.key", 0600, "-----BEGIN RSA PRIVATE KEY-----\n"},
      {"server.key.enc", 0600, nullptr},
  };
  std::set<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expected.insert(c.name);
    EXPECT_EQ(ketlin_test::ModeOf(ChainFile(c.name)), c.mode);
    const std::string content = ketlin_test::ReadFile(ChainFile(c.name));
    if (c.pemHeader != nullptr) {
      EXPECT_EQ(content.rfind(c.pemHeader, 0), 0u);
    } else {
      EXPECT_EQ(content.find("-----BEGIN"), std::string::npos);
      EXPECT_EQ(content.size() % 16, 0u);
    }
  }
  // Nothing else, in particular no temporary file.
  EXPECT_EQ(chain_->Names(), expected);
}

// A second run in the same directory writes a new chain under the usual
// names and keeps every earlier file beside it, content and mode unchanged.
TEST_F(CertMakerTest, RunningAgainKeepsEveryEarlierFile) {
  ScratchDir out;
  const Environment env = TestEnvironment({});
  ASSERT_TRUE(GenerateCert(1, out.path(), "", env).ok());
  const std::string firstKey = ketlin_test::ReadFile(out.File("rootCA.key"));
  const std::string firstCert = ketlin_test::ReadFile(out.File("rootCA.crt"));
  ASSERT_TRUE(GenerateCert(1, out.path(), "", env).ok());
  ASSERT_TRUE(GenerateCert(1, out.path(), "", env).ok());
  EXPECT_EQ(out.Names(), (std::set<std::string>{"rootCA.crt", "rootCA.key", "rootCA.crt.1", "rootCA.key.1",
                                                "rootCA.crt.2", "rootCA.key.2"}));
  EXPECT_EQ(ketlin_test::ReadFile(out.File("rootCA.key.1")), firstKey);
  EXPECT_EQ(ketlin_test::ReadFile(out.File("rootCA.crt.1")), firstCert);
  EXPECT_NE(ketlin_test::ReadFile(out.File("rootCA.key")), firstKey);
  EXPECT_EQ(ketlin_test::ModeOf(out.File("rootCA.key.1")), 0600);
  EXPECT_EQ(ketlin_test::ModeOf(out.File("rootCA.crt.1")), 0644);
}

TEST_F(CertMakerTest, CertificatesFollowTheirTemplates) {
  const std::string dn = "C=CN, ST=Ostwyke, L=Brimfold, O=Quarnelo, CN=";
  struct Case {
    const char* cert;
    const char* key;
    const char* issuerCert;
    std::string subject;
    bool isCA;
    uint32_t keyUsage;  // UINT32_MAX: no key usage extension
    std::vector<int> eku;
    std::vector<std::string> san;
  };
  const Case cases[] = {
      {"rootCA.crt", "rootCA.key", "rootCA.crt", dn + "Converter Root CA", true, UINT32_MAX, {}, {}},
      {"intermediateCA.crt", "intermediateCA.key", "rootCA.crt", dn + "Converter CA", true,
       KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN, {NID_client_auth, NID_server_auth}, {}},
      {"server.crt", "server.key", "intermediateCA.crt", dn + "Converter CA", false,
       KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT, {NID_server_auth},
       {"DNS:localhost", "IP:192.168.7.20", "IP:127.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    X509Ptr cert = ketlin_test::LoadCert(ChainFile(c.cert));
    X509Ptr issuer = ketlin_test::LoadCert(ChainFile(c.issuerCert));
    PkeyPtr key = ketlin_test::LoadKey(ketlin_test::ReadFile(ChainFile(c.key)));
    ASSERT_TRUE(cert && issuer && key);

    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(ketlin_test::SubjectText(cert.get()), c.subject);
    EXPECT_EQ(ketlin_test::IssuerText(cert.get()), ketlin_test::SubjectText(issuer.get()));

    int64_t serial = 0;
    ASSERT_EQ(ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(cert.get())), 1);
    EXPECT_EQ(serial, kStart);  // made in the same second: all serials equal
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), kStart), 0);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), kStart + 630720000), 0);

    EXPECT_TRUE(IsCriticalCA(cert.get(), c.isCA));
    EXPECT_EQ(X509_get_key_usage(cert.get()), c.keyUsage);
    if (c.keyUsage != UINT32_MAX) {
      EXPECT_TRUE(ketlin_test::IsCritical(cert.get(), NID_key_usage));
    }
    EXPECT_EQ(ketlin_test::ExtKeyUsageNids(cert.get()), c.eku);
    EXPECT_EQ(ketlin_test::SanEntries(cert.get()), c.san);

    // Key identifiers: SHA-1 over the whole SubjectPublicKeyInfo; the
    // authority's is the issuer's (the root's own for the root).
    EXPECT_EQ(ketlin_test::SubjectKeyId(cert.get()), ketlin_test::SpkiSha1(key.get()));
    EXPECT_EQ(ketlin_test::AuthorityKeyId(cert.get()), ketlin_test::SubjectKeyId(issuer.get()));

    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
  }
}

TEST_F(CertMakerTest, EncryptedKeysOpenWithChainAndMachineKeys) {
  EXPECT_EQ(Decrypt(common::Md5(kPassphrase), ketlin_test::ReadFile(ChainFile("intermediateCA.key.enc"))),
            ketlin_test::ReadFile(ChainFile("intermediateCA.key")));
  EXPECT_EQ(Decrypt(common::Md5(kProcessorId), ketlin_test::ReadFile(ChainFile("server.key.enc"))),
            ketlin_test::ReadFile(ChainFile("server.key")));
}

TEST_F(CertMakerTest, SignInterCertIssuesANewIntermediateUnderTheRoot) {
  ScratchDir out;
  Status s = SignInterCert(ChainFile("rootCA.crt"), ChainFile("rootCA.key"), out.path(), *passphraseFile_,
                           TestEnvironment({}));
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(out.Names(), (std::set<std::string>{"intermediateCA.crt", "intermediateCA.key",
                                                "intermediateCA.key.enc"}));
  auto r = ketlin_test::RunCommand("openssl verify -CAfile " + ChainFile("rootCA.crt") + " " +
                                   out.File("intermediateCA.crt"));
  EXPECT_EQ(r.exitCode, 0) << r.output;

  X509Ptr cert = ketlin_test::LoadCert(out.File("intermediateCA.crt"));
  X509Ptr root = ketlin_test::LoadCert(ChainFile("rootCA.crt"));
  ASSERT_TRUE(cert && root);
  EXPECT_EQ(ketlin_test::AuthorityKeyId(cert.get()), ketlin_test::SubjectKeyId(root.get()));
  EXPECT_EQ(ketlin_test::ExtKeyUsageNids(cert.get()), (std::vector<int>{NID_client_auth, NID_server_auth}));
  EXPECT_NE(ketlin_test::ReadFile(out.File("intermediateCA.key")),
            ketlin_test::ReadFile(ChainFile("intermediateCA.key")));
  EXPECT_EQ(Decrypt(common::Md5(kPassphrase), ketlin_test::ReadFile(out.File("intermediateCA.key.enc"))),
            ketlin_test::ReadFile(out.File("intermediateCA.key")));
  EXPECT_EQ(ketlin_test::ModeOf(out.File("intermediateCA.key")), 0600);
  EXPECT_EQ(ketlin_test::ModeOf(out.File("intermediateCA.key.enc")), 0600);
}

// Also the machine without a non-loopback IPv4 address: 127.0.0.1 twice.
TEST_F(CertMakerTest, SignServerCertWritesNoPlainKey) {
  ScratchDir out;
  Status s = SignServerCert(ChainFile("intermediateCA.crt"), ChainFile("intermediateCA.key.enc"), out.path(),
                            *passphraseFile_, TestEnvironment({"127.0.0.1", "::1", "fe80::2"}));
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(out.Names(), (std::set<std::string>{"server.crt", "server.key.enc"}));
  auto r = ketlin_test::RunCommand("openssl verify -CAfile " + ChainFile("rootCA.crt") + " -untrusted " +
                                   ChainFile("intermediateCA.crt") + " " + out.File("server.crt"));
  EXPECT_EQ(r.exitCode, 0) << r.output;

  X509Ptr cert = ketlin_test::LoadCert(out.File("server.crt"));
  ASSERT_TRUE(cert);
  EXPECT_EQ(ketlin_test::SanEntries(cert.get()),
            (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:127.0.0.1"}));
  PkeyPtr key = ketlin_test::LoadKey(
      Decrypt(common::Md5(kProcessorId), ketlin_test::ReadFile(out.File("server.key.enc"))));
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(ketlin_test::ModeOf(out.File("server.key.enc")), 0600);
}

// Every refusal happens before anything is generated or written.
TEST_F(CertMakerTest, RefusesBadArgumentsBeforeWriting) {
  ScratchDir work;
  const std::string missing = work.File("missing");
  const std::string emptyPass = work.File("empty_pass");
  ketlin_test::WriteFile(emptyPass, "\nsecond line\n");
  const std::string wrongPass = work.File("wrong_pass");
  ketlin_test::WriteFile(wrongPass, "Other123\n");
  const std::string notACert = work.File("not_a_cert.crt");
  ketlin_test::WriteFile(notACert, ketlin_test::ReadFile(ChainFile("rootCA.key")));
  const std::string noPem = work.File("no_pem.key");
  ketlin_test::WriteFile(noPem, "just text\n");
  const std::string badDer = work.File("bad_der.key");
  ketlin_test::WriteFile(badDer, "-----BEGIN RSA PRIVATE KEY-----\nAAECAw==\n-----END RSA PRIVATE KEY-----\n");
  // The root key re-encoded as PKCS#8.
  const std::string pkcs8 = work.File("pkcs8.key");
  {
    PkeyPtr root = ketlin_test::LoadKey(ketlin_test::ReadFile(ChainFile("rootCA.key")));
    ASSERT_TRUE(root);
    BioPtr bio(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), root.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    ketlin_test::WriteFile(pkcs8, std::string(data, static_cast<size_t>(size)));
  }
  const std::string fifo = work.File("fifo.key");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = work.File("huge.crt");
  ketlin_test::WriteFile(huge, std::string(kMaxIssuerFile + 1, 'A'));
  const std::string rootCrt = ChainFile("rootCA.crt");
  const std::string rootKey = ChainFile("rootCA.key");
  const std::string interCrt = ChainFile("intermediateCA.crt");
  const std::string interEnc = ChainFile("intermediateCA.key.enc");
  const std::string pass = *passphraseFile_;

  struct Case {
    const char* name;
    std::function<Status(const std::string& dir)> run;
    std::string message;  // exact, or prefix when it ends with "*"
    std::string orMessage = {};
  };
  const Environment env = TestEnvironment({});
  const Case cases[] = {
      {"profile 0", [&](auto& d) { return GenerateCert(0, d, pass, env); },
       "param error, profile should be >0 and <=3"},
      {"profile 4", [&](auto& d) { return GenerateCert(4, d, pass, env); },
       "param error, profile should be >0 and <=3"},
      {"generate into a missing dir", [&](auto&) { return GenerateCert(3, missing, pass, env); },
       "param error, invalid directory[" + missing + "]."},
      {"generate into a file", [&](auto&) { return GenerateCert(1, rootCrt, pass, env); },
       "param error, invalid directory[" + rootCrt + "]."},
      {"profile 2 without passphrase file", [&](auto& d) { return GenerateCert(2, d, "", env); },
       "param error, -passphraseFile is required*"},
      {"profile 3 with a missing passphrase file", [&](auto& d) { return GenerateCert(3, d, missing, env); },
       "read passphrase file[" + missing + "] failed*"},
      {"empty first passphrase line", [&](auto& d) { return GenerateCert(3, d, emptyPass, env); },
       "passphrase file[" + emptyPass + "] holds no passphrase*"},
      {"sign inter into a missing dir", [&](auto&) { return SignInterCert(rootCrt, rootKey, missing, pass, env); },
       "invalid destination[" + missing + "]"},
      {"sign inter with a missing key", [&](auto& d) { return SignInterCert(rootCrt, missing, d, pass, env); },
       "certPath:[" + rootCrt + "],keyPath:[" + missing + "] not exist."},
      {"sign inter with a directory as cert",
       [&](auto& d) { return SignInterCert(work.path(), rootKey, d, pass, env); },
       "certPath:[" + work.path() + "],keyPath:[" + rootKey + "] not exist."},
      {"sign inter without passphrase file", [&](auto& d) { return SignInterCert(rootCrt, rootKey, d, "", env); },
       "param error, -passphraseFile is required*"},
      {"device as certificate", [&](auto& d) { return SignInterCert("/dev/zero", rootKey, d, pass, env); },
       "read /dev/zero failed: not a regular file"},
      {"pipe nobody writes as key", [&](auto& d) { return SignInterCert(rootCrt, fifo, d, pass, env); },
       "read " + fifo + " failed: not a regular file"},
      {"certificate over 1 MiB", [&](auto& d) { return SignInterCert(huge, rootKey, d, pass, env); },
       "read " + huge + " failed: larger than 1048576 bytes"},
      {"encrypted key as a device", [&](auto& d) { return SignServerCert(interCrt, "/dev/zero", d, pass, env); },
       "read /dev/zero failed: not a regular file"},
      {"passphrase from an endless device", [&](auto& d) { return GenerateCert(2, d, "/dev/zero", env); },
       "read passphrase file[/dev/zero] failed: first line longer than 4096 bytes"},
      {"PKCS#8 key", [&](auto& d) { return SignInterCert(rootCrt, pkcs8, d, pass, env); },
       "parse key failed, type[PRIVATE KEY] not matched with RSA PRIVATE KEY"},
      {"key file without PEM", [&](auto& d) { return SignInterCert(rootCrt, noPem, d, pass, env); },
       "parse key failed"},
      {"certificate file holding a key", [&](auto& d) { return SignInterCert(notACert, rootKey, d, pass, env); },
       "parse certificate failed"},
      {"RSA PRIVATE KEY block that is no PKCS#1",
       [&](auto& d) { return SignInterCert(rootCrt, badDer, d, pass, env); }, "parse PKCS#1 key failed*"},
      {"key of another certificate",
       [&](auto& d) { return SignInterCert(interCrt, rootKey, d, pass, env); },
       "key[" + rootKey + "] does not match certificate[" + interCrt + "]"},
      {"sign server with a missing key",
       [&](auto& d) { return SignServerCert(interCrt, missing, d, pass, env); },
       "certPath:[" + interCrt + "],keyEncodePath:[" + missing + "] not exist."},
      {"sign server into a missing dir",
       [&](auto&) { return SignServerCert(interCrt, interEnc, missing, pass, env); },
       "invalid destination[" + missing + "]"},
      {"sign server without passphrase file",
       [&](auto& d) { return SignServerCert(interCrt, interEnc, d, "", env); },
       "param error, -passphraseFile is required*"},
      {"sign server with the wrong passphrase",
       [&](auto& d) { return SignServerCert(interCrt, interEnc, d, wrongPass, env); },
       // One wrong key in 256 still yields valid padding; then the key cannot be parsed.
       "decrypt key[" + interEnc + "] failed*", "parse *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir out;
    Status s = c.run(out.path());
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(Matches(s.message(), c.message) || (!c.orMessage.empty() && Matches(s.message(), c.orMessage)))
        << s.message();
    EXPECT_TRUE(out.Names().empty());
  }
}

// A copy of the suite's chain (certificates and keys) in a fresh directory.
void CopyChain(const std::string& from, const ScratchDir& to) {
  for (const char* name : {"rootCA.crt", "rootCA.key", "intermediateCA.crt", "intermediateCA.key",
                           "intermediateCA.key.enc", "server.crt", "server.key", "server.key.enc"}) {
    ketlin_test::WriteFile(to.File(name), ketlin_test::ReadFile(from + "/" + name));
  }
}

bool Verifies(const ScratchDir& dir) {
  auto r = ketlin_test::RunCommand("cd " + dir.path() +
                                   " && openssl verify -CAfile rootCA.crt -untrusted intermediateCA.crt server.crt");
  return r.exitCode == 0;
}

// A job that would replace a CA while certificates it signed stay in the
// directory refuses before anything is written, naming them.
TEST_F(CertMakerTest, ReplacingACaThatSignedWhatStaysIsRefused) {
  const Environment env = TestEnvironment({});
  const std::string pass = *passphraseFile_;
  ScratchDir otherRoot;  // a root of another chain
  ASSERT_TRUE(GenerateCert(1, otherRoot.path(), "", env).ok());
  ScratchDir otherInter;  // an intermediate CA of that other chain
  ASSERT_TRUE(SignInterCert(otherRoot.File("rootCA.crt"), otherRoot.File("rootCA.key"), otherInter.path(), pass,
                            env).ok());
  struct Case {
    const char* name;
    std::function<Status(const ScratchDir& dir)> run;
    std::vector<std::string> parts;  // in the message
  } cases[] = {
      {"a new root alone",
       [&](const ScratchDir& d) { return GenerateCert(1, d.path(), pass, env); },
       {"refused: a new root CA in ", "/intermediateCA.crt (signed by the old root CA)",
        "/server.crt (signed by that intermediate CA)", "Run -profile 3 to issue the whole chain anew"}},
      {"a new root and intermediate",
       [&](const ScratchDir& d) { return GenerateCert(2, d.path(), pass, env); },
       {"refused: a new root CA in ", "/server.crt (signed by the old intermediate CA)"}},
      {"a new intermediate under the same root",
       [&](const ScratchDir& d) {
         return SignInterCert(ChainFile("rootCA.crt"), ChainFile("rootCA.key"), d.path(), pass, env);
       },
       {"refused: a new intermediate CA in ", "/server.crt (signed by the old intermediate CA)"}},
      {"a new intermediate under another root",
       [&](const ScratchDir& d) {
         return SignInterCert(otherRoot.File("rootCA.crt"), otherRoot.File("rootCA.key"), d.path(), pass, env);
       },
       {"/rootCA.crt is not the root CA that signs the new intermediate CA"}},
      {"a server certificate of another intermediate",
       [&](const ScratchDir& d) {
         return SignServerCert(otherInter.File("intermediateCA.crt"), otherInter.File("intermediateCA.key.enc"),
                               d.path(), pass, env);
       },
       {"/intermediateCA.crt is not the intermediate CA that signs the new server certificate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    CopyChain(chain_->path(), dir);
    const std::set<std::string> before = dir.Names();
    Status s = c.run(dir);
    ASSERT_FALSE(s.ok());
    for (const std::string& part : c.parts) EXPECT_NE(s.message().find(part), std::string::npos) << s.message();
    EXPECT_EQ(dir.Names(), before);
    EXPECT_TRUE(Verifies(dir));
  }
}

// A job that issues anew what the replaced CA signed says so, and leaves a
// chain that verifies; so does a new server certificate beside its issuer.
TEST_F(CertMakerTest, WhatTheReplacedCaSignedIsIssuedAnewAndSaid) {
  const Environment env = TestEnvironment({});
  ScratchDir dir;
  CopyChain(chain_->path(), dir);
  ::testing::internal::CaptureStderr();
  Status s = GenerateCert(3, dir.path(), *passphraseFile_, env);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_NE(said.find("the old root CA signed " + dir.File("intermediateCA.crt") +
                      ": it is issued anew under the new root CA"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("the old intermediate CA signed " + dir.File("server.crt") +
                      ": it is issued anew under the new intermediate CA"),
            std::string::npos)
      << said;
  EXPECT_TRUE(Verifies(dir));
  EXPECT_EQ(ketlin_test::ReadFile(dir.File("rootCA.crt.1")), ketlin_test::ReadFile(ChainFile("rootCA.crt")));

  // A new server certificate from the directory's own intermediate CA.
  s = SignServerCert(dir.File("intermediateCA.crt"), dir.File("intermediateCA.key.enc"), dir.path(),
                     *passphraseFile_, env);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(Verifies(dir));
}

}  // namespace
}  // namespace ketlin
