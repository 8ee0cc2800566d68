// receiver-sim: a CMS receiver for commissioning and fault rehearsal, in each
// protocol the plugins speak.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/local_time.h"
#include "common/version.h"
#include "platform/stop_signal.h"
#include "sim/json_lines.h"
#include "sim/receiver_sim_options.h"

// Runs the receiver simulator. It parses the command line into settings, opens the optional
// JSON-lines log, builds the receiver for the chosen protocol and starts it. Callbacks given to
// the receiver write the per-message and statistics lines to the same output. It then prints a
// start line, blocks until a stop signal, stops the receiver and prints a final statistics line.
// Exit status is 2 for a bad command line, 1 when the log or the receiver cannot start, and 0
// otherwise.
int main(int argc, char** argv) {
  sim::ReceiverSimSettings settings;
  // A receiver that runs for days keeps nothing of the messages it reported.
  settings.manitou.keepMedia = false;
  // Set before parsing; no option in the parser sets either flag.
  settings.options.keepMessages = false;
  std::string error;
  // argv + 1 drops the program name, as the parser expects.
  if (!sim::ParseReceiverSimArgs(std::vector<std::string>(argv + 1, argv + argc), &settings, &error)) {
    std::cerr << "receiver-sim: " << error << "\nTry 'receiver-sim --help'.\n";
    return 2;
  }
  // Help is tested before version, so giving both prints the usage, which already starts with the
  // version line.
  if (settings.help) {
    std::cout << common::VersionLine("receiver-sim") << sim::ReceiverSimUsage();
    return 0;
  }
  if (settings.version) {
    std::cout << common::VersionLine("receiver-sim");
    return 0;
  }
  sim::JsonLines out;
  if (!settings.logPath.empty() && !out.Open(settings.logPath, &error)) {
    std::cerr << "receiver-sim: --log " << error << "\n";
    return 1;
  }

  platform::PrepareStopSignals();

  // The receiver is declared after `out`, so it is destroyed first and these callbacks never
  // outlive the writer they capture by reference.
  auto report = [&out](const nlohmann::ordered_json& fields, std::string_view answer) {
    out.Write(sim::ReceiverServer::ReportLine(fields, answer));
  };
  auto stats = [&out](const nlohmann::ordered_json& line) { out.Write(sim::ReceiverServer::JsonText(line)); };
  const sim::ReceiverOptions& options = settings.options;
  std::unique_ptr<sim::ReceiverServer> receiver;
  // The parser accepts only dc09, manitou or surgard, so the last branch is surgard.
  if (settings.protocol == "dc09") {
    receiver = std::make_unique<sim::Dc09Receiver>(options, settings.dc09, report, stats);
  } else if (settings.protocol == "manitou") {
    receiver = std::make_unique<sim::ManitouReceiver>(options, settings.manitou, report, stats);
  } else {
    receiver = std::make_unique<sim::SurgardReceiver>(options, sim::SurgardProtocol{}, report, stats);
  }
  sim::ReceiverServer& server = *receiver;
  if (!server.Start(&error)) {
    std::cerr << "receiver-sim: " << error << "\n";
    return 1;
  }
  nlohmann::ordered_json start;
  switch (options.transport) {
    case sim::Transport::kListen:
      // Port() is read after Start, so with --port 0 the line shows the port actually taken.
      start["listening"] = options.host + ":" + std::to_string(server.Port());
      start["port"] = server.Port();
      break;
    case sim::Transport::kConnect:
      start["connecting"] = options.host + ":" + std::to_string(server.Port());
      start["port"] = server.Port();
      break;
    case sim::Transport::kSerial:
      start["serial"] = options.serial.path;
      break;
  }
  start["protocol"] = settings.protocol;
  start["time"] = common::FormatIsoLocalMs(common::SystemClock().NowUnixMs());
  out.Write(sim::ReceiverServer::JsonText(start));

  platform::WaitForStopSignal();
  server.Stop();
  out.Write(sim::ReceiverServer::JsonText(server.StatsLine("final")));
  return 0;
}
