// The built ketlin program: progress lines, exit status, files written.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "common/crypto.h"
#include "common/processor_id.h"
#include "tool/ketlin/test_util.h"

namespace {

using ketlin_test::RunCommand;
using ketlin_test::ScratchDir;

constexpr char kPassphrase[] = "Zr4!mN8q";

// The program under test: the one just built, or the command in
// CMS_TEST_KETLIN ("wine <path>/ketlin.exe" runs the Windows build on the
// same files, checked by the same openssl commands).
std::string Program() {
  const char* override = std::getenv("CMS_TEST_KETLIN");
  return override != nullptr && *override != '\0' ? override : KETLIN_BINARY;
}

bool UnderWine() { return std::getenv("CMS_TEST_KETLIN") != nullptr; }

// Runs a shell command; the console lines of a Windows program end with CR LF,
// which counts as a line feed here.
ketlin_test::CommandResult RunShell(const std::string& command) {
  ketlin_test::CommandResult r = RunCommand(command);
  if (UnderWine()) {
    std::string out;
    for (size_t i = 0; i < r.output.size(); ++i) {
      if (r.output[i] == '\r' && i + 1 < r.output.size() && r.output[i + 1] == '\n') continue;
      out += r.output[i];
    }
    r.output = out;
  }
  return r;
}

ketlin_test::CommandResult Ketlin(const std::string& args) { return RunShell(Program() + " " + args); }

// Keys are for their owner alone: mode 0600. The Windows build under wine
// gives them an access list for the current user alone, which wine shows as
// a mode without any bit for others (its user is also the file's group).
void ExpectOwnerOnly(const std::string& path) {
  const int mode = ketlin_test::ModeOf(path);
  if (UnderWine()) {
    EXPECT_EQ(mode & 07, 0) << path << " mode " << std::oct << mode;
    EXPECT_EQ(mode & 0600, 0600) << path << " mode " << std::oct << mode;
  } else {
    EXPECT_EQ(mode, 0600) << path;
  }
}

// Certificates are for everyone to read: mode 0644 whatever the umask. On
// Windows they take the folder's usual list, which wine shows as the mode
// its umask gives.
void ExpectPublic(const std::string& path) {
  const int mode = ketlin_test::ModeOf(path);
  if (UnderWine()) {
    EXPECT_EQ(mode & 0444, 0444) << path << " mode " << std::oct << mode;
  } else {
    EXPECT_EQ(mode, 0644) << path;
  }
}

class KetlinProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain_ = new ScratchDir();
    secrets_ = new ScratchDir();
    pass_ = new std::string(secrets_->File("pass"));
    ketlin_test::WriteFile(*pass_, std::string(kPassphrase) + "\n");
    *generated_ = Ketlin("-dir " + chain_->path() + " -passphraseFile " + *pass_);
  }
  static void TearDownTestSuite() {
    delete chain_;
    delete secrets_;
    delete pass_;
  }

  static ScratchDir* chain_;
  static ScratchDir* secrets_;
  static std::string* pass_;
  static ketlin_test::CommandResult* generated_;
};
ScratchDir* KetlinProgramTest::chain_ = nullptr;
ScratchDir* KetlinProgramTest::secrets_ = nullptr;
std::string* KetlinProgramTest::pass_ = nullptr;
ketlin_test::CommandResult* KetlinProgramTest::generated_ = new ketlin_test::CommandResult();

TEST_F(KetlinProgramTest, DefaultProfileWritesAVerifiableChain) {
  EXPECT_EQ(generated_->exitCode, 0);
  EXPECT_EQ(generated_->output, ">>> generateCert\n<<< generateCert Ok\n");
  EXPECT_EQ(chain_->Names(), (std::set<std::string>{"rootCA.crt", "rootCA.key", "intermediateCA.crt",
                                                    "intermediateCA.key", "intermediateCA.key.enc", "server.crt",
                                                    "server.key", "server.key.enc"}));
  auto r = RunCommand("cd " + chain_->path() +
                      " && openssl verify -CAfile rootCA.crt -untrusted intermediateCA.crt server.crt");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "server.crt: OK\n");
}

TEST_F(KetlinProgramTest, ProfileOneWritesExactlyTheRootFiles) {
  ScratchDir out;
  auto r = Ketlin("-profile 1 -dir " + out.path());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, ">>> generateCert\n<<< generateCert Ok\n");
  EXPECT_EQ(out.Names(), (std::set<std::string>{"rootCA.crt", "rootCA.key"}));
  ExpectOwnerOnly(out.File("rootCA.key"));
}

// Run again where a chain exists, under a umask that would make files
// world-writable: the earlier files are kept and said so, the new ones get
// their usual modes.
TEST_F(KetlinProgramTest, SecondRunKeepsTheFirstFilesAndSaysSo) {
  ScratchDir out;
  ASSERT_EQ(Ketlin("-profile 1 -dir " + out.path()).exitCode, 0);
  const std::string firstKey = ketlin_test::ReadFile(out.File("rootCA.key"));
  auto r = RunShell("umask 000 && " + Program() + " -profile 1 -dir " + out.path());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, ">>> generateCert\nkept " + out.File("rootCA.crt") + " as " + out.File("rootCA.crt.1") +
                          "\nkept " + out.File("rootCA.key") + " as " + out.File("rootCA.key.1") +
                          "\n<<< generateCert Ok\n");
  EXPECT_EQ(ketlin_test::ReadFile(out.File("rootCA.key.1")), firstKey);
  ExpectPublic(out.File("rootCA.crt"));
  ExpectOwnerOnly(out.File("rootCA.key"));
}

