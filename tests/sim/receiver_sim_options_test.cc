// receiver-sim's command line: what each option sets, what is refused, and a
// help text that shows every option with an example.
#include "sim/receiver_sim_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "platform/process.h"

namespace sim {
namespace {

// Options mix the "--name=value" and "--name value" forms. Repeated --account values collect in
// order, and a comma list splits into separate accounts. A bare --key sets the default key, while
// "account=hex" binds a key to that one account.
TEST(ReceiverSimOptions, SetWhatTheySay) {
  ReceiverSimSettings s;
  std::string error;
  ASSERT_TRUE(ParseReceiverSimArgs({"--port=7000", "--account", "1234,ABCD", "--account", "5678",
                                    "--key", "00112233445566778899AABBCCDDEEFF",
                                    "--key", "1234=" + std::string(64, 'a'), "--key", "abcd=" + std::string(48, 'b'),
                                    "--require-encryption", "--time-window", "40,20", "--duh-unknown",
                                    "--script", "ack 2, delay 10 nak", "--stats-every", "60", "--log", "/tmp/x",
                                    "--max-connections", "50"},
                                   &s, &error))
      << error;
  EXPECT_EQ(s.options.port, 7000);
  EXPECT_EQ(s.options.checks.accounts, (std::vector<std::string>{"1234", "ABCD", "5678"}));
  // The key length in bytes is half its hexadecimal digits: 32 digits give 16 bytes, 48 give 24,
  // and 64 give 32.
  EXPECT_EQ(s.dc09.key.size(), 16u);
  EXPECT_EQ(s.dc09.KeyFor("1234").size(), 32u);
  EXPECT_EQ(s.dc09.KeyFor("ABCD").size(), 24u);
  // "9999" has no key of its own, so KeyFor falls back to the default key of 16 bytes.
  EXPECT_EQ(s.dc09.KeyFor("9999").size(), 16u);
  EXPECT_TRUE(s.options.checks.requireEncryption);
  // Giving --time-window turns the window on, and "40,20" is read as seconds behind, then seconds
  // ahead.
  EXPECT_TRUE(s.options.checks.window.enabled);
  EXPECT_EQ(s.options.checks.window.behindSeconds, 40);
  EXPECT_EQ(s.options.checks.window.aheadSeconds, 20);
  EXPECT_TRUE(s.options.checks.duhUnknown);
  // ToText writes the parsed script back with its steps joined by ", ", so comparing the text
  // checks the whole parse.
  EXPECT_EQ(ToText(s.options.script), "ack 2, delay 10 nak");
  EXPECT_EQ(s.options.statsEverySeconds, 60);
  EXPECT_EQ(s.logPath, "/tmp/x");
  EXPECT_EQ(s.options.maxConnections, 50u);
}

TEST(ReceiverSimOptions, ReadsAScriptFile) {
  // The process id in the name keeps runs that happen at the same time from sharing one file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("script_" + std::to_string(platform::CurrentProcessId()) + ".txt");
  // The "#" comments and line breaks in the file must vanish: its three step lines read back as
  // one script of steps joined by ", ".
  std::ofstream(path) << "# a rehearsal\nack 2\ndelay 500 nak 3   # slow refusals\nclose\n";
  ReceiverSimSettings s;
  std::string error;
  ASSERT_TRUE(ParseReceiverSimArgs({"--script", "@" + path.string()}, &s, &error)) << error;
  EXPECT_EQ(ToText(s.options.script), "ack 2, delay 500 nak 3, close");
  std::filesystem::remove(path);
  // The same "@" argument now points at a removed file, so parsing must fail with an error that
  // names the path.
  EXPECT_FALSE(ParseReceiverSimArgs({"--script", "@" + path.string()}, &s, &error));
  EXPECT_NE(error.find(path.string()), std::string::npos) << error;
}

// Each case must be refused, and its error need only contain the given fragment. The later cases
// refuse options that the chosen protocol or transport cannot use.
TEST(ReceiverSimOptions, RefusesWhatCannotWork) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // a part of the error text
  };
  const Case cases[] = {
      {{"--nope"}, "unknown option: --nope"},
      {{"stray"}, "unexpected argument"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "70000"}, "bad --port"},
      {{"--listen=yes"}, "takes no value"},
      {{"--time-window", "40"}, "bad --time-window"},
      {{"--time-window", "-1,20"}, "bad --time-window"},
      {{"--time-window", "40,20,5"}, "bad --time-window"},
      {{"--time-window", "40,31622401"}, "bad --time-window"},
      {{"--time-window", ",20"}, "bad --time-window"},
      {{"--key", std::string(30, 'a')}, "32, 48 or 64 hexadecimal digits"},
      {{"--key", std::string(40, 'a')}, "32, 48 or 64"},
      {{"--key", "1234=" + std::string(32, 'g')}, "32, 48 or 64"},
      {{"--key", "=" + std::string(32, 'a')}, "needs an account"},
      {{"--key", "1234=" + std::string(32, 'a'), "--key", "1234=" + std::string(32, 'b')}, "given twice"},
      {{"--account", "1234,,5678"}, "none empty"},
      {{"--account", ""}, "none empty"},
      {{"--script", "ack 2, nack"}, "bad --script: step 2"},
      {{"--script", "ack", "--answer", "nak"}, "--script replaces --answer"},
      {{"--script", "ack", "--answer-after", "2"}, "--script replaces --answer"},
      {{"--stats-every", "0"}, "bad --stats-every"},
      {{"--protocol", "surgard", "--answer", "duh"}, "--answer: this protocol has no DUH answer (surgard)"},
      {{"--protocol", "manitou", "--script", "ack, duh"}, "--script: this protocol has no DUH answer"},
      {{"--protocol", "surgard", "--duh-unknown"}, "--duh-unknown"},
      {{"--protocol", "manitou", "--require-encryption"}, "--require-encryption"},
      {{"--protocol", "surgard", "--time-window", "40,20"}, "--time-window"},
      {{"--protocol", "surgard", "--key", std::string(32, 'a')}, "--key is for dc09 only"},
      {{"--protocol", "dc09", "--save-media", "/tmp"}, "--save-media is for manitou only"},
      {{"--max-connections", "0"}, "bad --max-connections"},
      {{"--connect", "127.0.0.1:7000", "--max-connections", "5"}, "--max-connections is for --listen only"},
  };
  for (const Case& c : cases) {
    // The trace shows the first one or two arguments, so a failing row can be told apart from the
    // others.
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    ReceiverSimSettings s;
    std::string error;
    EXPECT_FALSE(ParseReceiverSimArgs(c.args, &s, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(ReceiverSimOptions, HelpShowsEveryOptionWithAnExample) {
  const std::string usage = ReceiverSimUsage();
  // A new option passes unchecked until it is added to this list.
  const char* options[] = {"protocol", "listen",  "connect",      "serial",       "baud",     "parity",
                           "data-bits", "stop-bits", "host",      "port",         "log",      "save-media",
                           "key",      "account", "require-encryption", "time-window", "duh-unknown",
                           "script",   "answer",  "answer-after", "stats-every", "max-connections"};
  for (const char* name : options) {
    SCOPED_TRACE(name);
    // Every option is used in some example line of the help.
    const std::regex example("e\\.g\\.[^\\n]*--" + std::string(name) + "([ =\\n]|$)");
    EXPECT_TRUE(std::regex_search(usage, example));
    // And the parser knows it.
    ReceiverSimSettings s;
    std::string error;
    (void)ParseReceiverSimArgs({"--" + std::string(name)}, &s, &error);
    EXPECT_EQ(error.find("unknown option"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace sim
