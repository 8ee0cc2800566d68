// receiver-sim: a CMS receiver for commissioning and fault rehearsal, in each
// protocol the plugins speak.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "common/encoding.h"
#include "common/version.h"
#include "platform/files.h"
#include "platform/stop_signal.h"
#include "sim/dc09_receiver.h"
#include "sim/manitou_receiver.h"

namespace {

constexpr const char* kUsage = R"(Usage: receiver-sim [options]

A CMS receiver for commissioning and for rehearsing faults. It listens on a
TCP port, reads the messages a transmitter sends, checks them, prints one JSON
line per message on standard output and answers it.

Options:
  --protocol NAME     the receiver's protocol (default dc09):
                        dc09     SIA DC-09 (ADM-CID, SIA-DCS, NULL; plain or AES);
                                 checks CRC and length
                        manitou  Manitou XML packets between STX and ETX (alarm,
                                 heartbeat, media with the file in Base64);
                                 checks both Length attributes of a media packet
  --host ADDR         address to listen on (default 127.0.0.1)
  --port N            port to listen on; 0 picks a free one (default 0)
  --key HEX           dc09: AES-128 key as 32 hexadecimal digits, for "*"
                      frames; encrypted messages are then answered encrypted
  --save-media DIR    manitou: write the file of every media packet to DIR
                      as <index>-<ID>.<Ext>
  --answer MODE       how to answer each message (default ack):
                        ack     dc09: ACK frame with the message's seq, R, L, #acct
                                manitou: <Ack><RawNo>token</RawNo></Ack>, a fresh token
                        nak     dc09: NAK frame
                                manitou: <Nak Index="n" Code="10"/>
                        duh     dc09 only: DUH frame
                        silent  read the message, answer nothing
                        close   close the connection without answering
  --answer-after N    answer the first N messages with ack, then as --answer
  --version           print the version and exit
  -h, --help          show this text

Output, one JSON object per line:
  {"listening":"127.0.0.1:PORT","port":PORT}             once, at start
  dc09, per message:
  {"crc_ok":..,"len_ok":..,"id":..,"seq":..,"rcv":..,"line":..,"account":..,
   "data":..,"stamp":..,"encrypted":..,["error":..,]"answer":..}
  manitou, per packet:
  {"index":..,"kind":"alarm"|"heartbeat"|"media"|"",
   ["id":..,"line":..,"ev_type":..,"event":..,"area":..,"zone":..,"date":..,]
   ["media_type":..,"ext":..,"data_type":..,"bytes":..,"lengths_ok":..,["saved":..,]]
   ["error":..,]"answer":..}
A message that cannot be read (bad CRC or length, broken XML, disagreeing
Length attributes, a part that cannot be decrypted) is answered with NAK
instead of ACK.

Stop it with Ctrl-C or SIGTERM.
)";

void Fail(const std::string& text) {
  std::cerr << "receiver-sim: " << text << "\nTry 'receiver-sim --help'.\n";
  std::exit(2);
}

bool ParseInt(const char* text, long long min, long long max, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sim::ReceiverOptions options;
  sim::Dc09Protocol dc09;
  sim::ManitouProtocol manitou;
  manitou.keepMedia = false;
  std::string protocol = "dc09";
  bool keyGiven = false;
  static const option kLong[] = {
      {"host", required_argument, nullptr, 'H'},  {"port", required_argument, nullptr, 'p'},
      {"key", required_argument, nullptr, 'k'},   {"answer", required_argument, nullptr, 'a'},
      {"answer-after", required_argument, nullptr, 'n'}, {"help", no_argument, nullptr, 'h'},
      {"protocol", required_argument, nullptr, 'P'},  {"version", no_argument, nullptr, 'V'},
      {"save-media", required_argument, nullptr, 'S'},
      {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
    long long v = 0;
    switch (c) {
      case 'H':
        options.host = optarg;
        break;
      case 'p':
        if (!ParseInt(optarg, 0, 65535, &v)) Fail(std::string("bad --port: ") + optarg);
        options.port = static_cast<int>(v);
        break;
      case 'k':
        if (!common::HexDecode(optarg, &dc09.key) || dc09.key.size() != 16) {
          Fail("--key must be 32 hexadecimal digits (an AES-128 key)");
        }
        keyGiven = true;
        break;
      case 'a':
        if (!sim::ParseAnswerMode(optarg, &options.answer)) {
          Fail(std::string("bad --answer: ") + optarg + " (ack, nak, duh, silent or close)");
        }
        break;
      case 'n':
        if (!ParseInt(optarg, 0, 1LL << 60, &v)) Fail(std::string("bad --answer-after: ") + optarg);
        options.answerAfter = v;
        break;
      case 'P':
        protocol = optarg;
        if (protocol != "dc09" && protocol != "manitou") {
          Fail("bad --protocol: " + protocol + " (dc09 or manitou)");
        }
        break;
      case 'S':
        manitou.saveDir = optarg;
        break;
      case 'h':
        std::cout << common::VersionLine("receiver-sim") << kUsage;
        return 0;
      case 'V':
        std::cout << common::VersionLine("receiver-sim");
        return 0;
      default:
        Fail(std::string("unknown or incomplete option: ") + argv[optind - 1]);
    }
  }
  if (optind < argc) Fail(std::string("unexpected argument: ") + argv[optind]);
  if (protocol == "manitou") {
    if (options.answer == sim::AnswerMode::kDuh) Fail("--answer duh: a Manitou receiver has no DUH answer");
    if (keyGiven) Fail("--key applies to --protocol dc09 only");
    if (!manitou.saveDir.empty() && !platform::CanWriteTo(manitou.saveDir)) {
      Fail("--save-media: cannot write to " + manitou.saveDir);
    }
  } else if (!manitou.saveDir.empty()) {
    Fail("--save-media applies to --protocol manitou only");
  }

  platform::PrepareStopSignals();

  auto report = [](const nlohmann::ordered_json& fields, std::string_view answer) {
    std::string line = sim::ReceiverServer::ReportLine(fields, answer);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  std::unique_ptr<sim::ReceiverServer> receiver;
  if (protocol == "dc09") receiver = std::make_unique<sim::Dc09Receiver>(options, dc09, report);
  if (protocol == "manitou") receiver = std::make_unique<sim::ManitouReceiver>(options, manitou, report);
  sim::ReceiverServer& server = *receiver;
  std::string error;
  if (!server.Start(&error)) {
    std::cerr << "receiver-sim: " << error << "\n";
    return 1;
  }
  std::printf("{\"listening\":\"%s:%d\",\"port\":%d}\n", options.host.c_str(), server.Port(),
              server.Port());
  std::fflush(stdout);

  platform::WaitForStopSignal();
  server.Stop();
  return 0;
}