// A new root where a chain exists would leave its intermediate and server
// certificates unverifiable: refused, naming them, with nothing written.
TEST_F(KetlinProgramTest, ANewRootOverAChainIsRefusedNamingWhatItSigned) {
  ScratchDir out;
  ASSERT_EQ(RunCommand("cp " + chain_->path() + "/* " + out.path()).exitCode, 0);
  const std::set<std::string> before = out.Names();
  auto r = Ketlin("-profile 1 -dir " + out.path());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.output.find("refused: a new root CA in " + out.path()), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(out.File("intermediateCA.crt") + " (signed by the old root CA)"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(out.File("server.crt") + " (signed by that intermediate CA)"), std::string::npos)
      << r.output;
  EXPECT_EQ(out.Names(), before);
}

TEST_F(KetlinProgramTest, RefusalsExitTwoAndWriteNothing) {
  struct Case {
    const char* name;
    std::string args;  // "{out}" stands for the output directory
    std::string expected;
  };
  const std::string missing = secrets_->File("missing");
  const Case cases[] = {
      {"profile 0", "-profile 0 -dir {out} -passphraseFile " + *pass_,
       ">>> generateCert\nparam error, profile should be >0 and <=3\n"},
      {"profile 4", "-profile=4 -dir {out} -passphraseFile " + *pass_,
       ">>> generateCert\nparam error, profile should be >0 and <=3\n"},
      {"no passphrase file", "-dir {out}", ">>> generateCert\nparam error, -passphraseFile is required"},
      {"missing passphrase file", "-dir {out} -passphraseFile " + missing,
       ">>> generateCert\nread passphrase file[" + missing + "] failed"},
      {"issuer certificate is a device", "-certPath /dev/zero -keyPath " + chain_->File("rootCA.key") + " -dir {out} -passphraseFile " + *pass_,
       ">>> signInterCert\nread /dev/zero failed: not a regular file\n"},
      {"missing issuer key", "-certPath " + chain_->File("rootCA.crt") + " -keyPath " + missing + " -dir {out}",
       ">>> signInterCert\ncertPath:[" + chain_->File("rootCA.crt") + "],keyPath:[" + missing + "] not exist.\n"},
      {"unknown option", "-profiles 3 -dir {out}", "flag provided but not defined: -profiles"},
      {"stray argument", "-dir {out} 3", "unexpected argument: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (UnderWine() && c.args.find("/dev/zero") != std::string::npos) {
      std::cout << "[  SKIPPED ] " << c.name << ": a Windows program has no /dev/zero\n";
      continue;
    }
    ScratchDir out;
    std::string args = c.args;
    args.replace(args.find("{out}"), 5, out.path());
    auto r = Ketlin(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
    EXPECT_TRUE(out.Names().empty());
  }
}

TEST_F(KetlinProgramTest, CertWithBothKeyOptionsSignsAnIntermediate) {
  ScratchDir out;
  auto r = Ketlin("-certPath " + chain_->File("rootCA.crt") + " -keyPath " + chain_->File("rootCA.key") +
                  " -keyEncodePath " + chain_->File("intermediateCA.key.enc") + " -dir " + out.path() +
                  " -passphraseFile " + *pass_);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, ">>> signInterCert\n<<< signInterCert Ok\n");
  EXPECT_EQ(out.Names(), (std::set<std::string>{"intermediateCA.crt", "intermediateCA.key",
                                                "intermediateCA.key.enc"}));
  auto v = RunCommand("openssl verify -CAfile " + chain_->File("rootCA.crt") + " " + out.File("intermediateCA.crt"));
  EXPECT_EQ(v.exitCode, 0) << v.output;
}

TEST_F(KetlinProgramTest, EncodedKeySignsAServerWithTheMachineKey) {
  ScratchDir out;
  auto r = Ketlin("-certPath " + chain_->File("intermediateCA.crt") + " -keyEncodePath " +
                  chain_->File("intermediateCA.key.enc") + " -dir " + out.path() + " -passphraseFile " + *pass_);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, ">>> signServerCert\n<<< signServerCert Ok\n");
  EXPECT_EQ(out.Names(), (std::set<std::string>{"server.crt", "server.key.enc"}));
  auto v = RunCommand("openssl verify -CAfile " + chain_->File("rootCA.crt") + " -untrusted " +
                      chain_->File("intermediateCA.crt") + " " + out.File("server.crt"));
  EXPECT_EQ(v.exitCode, 0) << v.output;

  const std::string machineKey = common::Md5(common::GetProcessorId());
  std::string pem, error;
  ASSERT_TRUE(common::AesCbcDecryptPkcs7(machineKey, machineKey, ketlin_test::ReadFile(out.File("server.key.enc")),
                                         &pem, &error))
      << error;
  ketlin::PkeyPtr key = ketlin_test::LoadKey(pem);
  ketlin::X509Ptr cert = ketlin_test::LoadCert(out.File("server.crt"));
  ASSERT_TRUE(key && cert);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

}  // namespace
