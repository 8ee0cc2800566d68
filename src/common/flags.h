#pragma once
// A command-line flag parser with Go's flag syntax: "-name=value",
// "-name value", one or two leading dashes, names that contain a colon
// ("rilko:proto"); a bool flag takes no separate value ("-v", "-v=false").
// Parsing stops at the first non-flag argument or after "--".
//
// Thread safety: none; build and parse on one thread (the program's main).

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace common {

class FlagSet {
 public:
  explicit FlagSet(std::string programName);

  // Define a flag. `target` receives the default now and the parsed value
  // later, and must outlive the FlagSet's Parse. Int values are integer
  // literals with an optional sign and base prefix (0x, 0o, 0b, or a leading
  // 0 for octal) and "_" between digits; bool values are 1, t, T, TRUE, true,
  // True, 0, f, F, FALSE, false or False. Defining a name twice aborts.
  void String(const std::string& name, std::string* target, const std::string& defaultValue,
              const std::string& usage);
  void Int(const std::string& name, int64_t* target, int64_t defaultValue, const std::string& usage);
  void Bool(const std::string& name, bool* target, bool defaultValue, const std::string& usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses `args` (without the program name). kHelp for -h/-help (when no
  // flag of that name is defined); kError with `message` set (for example
  // "flag provided but not defined: -x") otherwise. Writes nothing.
  [[nodiscard]] Outcome TryParse(const std::vector<std::string>& args, std::string* message);

  // TryParse, then on kHelp prints the usage to standard error and exits 0;
  // on kError prints the message and the usage to standard error and exits 2.
  void Parse(const std::vector<std::string>& args);
  void Parse(int argc, char** argv);  // argv[0] is the program name

  bool Parsed() const { return parsed_; }
  // True when the last parse set flag `name` (even to its default value), as
  // Go's flag.Visit reports.
  bool IsSet(const std::string& name) const { return set_.count(name) != 0; }
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Go's usage text: "Usage of <program>:" then each flag in name order as
  // "  -name type\n    \tusage (default ...)".
  std::string Usage() const;

 private:
  struct Flag;
  std::string program_;
  std::map<std::string, Flag*> flags_;
  std::vector<std::string> rest_;
  std::set<std::string> set_;
  bool parsed_ = false;
 public:
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
};

}  // namespace common
