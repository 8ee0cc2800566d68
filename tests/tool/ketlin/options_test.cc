/*
 * Checks that DefineFlags registers flags on a common::FlagSet that fill an Options, and that
 * ChooseMode and NeedsPassphrase derive the run from it. With no flags, profile is 3 and dir is
 * "./". A cert path with a key path signs an intermediate; a cert with only an encoded key signs a
 * server; a key without a cert still generates. It also checks the usage help texts and the mode
 * names.
 */
#include "tool/ketlin/options.h"

#include <gtest/gtest.h>

namespace ketlin {
namespace {

// The flags accept one or two dashes and both "-name value" and "-name=value", as the "profile 2"
// case shows.
TEST(KetlinOptions, ParsesGoStyleFlagsWithDefaults) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int64_t profile;
    std::string dir;
    Mode mode;
    bool needsPassphrase;
  };
  // Of these cases, only profile 1 needs no passphrase, and keyPath wins over keyEncodePath when
  // both are given.
  const Case cases[] = {
      {"defaults", {}, 3, "./", Mode::kGenerateCert, true},
      {"profile 1 needs no passphrase", {"-profile", "1"}, 1, "./", Mode::kGenerateCert, false},
      {"profile 2", {"--profile=2", "-dir=/tmp"}, 2, "/tmp", Mode::kGenerateCert, true},
      {"cert and key", {"-certPath", "c", "-keyPath", "k"}, 3, "./", Mode::kSignInterCert, true},
      {"cert and encoded key", {"-certPath", "c", "-keyEncodePath", "e"}, 3, "./", Mode::kSignServerCert, true},
      {"cert with both keys signs an intermediate",
       {"-certPath", "c", "-keyEncodePath", "e", "-keyPath", "k"}, 3, "./", Mode::kSignInterCert, true},
      {"key without cert generates", {"-keyPath", "k", "-profile", "1"}, 1, "./", Mode::kGenerateCert, false},
      {"encoded key without cert generates", {"-keyEncodePath", "e"}, 3, "./", Mode::kGenerateCert, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh Options and FlagSet, so no value carries over from the case before.
    Options options;
    common::FlagSet flags("ketlin");
    DefineFlags(flags, &options);
    std::string message;
    // TryParse reports an outcome and fills message instead of exiting, so a parse error fails
    // just this case.
    ASSERT_EQ(flags.TryParse(c.args, &message), common::FlagSet::Outcome::kOk) << message;
    EXPECT_EQ(options.profile, c.profile);
    EXPECT_EQ(options.dir, c.dir);
    EXPECT_EQ(ChooseMode(options), c.mode);
    EXPECT_EQ(NeedsPassphrase(options), c.needsPassphrase);
  }
}

TEST(KetlinOptions, UsageCarriesTheHelpTexts) {
  Options options;
  common::FlagSet flags("ketlin");
  DefineFlags(flags, &options);
  const std::string usage = flags.Usage();
  for (const char* text : {"Levels of certificates are generated. Range [1-3].", "Path of key.",
                           "Path of encode key", "Path of certificate.", "Directory to generate the certificate.",
                           "-passphraseFile"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

// These names must equal the words in the program's ">>> name" and "<<< name Ok" progress lines.
TEST(KetlinOptions, ModeNamesMatchTheProgressLines) {
  EXPECT_EQ(ToText(Mode::kGenerateCert), "generateCert");
  EXPECT_EQ(ToText(Mode::kSignInterCert), "signInterCert");
  EXPECT_EQ(ToText(Mode::kSignServerCert), "signServerCert");
}

}  // namespace
}  // namespace ketlin
