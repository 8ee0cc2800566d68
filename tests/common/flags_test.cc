#include "common/flags.h"

#include <gtest/gtest.h>

namespace common {
namespace {

// A flag set holding each kind of flag, with the values it parsed.
struct Parsed {
  std::string s, proto;
  int64_t profile = 0;
  bool v = false, b = false;
  FlagSet flags{"prog"};
  Parsed() {
    flags.String("s", &s, "x", "some text");
    flags.String("rilko:proto", &proto, "unix", "Protocol to use: unix or tcp");
    flags.Int("profile", &profile, 3, "Levels of certificates are generated. Range [1-3].");
    flags.Bool("v", &v, false, "verbose");
    flags.Bool("b", &b, true, "on by default");
  }
};

TEST(FlagSet, AcceptsEveryFlagSyntax) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string s = "x";
    std::string proto = "unix";
    int64_t profile = 3;
    bool v = false;
    bool b = true;
    std::vector<std::string> rest = {};
  };
  const Case cases[] = {
      {"no arguments", {}},
      {"one dash with equals", {"-s=abc"}, "abc"},
      {"two dashes with equals", {"--s=abc"}, "abc"},
      {"one dash, value follows", {"-s", "abc"}, "abc"},
      {"two dashes, value follows", {"--s", "abc"}, "abc"},
      {"empty value", {"-s="}, ""},
      {"value holding equals", {"-s=a=b"}, "a=b"},
      {"value that looks like a flag", {"-s", "-v"}, "-v"},
      {"colon name with equals", {"-rilko:proto=tcp"}, "x", "tcp"},
      {"colon name, value follows", {"--rilko:proto", "tcp"}, "x", "tcp"},
      {"later flag wins", {"-s=a", "-s=b"}, "b"},
      {"decimal int", {"-profile=2"}, "x", "unix", 2},
      {"negative int as next argument", {"-profile", "-5"}, "x", "unix", -5},
      {"hex int", {"-profile=0x10"}, "x", "unix", 16},
      {"octal int", {"-profile=010"}, "x", "unix", 8},
      {"binary int", {"-profile=0b101"}, "x", "unix", 5},
      {"underscored int", {"-profile=1_000"}, "x", "unix", 1000},
      {"plus sign", {"-profile=+7"}, "x", "unix", 7},
      {"bool alone", {"-v"}, "x", "unix", 3, true},
      {"bool with two dashes", {"--v"}, "x", "unix", 3, true},
      {"bool set false", {"-b=false"}, "x", "unix", 3, false, false},
      {"bool short forms", {"-v=T", "-b=0"}, "x", "unix", 3, true, false},
      {"bool does not take next argument", {"-b", "false"}, "x", "unix", 3, false, true, {"false"}},
      {"stops at first non-flag", {"-v", "file", "-s=abc"}, "x", "unix", 3, true, true,
       {"file", "-s=abc"}},
      {"double dash ends flags", {"-s=a", "--", "-v"}, "a", "unix", 3, false, true, {"-v"}},
      {"lone dash is an argument", {"-", "-v"}, "x", "unix", 3, false, true, {"-", "-v"}},
      {"empty argument is an argument", {"", "-v"}, "x", "unix", 3, false, true, {"", "-v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p;
    std::string message;
    ASSERT_EQ(p.flags.TryParse(c.args, &message), FlagSet::Outcome::kOk) << message;
    EXPECT_EQ(p.s, c.s);
    EXPECT_EQ(p.proto, c.proto);
    EXPECT_EQ(p.profile, c.profile);
    EXPECT_EQ(p.v, c.v);
    EXPECT_EQ(p.b, c.b);
    EXPECT_EQ(p.flags.Args(), c.rest);
    EXPECT_TRUE(p.flags.Parsed());
  }
}

TEST(FlagSet, ReportsMalformedArgumentsWithTheirMessage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {"unknown flag", {"-x"}, "flag provided but not defined: -x"},
      {"unknown flag, two dashes and value", {"--x=1"}, "flag provided but not defined: -x"},
      {"unknown flag after good ones", {"-v", "-nope", "arg"}, "flag provided but not defined: -nope"},
      {"colon name not defined", {"-rilko:prefix=a"}, "flag provided but not defined: -rilko:prefix"},
      {"bad int", {"-profile=abc"}, "invalid value \"abc\" for flag -profile: parse error"},
      {"bad int as next argument", {"-profile", "3x"}, "invalid value \"3x\" for flag -profile: parse error"},
      {"empty int", {"-profile="}, "invalid value \"\" for flag -profile: parse error"},
      {"bad octal digit", {"-profile=08"}, "invalid value \"08\" for flag -profile: parse error"},
      {"misplaced underscore", {"-profile=_1"}, "invalid value \"_1\" for flag -profile: parse error"},
      {"int too large", {"-profile=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -profile: value out of range"},
      {"int too small", {"-profile=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -profile: value out of range"},
      {"quoted value escapes", {"-profile=a\"b\n"}, "invalid value \"a\\\"b\\n\" for flag -profile: parse error"},
      {"bad bool", {"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {"empty bool", {"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {"missing value", {"-s"}, "flag needs an argument: -s"},
      {"missing int value", {"-v", "--profile"}, "flag needs an argument: -profile"},
      {"three dashes", {"---x"}, "bad flag syntax: ---x"},
      {"name starting with equals", {"-=x"}, "bad flag syntax: -=x"},
      {"two dashes and equals", {"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p;
    std::string message;
    EXPECT_EQ(p.flags.TryParse(c.args, &message), FlagSet::Outcome::kError);
    EXPECT_EQ(message, c.message);
  }
}

TEST(FlagSet, ExtremeIntsParse) {
  Parsed p;
  std::string message;
  ASSERT_EQ(p.flags.TryParse({"-profile=-9223372036854775808"}, &message), FlagSet::Outcome::kOk);
  EXPECT_EQ(p.profile, INT64_MIN);
  ASSERT_EQ(p.flags.TryParse({"-profile=0x7fffffffffffffff"}, &message), FlagSet::Outcome::kOk);
  EXPECT_EQ(p.profile, INT64_MAX);
}

TEST(FlagSet, HelpIsRequestedUnlessDefined) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-v", "-help", "-x"}}) {
    SCOPED_TRACE(args.back());
    Parsed p;
    std::string message;
    EXPECT_EQ(p.flags.TryParse(args, &message), FlagSet::Outcome::kHelp);
  }

  // A program that defines -h gets its own flag.
  bool h = false;
  FlagSet own("prog");
  own.Bool("h", &h, false, "host mode");
  std::string message;
  EXPECT_EQ(own.TryParse({"-h"}, &message), FlagSet::Outcome::kOk);
  EXPECT_TRUE(h);
  EXPECT_EQ(own.TryParse({"-help"}, &message), FlagSet::Outcome::kHelp);
}

TEST(FlagSet, DefinitionStoresTheDefault) {
  std::string s = "garbage";
  int64_t i = 99;
  bool b = false;
  FlagSet flags("prog");
  flags.String("s", &s, "./", "dir");
  flags.Int("i", &i, 3, "n");
  flags.Bool("b", &b, true, "flag");
  EXPECT_EQ(s, "./");
  EXPECT_EQ(i, 3);
  EXPECT_TRUE(b);
  EXPECT_FALSE(flags.Parsed());
}

// A flag given its default value still counts as given.
TEST(FlagSet, IsSetTellsGivenFlagsFromDefaults) {
  std::string p;
  bool v = false;
  FlagSet flags("prog");
  flags.String("p", &p, "fernox47", "password");
  flags.Bool("v", &v, false, "verbose");
  std::string message;
  ASSERT_EQ(flags.TryParse({"-p=fernox47", "-v"}, &message), FlagSet::Outcome::kOk);
  EXPECT_TRUE(flags.IsSet("p"));
  EXPECT_TRUE(flags.IsSet("v"));
  ASSERT_EQ(flags.TryParse({}, &message), FlagSet::Outcome::kOk);
  EXPECT_FALSE(flags.IsSet("p"));
  EXPECT_FALSE(flags.IsSet("undefined"));
}

TEST(FlagSet, UsageListsFlagsByNameWithTypesAndDefaults) {
  Parsed p;
  std::string empty;
  int64_t zero = 0;
  bool on = false;
  p.flags.String("keyPath", &empty, "", "Path of key.");
  p.flags.Int("zero", &zero, 0, "no default shown");
  p.flags.Bool("verbose", &on, false, "a long bool name");
  p.flags.String("dir", &empty, "./", "search `directory` for files\nsecond line");
  EXPECT_EQ(p.flags.Usage(),
            "Usage of prog:\n"
            "  -b\ton by default (default true)\n"
            "  -dir directory\n"
            "    \tsearch directory for files\n"
            "    \tsecond line (default \"./\")\n"
            "  -keyPath string\n"
            "    \tPath of key.\n"
            "  -profile int\n"
            "    \tLevels of certificates are generated. Range [1-3]. (default 3)\n"
            "  -rilko:proto string\n"
            "    \tProtocol to use: unix or tcp (default \"unix\")\n"
            "  -s string\n"
            "    \tsome text (default \"x\")\n"
            "  -v\tverbose\n"
            "  -verbose\n"
            "    \ta long bool name\n"
            "  -zero int\n"
            "    \tno default shown\n");
}

TEST(FlagSet, UsageWithoutProgramName) {
  FlagSet flags("");
  EXPECT_EQ(flags.Usage(), "Usage:\n");
}

TEST(FlagSetDeathTest, ParseExitsTwoOnErrorWithMessageAndUsage) {
  EXPECT_EXIT(
      {
        Parsed p;
        p.flags.Parse({"-x"});
      },
      ::testing::ExitedWithCode(2), "flag provided but not defined: -x\nUsage of prog:\n  -b\t");
}

TEST(FlagSetDeathTest, ParseExitsZeroOnHelp) {
  EXPECT_EXIT(
      {
        Parsed p;
        p.flags.Parse({"-help"});
      },
      ::testing::ExitedWithCode(0), "^Usage of prog:\n");
}

TEST(FlagSet, ParseFromArgvSkipsTheProgramName) {
  Parsed p;
  char arg0[] = "/usr/bin/prog", arg1[] = "-s", arg2[] = "abc", arg3[] = "rest";
  char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
  p.flags.Parse(4, argv);
  EXPECT_EQ(p.s, "abc");
  EXPECT_EQ(p.flags.Args(), std::vector<std::string>{"rest"});
}

}  // namespace
}  // namespace common
