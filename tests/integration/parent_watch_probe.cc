// A helper program of parent_watch_test, for both systems:
//   parent_watch_probe middle PROGRAM [ARGS...]
//       starts PROGRAM tied to nothing (it shares this process's standard
//       output), says "started <id>", then waits to be ended;
//   parent_watch_probe watch [GO_FILE]
//       notes its parent, says "watching <parent> from <self>", (waits until
//       GO_FILE exists,) watches the parent and says "parent <id> gone" when
//       it has ended. It gives up after 30 s.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/parent_watch.h"
#include "platform/process.h"
#include "platform/standard_output.h"
#include "testing/spawn.h"

namespace {

void Say(const std::string& line) { (void)platform::WriteStandardOutput(line + "\n"); }

void WaitToBeEnded() { std::this_thread::sleep_for(std::chrono::seconds(30)); }

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "middle" && argc > 2) {
    const int child = testing_support::Spawn(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    if (child < 0) return 2;
    Say("started " + std::to_string(child));
    WaitToBeEnded();
    return 4;
  }
  if (mode == "watch") {
    const int parent = platform::ParentProcessId();
    Say("watching " + std::to_string(parent) + " from " + std::to_string(platform::CurrentProcessId()));
    if (argc > 2) {
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!std::filesystem::exists(argv[2]) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::string error;
    const bool watching = platform::WatchParent(
        parent,
        [parent] {
          Say("parent " + std::to_string(parent) + " gone");
          std::_Exit(0);
        },
        &error);
    if (!watching) {
      Say("cannot watch: " + error);
      return 3;
    }
    WaitToBeEnded();
    return 4;
  }
  Say("usage: parent_watch_probe middle PROGRAM [ARGS...] | watch [GO_FILE]");
  return 2;
}
