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
#include "sim/surgard_receiver.h"

namespace {

constexpr const char* kUsage = R"(Usage: receiver-sim [options]

A CMS receiver for commissioning and for rehearsing faults. It reads the
messages a transmitter sends, prints one JSON line per message on standard
output and answers it.

  dc09     a SIA DC-09 receiver: reads the frames (ADM-CID, SIA-DCS, NULL; plain
           or AES-128 encrypted) and checks CRC and length.
  manitou  a Manitou receiver: reads the XML packets between STX and ETX
           (alarm, heartbeat, media with the file in Base64) with an XML
           parser and checks both Length attributes of a media packet.
  surgard  the CMS automation software reading a Sur-Gard receiver's computer
           output: lines ended by DC4 (0x14), alarm lines with a Contact ID
           event and heartbeat lines, in the MLR2 and MLR2000 forms; answers
           ACK (0x06) or NAK (0x15).

Options:
  --protocol NAME     the receiver's protocol: dc09 (default), manitou or surgard
  --listen            listen for transmitters on --host and --port (default)
  --connect HOST:PORT dial a transmitter that listens (a Sur-Gard plugin in
                      TCP server mode), and dial again whenever the
                      connection drops
  --serial PATH       read a serial line (or a pseudo-terminal), reopened when
                      it fails; line settings:
    --baud N            bits per second (default 9600)
    --parity P          none, odd, even, mark or space (default none)
    --data-bits N       5 to 8 (default 8)
    --stop-bits N       1 or 2 (default 1)
  --host ADDR         address to listen on (default 127.0.0.1)
  --port N            port to listen on; 0 picks a free one (default 0)
  --key HEX           dc09: AES-128 key as 32 hexadecimal digits, for "*"
                      frames; encrypted messages are then answered encrypted
  --save-media DIR    manitou: write the file of every media packet to DIR
                      as <index>-<ID>.<Ext>
  --answer MODE       how to answer each message (default ack):
                        ack     dc09: ACK frame with the message's seq, R, L, #acct;
                                manitou: <Ack><RawNo>token</RawNo></Ack>, a fresh token;
                                surgard: the byte 0x06
                        nak     dc09: NAK frame; manitou: <Nak Index="n" Code="10"/>;
                                surgard: the byte 0x15
                        duh     dc09 only: DUH frame
                        silent  read the message, answer nothing
                        close   close the connection (or the line) without
                                answering
  --answer-after N    answer the first N messages with ack, then as --answer
  --version           print the version and exit
  -h, --help          show this text

Output, one JSON object per line:
  {"listening":"127.0.0.1:PORT","port":PORT}     once, at start (--listen)
  {"connecting":"HOST:PORT","port":PORT}         once, at start (--connect)
  {"serial":"PATH"}                              once, at start (--serial)
  dc09, per message:
  {"crc_ok":..,"len_ok":..,"id":..,"seq":..,"rcv":..,"line":..,"account":..,
   "data":..,"stamp":..,"encrypted":..,["error":..,]"answer":..}
  manitou, per packet:
  {"index":..,"kind":"alarm"|"heartbeat"|"media"|"",
   ["id":..,"line":..,"ev_type":..,"event":..,"area":..,"zone":..,"date":..,]
   ["media_type":..,"ext":..,"data_type":..,"bytes":..,"lengths_ok":..,["saved":..,]]
   ["error":..,]"answer":..}
  surgard, per line:
  {"kind":"alarm"|"heartbeat"|"unknown"|"garbage","compatibility":"MLR2"|
   "MLR2000"|"","receiver":..,"line":..,"protocol":..,"account":..,
   "qualifier":..,"event":..,"area":..,"zone":..,"well_formed":..,"text":..,
   "bytes":..,["error":..,]"answer":..}
A message that cannot be read whole (dc09: bad CRC or length, a part that
cannot be read or decrypted; manitou: broken XML, disagreeing Length
attributes; surgard: a line that is not well formed) is
answered with NAK instead of ACK. A surgard peer that sends 1024 bytes
without DC4 gets one "garbage" line; the rest up to the next DC4 is dropped.

Example, a Sur-Gard plugin on a serial line (a pty pair made by socat):
  socat pty,rawer,link=/tmp/cms pty,rawer,link=/tmp/plugin &
  receiver-sim --protocol surgard --serial /tmp/cms --baud 9600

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
  static const option kLong[] = {
      {"host", required_argument, nullptr, 'H'},  {"port", required_argument, nullptr, 'p'},
      {"key", required_argument, nullptr, 'k'},   {"answer", required_argument, nullptr, 'a'},
      {"answer-after", required_argument, nullptr, 'n'}, {"help", no_argument, nullptr, 'h'},
      {"protocol", required_argument, nullptr, 'P'},  {"version", no_argument, nullptr, 'V'},
      {"save-media", required_argument, nullptr, 'M'},
      {"listen", no_argument, nullptr, 'L'},      {"connect", required_argument, nullptr, 'C'},
      {"serial", required_argument, nullptr, 'S'}, {"baud", required_argument, nullptr, 'b'},
      {"parity", required_argument, nullptr, 'y'}, {"data-bits", required_argument, nullptr, 'd'},
      {"stop-bits", required_argument, nullptr, 's'},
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
        if (protocol != "dc09" && protocol != "manitou" && protocol != "surgard") {
          Fail("bad --protocol: " + protocol + " (dc09, manitou or surgard)");
        }
        break;
      case 'M':
        manitou.saveDir = optarg;
        break;
      case 'L':
        options.transport = sim::Transport::kListen;
        break;
      case 'C': {
        const std::string target = optarg;
        const size_t colon = target.rfind(':');
        if (colon == std::string::npos || colon == 0 ||
            !ParseInt(target.c_str() + colon + 1, 1, 65535, &v)) {
          Fail("bad --connect: " + target + " (HOST:PORT)");
        }
        options.transport = sim::Transport::kConnect;
        options.host = target.substr(0, colon);
        if (options.host.size() > 2 && options.host.front() == '[' && options.host.back() == ']') {
          options.host = options.host.substr(1, options.host.size() - 2);
        }
        options.port = static_cast<int>(v);
        break;
      }
      case 'S':
        options.transport = sim::Transport::kSerial;
        options.serial.path = optarg;
        break;
      case 'b':
        if (!ParseInt(optarg, 1, 4000000, &v)) Fail(std::string("bad --baud: ") + optarg);
        options.serial.baudRate = static_cast<int>(v);
        break;
      case 'y':
        options.serial.parity = optarg;
        break;
      case 'd':
        if (!ParseInt(optarg, 5, 8, &v)) Fail(std::string("bad --data-bits: ") + optarg + " (5 to 8)");
        options.serial.dataBits = static_cast<int>(v);
        break;
      case 's':
        if (!ParseInt(optarg, 1, 2, &v)) Fail(std::string("bad --stop-bits: ") + optarg + " (1 or 2)");
        options.serial.stopBits = static_cast<int>(v);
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
  if (protocol != "dc09" && options.answer == sim::AnswerMode::kDuh) {
    Fail("--answer duh is a DC-09 answer; this receiver answers ack or nak");
  }
  if (protocol != "dc09" && !dc09.key.empty()) Fail("--key is for dc09 only");
  if (protocol != "manitou" && !manitou.saveDir.empty()) Fail("--save-media is for manitou only");
  if (!manitou.saveDir.empty() && !platform::CanWriteTo(manitou.saveDir)) {
    Fail("--save-media: cannot write to " + manitou.saveDir);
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
  if (protocol == "surgard") receiver = std::make_unique<sim::SurgardReceiver>(options, sim::SurgardProtocol{}, report);
  sim::ReceiverServer& server = *receiver;
  std::string error;
  if (!server.Start(&error)) {
    std::cerr << "receiver-sim: " << error << "\n";
    return 1;
  }
  nlohmann::ordered_json start;
  switch (options.transport) {
    case sim::Transport::kListen:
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
  std::printf("%s\n", start.dump().c_str());
  std::fflush(stdout);

  platform::WaitForStopSignal();
  server.Stop();
  return 0;
}
