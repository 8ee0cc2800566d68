// Every commissioning example of the README, run as a field engineer would
// paste it, so that the README, the scripts in docs/examples/ and the
// programs cannot drift apart.
//
// An example is an indented code block right after a marker line
//   <!-- example: ev-1 forwarded; ev-2 not forwarded -->
// naming the outcome converter-sim must report for each event. The block is
// checked first: every port a receiver is started on (--port, --connect,
// -accept) must be one the example's scripts dial, and every port the
// scripts dial one the block starts something on. Then it runs under bash
// with its fixed ports replaced by free ones (in copies of the scripts), its
// /tmp/ paths by a scratch directory, and build/ and docs/ by this build and
// source tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/free_port.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Child;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Example {
  int line = 0;                                  // of the marker in README.md
  std::map<std::string, std::string> expected;   // event key -> result
  std::vector<std::string> commands;             // the block's lines, unindented
  std::string problem;                           // a marker that cannot be read
};

void PrintTo(const Example& example, std::ostream* os) { *os << "README.md:" << example.line; }

std::vector<Example> ReadExamples() {
  std::ifstream in(fs::path(SOURCE_DIR) / "README.md");
  std::vector<Example> examples;
  const std::regex marker(R"(^<!-- example: (.*) -->\s*$)");
  std::string line;
  int number = 0;
  Example* open = nullptr;
  bool inBlock = false;
  while (std::getline(in, line)) {
    ++number;
    std::smatch m;
    if (std::regex_match(line, m, marker)) {
      examples.push_back(Example{number, {}, {}, {}});
      open = &examples.back();
      inBlock = false;
      std::stringstream outcomes(m[1].str());
      std::string outcome;
      while (std::getline(outcomes, outcome, ';')) {
        std::smatch o;
        if (std::regex_match(outcome, o, std::regex(R"(\s*(\S+) (forwarded|not forwarded|no result)\s*)"))) {
          open->expected[o[1]] = o[2];
        } else {
          open->problem += "outcome \"" + outcome + "\" is not \"KEY forwarded\" (or \"not forwarded\")\n";
        }
      }
      continue;
    }
    if (open == nullptr) continue;
    if (line.rfind("    ", 0) == 0) {
      inBlock = true;
      open->commands.push_back(line.substr(4));
    } else if (inBlock || !line.empty()) {
      open = nullptr;  // the block ended (or never began)
    }
  }
  return examples;
}

// The ports a block starts something on.
std::set<std::string> BlockPorts(const std::string& block) {
  std::set<std::string> ports;
  const std::regex port(R"((?:--port |--connect [0-9.]+:|-accept )([0-9]+))");
  for (auto it = std::sregex_iterator(block.begin(), block.end(), port); it != std::sregex_iterator(); ++it) {
    ports.insert((*it)[1]);
  }
  return ports;
}

