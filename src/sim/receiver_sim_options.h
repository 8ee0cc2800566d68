#pragma once
// The command line of receiver-sim: its options, their checks and the help
// text that documents each of them with an example.
//
// Thread safety: pure functions apart from reading a script file.

#include <string>
#include <vector>

#include "sim/dc09_receiver.h"
#include "sim/manitou_receiver.h"
#include "sim/message_checks.h"
#include "sim/receiver_server.h"
#include "sim/surgard_receiver.h"

namespace sim {

struct ReceiverSimSettings {
  std::string protocol = "dc09";  // dc09, manitou or surgard
  ReceiverOptions options;        // transport, script, checks, statistics period
  Dc09Protocol dc09;              // keys
  ManitouProtocol manitou;        // media directory
  std::string logPath;            // --log; default empty: standard output only
  bool help = false;              // --help: print the usage and end
  bool version = false;           // --version: print the version and end
};

// Reads the command line (`args` without the program name). Options take their
// value as the next argument or after "=" ("--port 7000", "--port=7000").
// False with `error` (one sentence naming the option) for an unknown option,
// a missing or bad value, or options that do not go together (a script with
// --answer, an option of another protocol, an answer or check the protocol
// lacks). A script file (--script @FILE) is read here, at most 64 KiB.
[[nodiscard]] bool ParseReceiverSimArgs(const std::vector<std::string>& args, ReceiverSimSettings* settings,
                                        std::string* error);

// "BEFORE,AFTER" in seconds, each from 0 to one year: how far a time stamp may
// lie behind and ahead of the receiver's clock.
[[nodiscard]] bool ParseTimeWindow(const std::string& text, TimeWindow* window);

// "HEX" (the key of every account) or "ACCOUNT=HEX" (one account's key); HEX is
// 32, 48 or 64 hexadecimal digits (AES-128, -192, -256). False with `error`.
[[nodiscard]] bool ParseKeyOption(const std::string& text, Dc09Protocol* dc09, std::string* error);

// The help text.
const char* ReceiverSimUsage();

}  // namespace sim