// The ports a script dials or listens on: its "port" settings and the ports
// of its URLs.
std::set<std::string> ScriptPorts(const std::string& script) {
  std::set<std::string> ports;
  for (const std::regex& r : {std::regex(R"re("port": *([0-9]+))re"), std::regex(R"(://[0-9a-z.]+:([0-9]+)/)")}) {
    for (auto it = std::sregex_iterator(script.begin(), script.end(), r); it != std::sregex_iterator(); ++it) {
      ports.insert((*it)[1]);
    }
  }
  return ports;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

TEST(ReadmeExamples, EveryProtocolAndLinkModeHasOne) {
  // DC-09 twice, Manitou alarm and pictures, Sur-Gard client, server and serial.
  EXPECT_GE(ReadExamples().size(), 7u);
}

class ReadmeExample : public ::testing::TestWithParam<Example> {};

TEST_P(ReadmeExample, RunsAsWritten) {
  const Example& example = GetParam();
  const fs::path scratch =
      fs::temp_directory_path() / ("readme_example_" + std::to_string(example.line) + "_" + std::to_string(::getpid()));
  {
    ASSERT_TRUE(example.problem.empty()) << example.problem;
    ASSERT_FALSE(example.commands.empty()) << "no code block after the marker";
    ASSERT_FALSE(example.expected.empty());
    std::string block;
    for (const std::string& c : example.commands) block += c + "\n";

    // The block and its scripts agree on the ports.
    const std::set<std::string> blockPorts = BlockPorts(block);
    std::map<std::string, std::string> scripts;  // docs/examples/X.json -> text
    const std::regex scriptName(R"(docs/examples/[A-Za-z0-9_-]+\.json)");
    for (auto it = std::sregex_iterator(block.begin(), block.end(), scriptName); it != std::sregex_iterator(); ++it) {
      scripts[(*it)[0]] = ReadText(fs::path(SOURCE_DIR) / (*it)[0].str());
    }
    ASSERT_FALSE(scripts.empty()) << "the block runs no script of docs/examples/";
    std::set<std::string> scriptPorts;
    for (const auto& [name, text] : scripts) {
      ASSERT_FALSE(text.empty()) << name << " is missing";
      for (const std::string& p : ScriptPorts(text)) scriptPorts.insert(p);
    }
    std::string disagreement;
    for (const std::string& p : blockPorts) {
      if (!scriptPorts.count(p)) disagreement += "the block starts something on port " + p + ", which none of its scripts uses\n";
    }
    for (const std::string& p : scriptPorts) {
      if (!blockPorts.count(p)) disagreement += "a script uses port " + p + ", on which the block starts nothing\n";
    }
    if (!disagreement.empty()) {
      ADD_FAILURE() << disagreement;
      return;
    }

    // The same block on free ports, in a scratch directory, with this tree.
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    std::map<std::string, std::string> ports;
    for (const std::string& p : blockPorts) ports[p] = std::to_string(testing_support::FreeLoopbackPort());
    auto withPorts = [&ports](std::string text) {
      for (const auto& [from, to] : ports) {
        text = std::regex_replace(text, std::regex("\\b" + from + "\\b"), to);
      }
      return text;
    };
    // (The scratch directory itself lies below /tmp/: its paths go in last.)
    std::string run = ReplaceAll(withPorts(block), "/tmp/", scratch.string() + "/");
    for (const auto& [name, text] : scripts) {
      const fs::path copy = scratch / fs::path(name).filename();
      std::ofstream(copy) << ReplaceAll(withPorts(text), "/tmp/", scratch.string() + "/");
      run = ReplaceAll(run, name, copy.string());
    }
    {
      // Line by line, so that ^ is the start of each command.
      std::stringstream lines(run);
      std::string rewritten;
      for (std::string l; std::getline(lines, l);) {
        l = std::regex_replace(l, std::regex(R"((^|[ (=])(\./)?build/)"), "$1" + std::string(BINARY_DIR) + "/");
        l = std::regex_replace(l, std::regex(R"((^|[ (=])docs/)"), "$1" + std::string(SOURCE_DIR) + "/docs/");
        rewritten += l + "\n";
      }
      run = rewritten;
    }
    // Whatever the block leaves running ends with it.
    std::ofstream(scratch / "example.sh") << "set -u\ntrap 'kill $(jobs -p) 2>/dev/null; wait' EXIT\n"
                                          << "export TMPDIR='" << scratch.string() << "'\n"
                                          << run;

    Child shell({"/bin/bash", (scratch / "example.sh").string()}, scratch.string());
    std::map<std::string, nlohmann::json> summaries;
    std::string output;
    std::string line;
    while (shell.ReadLine(&line)) {
      output += line + "\n";
      const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      // converter-sim's summary lines; receiver-sim's Sur-Gard lines have an "event" text.
      if (j.is_object() && j.contains("event") && j["event"].is_object()) summaries[j["event"]["key"]] = j["event"];
    }
    EXPECT_EQ(shell.Wait(), 0) << output;
    for (const auto& [key, result] : example.expected) {
      ASSERT_TRUE(summaries.count(key)) << "converter-sim told nothing of " << key << "\n" << output;
      EXPECT_EQ(summaries[key]["result"], result) << summaries[key].dump() << "\n" << output;
    }
    EXPECT_EQ(summaries.size(), example.expected.size()) << output;
  }
  fs::remove_all(scratch);
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeExample, ::testing::ValuesIn(ReadExamples()),
                         [](const ::testing::TestParamInfo<Example>& info) {
                           return "line" + std::to_string(info.param.line);
                         });

}  // namespace
