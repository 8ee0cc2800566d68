/*
 * Turns receiver-sim's command line into ReceiverSimSettings and supplies its help text. Each
 * argument is looked up in two name sets: flags that take no value, and options whose value comes
 * after "=" or as the next argument. The value is then checked and stored, with keys handed to
 * ParseKeyOption and time windows to ParseTimeWindow. After the loop come the rules that span
 * several options: script against answer, options of one protocol or transport, a writable media
 * directory and the features of the chosen protocol. The usage text has its Manitou packet limit
 * filled in once, on first request.
 */
#include "sim/receiver_sim_options.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>

#include "common/encoding.h"
#include "common/small_file.h"
#include "platform/files.h"

namespace sim {
namespace {

// The mark @MANITOU_LIMIT@ in this text is replaced by ReceiverSimUsage; the mark must stay
// exactly as written or the replacement finds nothing.
constexpr const char* kUsage = R"(Usage: receiver-sim [options]

A CMS receiver for commissioning and for rehearsing faults. It reads the
messages a transmitter sends, prints one JSON line per message on standard
output (with the time it arrived, where it came from and what its event code
means) and answers it; a strict receiver's checks and a fault script are
options. It never acknowledges what it could not read whole, and bytes that
are no message of its protocol (a transmitter speaking another protocol, a
broken framing) get a line of their own.

  dc09     a SIA DC-09 receiver: reads the frames (ADM-CID, SIA-DCS, NULL; plain
           or AES encrypted) and checks CRC, length, the receiver and line
           fields (1 to 6 hexadecimal digits), the data block (Contact ID
           "Q EEE GG ZZZ" for ADM-CID, SIA codes for SIA-DCS) and, in an
           encrypted frame, that the decrypted text is whole: the pad, the
           header's account between "|" and a valid time stamp (so a wrong
           key is refused).
  manitou  a Manitou receiver: reads the XML packets between STX and ETX
           (alarm, heartbeat, media with the file in Base64) with an XML
           parser and checks both Length attributes of a media packet; XML
           with a document type or entity declarations is refused unread.
  surgard  the CMS automation software reading a Sur-Gard receiver's computer
           output: lines ended by DC4 (0x14), alarm lines with a Contact ID
           event and heartbeat lines, in the MLR2 and MLR2000 forms; answers
           ACK (0x06) or NAK (0x15). An empty line (a DC4 alone) is no message.

Options (a value follows its option, or comes after "="):
  --protocol NAME     the receiver's protocol: dc09 (default), manitou or surgard
                        e.g. --protocol surgard
  --listen            listen for transmitters on --host and --port (default)
                        e.g. --listen --port 7000
  --connect HOST:PORT dial a transmitter that listens (a Sur-Gard plugin in
                      TCP server mode), and dial again whenever the
                      connection drops
                        e.g. --connect 127.0.0.1:7001
  --serial PATH       read a serial line (or a pseudo-terminal), reopened when
                      it fails; line settings:
                        e.g. --serial /dev/ttyUSB0
    --baud N            bits per second (default 9600), e.g. --baud 19200
    --parity P          none, odd, even, mark or space (default none), e.g. --parity even
    --data-bits N       5 to 8 (default 8), e.g. --data-bits 7
    --stop-bits N       1 or 2 (default 1), e.g. --stop-bits 2
  --host ADDR         address to listen on (default 127.0.0.1)
                        e.g. --host 0.0.0.0
  --port N            port to listen on; 0 picks a free one (default 0)
                        e.g. --port 7000
  --log FILE          append every JSON line to FILE as well as printing it
                        e.g. --log /tmp/site-42.jsonl
  --save-media DIR    manitou: write the file of every media packet to DIR
                      as <index>-<ID>.<Ext>
                        e.g. --save-media /tmp/media
  --max-connections N --listen: serve at most N connections at once (default
                      1000, up to 100000); one more is closed at once and
                      counted under "connections":{"refused":..}
                        e.g. --max-connections 50

 Keys and checks (a refused message is answered NAK, an unknown code DUH,
 instead of ACK; the line says why in "refused"):
  --key HEX           dc09: the AES key of every account: 32, 48 or 64
                      hexadecimal digits (AES-128, -192, -256); encrypted
                      messages are then answered encrypted
                        e.g. --key 00112233445566778899AABBCCDDEEFF
  --key ACCOUNT=HEX   dc09: the AES key of one account, used instead of the
                      key of every account; may be given for several accounts
                        e.g. --key 1234=000102030405060708090A0B0C0D0E0F1011121314151617
  --account A[,B...]  accept only these accounts; a message of another
                      account is refused (NAK, as DC-09 receivers answer an
                      unknown account). Messages that carry no account
                      (Manitou and Sur-Gard heartbeats) pass. May be repeated.
                        e.g. --account 1234,ABCD
  --require-encryption
                      dc09: refuse messages that are not encrypted
                        e.g. --key 00112233445566778899AABBCCDDEEFF --require-encryption
  --time-window BEFORE,AFTER
                      dc09: refuse a message whose time stamp lies more than
                      BEFORE seconds behind the receiver's clock (sent long
                      ago, or by a transmitter whose clock is slow) or more
                      than AFTER seconds ahead of it (a transmitter clock that
                      is fast). Messages without a time stamp pass. DC-09
                      receivers commonly allow 40 s behind, 20 s ahead. The NAK
                      carries the receiver's own time. Off by default.
                        e.g. --time-window 40,20
  --duh-unknown       dc09: answer DUH to a message whose Contact ID event,
                      qualifier or SIA code the code tables do not know
                        e.g. --duh-unknown

 Answers (a message that cannot be read whole is answered NAK instead of ACK):
  --script STEPS      answer message after message as STEPS say: steps
                      separated by commas, each "[delay MS] ANSWER [COUNT]"
                      (ANSWER ack, nak, duh, silent or close; COUNT messages,
                      default 1; MS milliseconds to wait before answering);
                      the last step goes on for every later message
                        e.g. --script "ack 2, nak 3, silent 1, close, delay 1500 ack"
  --script @FILE      the same, steps read from FILE (commas or one step a
                      line; "#" starts a comment)
                        e.g. --script @/tmp/faults.txt
  --answer MODE       how to answer each message (default ack), the script
                      "MODE":
                        ack     dc09: ACK frame with the message's seq, R, L, #acct;
                                manitou: <Ack><RawNo>token</RawNo></Ack>, a fresh token;
                                surgard: the byte 0x06
                        nak     dc09: NAK frame with the receiver's time;
                                manitou: <Nak Index="n" Code="10"/>; surgard: the byte 0x15
                        duh     dc09 only: DUH frame
                        silent  read the message, answer nothing
                        close   close the connection (or the line) without
                                answering
                        e.g. --answer nak
  --answer-after N    answer the first N messages with ack, then as --answer
                      (the script "ack N, MODE")
                        e.g. --answer silent --answer-after 3

 Statistics:
  --stats-every N     print the statistics line every N seconds as well as
                      at the end (SIGINT, SIGTERM)
                        e.g. --stats-every 60
  --version           print the version and exit
                        e.g. receiver-sim --version
  -h, --help          show this text
                        e.g. receiver-sim --help | less

Output, one JSON object per line:
  {"listening":"127.0.0.1:PORT","port":PORT,...}  once, at start (--listen)
  {"connecting":"HOST:PORT","port":PORT,...}      once, at start (--connect)
  {"serial":"PATH",...}                           once, at start (--serial)
  per message, every protocol:
  {"time":"2024-03-21T15:05:09.123+01:00","peer":"127.0.0.1:50000",
   <the protocol's fields>,
   ["decoded":[{"type":"contact-id","qualifier":"1","qualifier_name":"new event",
               "code":"130","name":"Burglary","area":"01","zone":"015"}
              | {"type":"sia","code":"BA","name":"Burglary alarm",...}],]
   ["stamp_skew_s":-2,]["refused":"why",]["script_step":N,]["delay_ms":MS,]
   "answer":"ack"|"nak"|"duh"|"silent"|"close"}
  time: when the message arrived (local time); peer: address:port, or the
  serial line; decoded: each event code with its name from the Contact ID or
  SIA code table ("unknown" when the table does not have it); qualifier_name:
  new event, restore or status; stamp_skew_s: the message's time stamp minus
  the receive time.
  the protocol's fields, dc09:
  "crc_ok":..,"len_ok":..,"id":..,"seq":..,"rcv":..,"line":..,"account":..,
   "data":..,"stamp":..,"encrypted":..,["blocks":{"R":..,"I":..,"V":..},]
   ["decode_error":..,]["error":..]
  manitou:
  "index":..,"kind":"alarm"|"heartbeat"|"media"|"",
   ["id":..,"line":..,"ev_type":..,"event":..,"area":..,"zone":..,"date":..,]
   ["media_type":..,"ext":..,"data_type":..,"bytes":..,"lengths_ok":..,["saved":..,]]
   ["error":..]
  surgard:
  "kind":"alarm"|"heartbeat"|"unknown"|"garbage","compatibility":"MLR2"|
   "MLR2000"|"","receiver":..,"line":..,"protocol":..,"account":..,
   "qualifier":..,"event":..,"area":..,"zone":..,"well_formed":..,"text":..,
   "bytes":..,["error":..]
  bytes that are no message, every protocol:
  {"time":..,"peer":..,"kind":"unreadable","bytes":N,"first_bytes":"..",
   ["looks_like":"dc09"|"manitou"|"surgard",]"answer":"none"}
  time: when the first of them arrived; bytes: how many; first_bytes: the
  first 64, with \n, \r, \t, \\ and \xNN for the other control bytes;
  looks_like: the protocol they look like (another transmitter, a wrong
  --protocol). They are not answered. The line comes once the connection has
  been quiet for a second (a message begun and not ended by then is given up
  and counted in), after 64 KiB of them, and when the connection ends.
  statistics (--stats-every, and at the end):
  {"stats":"periodic"|"final","time":..,"messages_total":N,
   "messages":{"<kind>":n,..},"answers":{"ack":..,"nak":..,"duh":..,
   "silent":..,"close":..},"failures":{"crc":..,"length":..,"decrypt":..,
   "format":..,"oversized":..},"refused":{"account":..,"time_stamp":..,
   "plain":..,"unknown_code":..},"unreadable":{"reports":..,"bytes":..},
   "connections":{"opened":..,"closed":..,"refused":..}}
A message that cannot be read whole (dc09: bad CRC or length, a field that is
not hexadecimal, data not of its token's form, a part that cannot be read or
decrypted; manitou: broken XML, a DTD, disagreeing Length attributes;
surgard: a line that is not well formed) is answered with NAK instead of ACK,
and "refused" says why. So is a message longer than the receiver reads
(dc09: 8192 bytes; manitou: @MANITOU_LIMIT@; surgard: 1024 bytes without DC4,
a "garbage" line): its head is reported, the rest up to its end dropped.

Examples:
  A site's DC-09 link checked as a strict receiver would, with a log:
  receiver-sim --port 7000 --account 1234 --key 1234=00112233445566778899AABBCCDDEEFF \
      --require-encryption --time-window 40,20 --stats-every 300 --log /tmp/site.jsonl
  A Sur-Gard plugin on a serial line (a pty pair made by socat):
  socat pty,rawer,link=/tmp/cms pty,rawer,link=/tmp/plugin &
  receiver-sim --protocol surgard --serial /tmp/cms --baud 9600

Stop it with Ctrl-C or SIGTERM; it prints the statistics line as it ends.
)";

// Base-10 and whole-string. errno is cleared first because strtoll only sets it (ERANGE) on
// overflow. end == c_str() catches text with no digits, such as "". *end != '\0' refuses trailing
// text, so "70x" fails. With min 0 and max 65535, "7000" gives 7000 and "70000" fails. On failure
// *out is left untouched.
bool ParseInt(const std::string& text, long long min, long long max, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// ASCII-only upper-casing; every byte outside a to z is kept as is. It is used to compare account
// names without regard to case.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The options that take a value, and those that do not.
const std::set<std::string>& ValueOptions() {
  // A name in neither set is an unknown option. A new option must be added to one set and get its
  // own branch in ParseReceiverSimArgs. "-h" is handled apart, before these sets are consulted.
  static const std::set<std::string> kNames = {
      "protocol", "connect", "serial",  "baud",   "parity",  "data-bits",    "stop-bits",
      "host",     "port",    "log",     "save-media", "key", "account", "time-window",
      "script",   "answer",  "answer-after", "stats-every", "max-connections"};
  return kNames;
}
const std::set<std::string>& FlagOptions() {
  static const std::set<std::string> kNames = {"listen", "require-encryption", "duh-unknown", "version",
                                               "help"};
  return kNames;
}

// The most bytes read from a --script @FILE.
constexpr size_t kMaxScriptFile = 64 * 1024;

}  // namespace

bool ParseTimeWindow(const std::string& text, TimeWindow* window) {
  // 366 days in seconds (31622400), the figure quoted in the parser's error text.
  constexpr long long kYear = 366LL * 86400;
  // Split at the first comma. Anything after a second comma stays in the AFTER part and fails
  // ParseInt there, so "40,20,5" is refused.
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  long long behind = 0, ahead = 0;
  if (!ParseInt(text.substr(0, comma), 0, kYear, &behind) || !ParseInt(text.substr(comma + 1), 0, kYear, &ahead)) {
    return false;
  }
  *window = TimeWindow{true, behind, ahead};
  return true;
}

bool ParseKeyOption(const std::string& text, Dc09Protocol* dc09, std::string* error) {
  // Split at the first '='. Without one the whole text is the key of every account, and a later
  // such key replaces an earlier one.
  const size_t eq = text.find('=');
  const std::string account = eq == std::string::npos ? "" : text.substr(0, eq);
  const std::string hex = eq == std::string::npos ? text : text.substr(eq + 1);
  // "=00112233..." is refused rather than taken as a key for an empty account.
  if (eq != std::string::npos && account.empty()) {
    *error = "--key ACCOUNT=HEX needs an account before \"=\"";
    return false;
  }
  std::string key;
  // Bad hex and a wrong decoded length give the same message. 32, 48 or 64 digits decode to 16, 24
  // or 32 bytes.
  if (!common::HexDecode(hex, &key) || !IsAesKeyLength(key.size())) {
    *error = "--key wants 32, 48 or 64 hexadecimal digits (an AES-128, -192 or -256 key)";
    return false;
  }
  if (account.empty()) {
    dc09->key = std::move(key);
    return true;
  }
  // Compared upper-cased, so "abcd=..." after "ABCD=..." counts as the same account given twice.
  for (const auto& [known, ignored] : dc09->accountKeys) {
    if (Upper(known) == Upper(account)) {
      *error = "--key for account " + account + " is given twice";
      return false;
    }
  }
  // Stored under the account as typed, with its case kept.
  dc09->accountKeys.emplace(account, std::move(key));
  return true;
}

bool ParseReceiverSimArgs(const std::vector<std::string>& args, ReceiverSimSettings* s, std::string* error) {
  ReceiverOptions& o = s->options;
  // These record which options appeared at all, which the stored values cannot tell apart from
  // defaults. The checks after the loop need this.
  bool answerGiven = false;
  bool scriptGiven = false;
  bool keyGiven = false;
  bool maxConnectionsGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h") {
      s->help = true;
      continue;
    }
    // rfind with position 0 is a starts-with test; anything not beginning with "--", apart from
    // "-h", is refused.
    if (arg.rfind("--", 0) != 0) {
      *error = "unexpected argument: " + arg;
      return false;
    }
    std::string name = arg.substr(2);
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits, so "--key=1234=00AA..." gives name "key" and value
    // "1234=00AA...".
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    // A flag given a value, as in "--listen=1", is refused.
    if (FlagOptions().count(name) != 0) {
      if (hasValue) {
        *error = "--" + name + " takes no value";
        return false;
      }
    } else if (ValueOptions().count(name) != 0) {
      if (!hasValue) {
        // Without "=", the next argument is consumed as the value whatever it looks like, and i
        // moves past it.
        if (i + 1 >= args.size()) {
          *error = "--" + name + " needs a value";
          return false;
        }
        value = args[++i];
      }
    } else {
      *error = "unknown option: " + arg;
      return false;
    }
    // Builds the one-sentence error and returns false, so a branch can end with `return bad(...)`.
    // For example, "--port 70000" gives "bad --port: 70000 (0 to 65535)".
    auto bad = [&](const std::string& what) {
      *error = "bad --" + name + ": " + value + (what.empty() ? "" : " (" + what + ")");
      return false;
    };
    // Every name reaching this chain is in one of the two sets, and each has a branch below.
    // Options are applied in order, so a later one overwrites an earlier one.
    long long v = 0;
    if (name == "help") {
      s->help = true;
    } else if (name == "version") {
      s->version = true;
    } else if (name == "protocol") {
      if (value != "dc09" && value != "manitou" && value != "surgard") return bad("dc09, manitou or surgard");
      s->protocol = value;
    } else if (name == "listen") {
      o.transport = Transport::kListen;
    } else if (name == "connect") {
      // The last colon separates the port, so "[::1]:7000" splits correctly. A colon at position 0
      // (":7000") has no host and is refused. The port must be 1 to 65535 here, since 0 cannot be
      // dialled.
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0 || !ParseInt(value.substr(colon + 1), 1, 65535, &v)) {
        return bad("HOST:PORT");
      }
      o.transport = Transport::kConnect;
      o.host = value.substr(0, colon);
      // Brackets are stripped only around a non-empty host: "[::1]" becomes "::1", while "[]" is
      // kept as is.
      if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']') {
        o.host = o.host.substr(1, o.host.size() - 2);
      }
      // A later --host or --port still overwrites these, and a later --listen or --serial changes
      // the transport but keeps them.
      o.port = static_cast<int>(v);
    } else if (name == "serial") {
      o.transport = Transport::kSerial;
      o.serial.path = value;
    } else if (name == "baud") {
      if (!ParseInt(value, 1, 4000000, &v)) return bad("");
      o.serial.baudRate = static_cast<int>(v);
    } else if (name == "parity") {
      // Stored as given; nothing here checks the parity name.
      o.serial.parity = value;
    } else if (name == "data-bits") {
      if (!ParseInt(value, 5, 8, &v)) return bad("5 to 8");
      o.serial.dataBits = static_cast<int>(v);
    } else if (name == "stop-bits") {
      if (!ParseInt(value, 1, 2, &v)) return bad("1 or 2");
      o.serial.stopBits = static_cast<int>(v);
    } else if (name == "host") {
      o.host = value;
    } else if (name == "port") {
      if (!ParseInt(value, 0, 65535, &v)) return bad("0 to 65535");
      o.port = static_cast<int>(v);
    } else if (name == "log") {
      // An empty path would mean no log in main, so "--log=" is refused.
      if (value.empty()) return bad("a file name");
      s->logPath = value;
    } else if (name == "save-media") {
      // Whether this suits the protocol and is writable is checked after the loop, once --protocol
      // is final.
      s->manitou.saveDir = value;
    } else if (name == "key") {
      if (!ParseKeyOption(value, &s->dc09, error)) return false;
      keyGiven = true;
    } else if (name == "account") {
      size_t start = 0;
      // `<=` makes the loop visit the piece after a trailing comma. "1234," therefore yields an
      // empty account and is refused, as are "" and "1234,,ABCD". "1234,ABCD" adds two accounts,
      // and repeated --account options keep appending.
      while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        const std::string account = value.substr(start, comma - start);
        if (account.empty()) return bad("accounts separated by commas, none empty");
        o.checks.accounts.push_back(account);
        start = comma + 1;
      }
    } else if (name == "require-encryption") {
      o.checks.requireEncryption = true;
    } else if (name == "time-window") {
      if (!ParseTimeWindow(value, &o.checks.window)) {
        return bad("BEFORE,AFTER: seconds behind and ahead of the receiver's clock, each 0 to 31622400");
      }
    } else if (name == "duh-unknown") {
      o.checks.duhUnknown = true;
    } else if (name == "script") {
      std::string text = value;
      // "@FILE" reads the steps from FILE, at most kMaxScriptFile bytes; any other value is the
      // script text itself.
      if (!value.empty() && value[0] == '@') {
        std::string why;
        if (!common::ReadSmallRegularFile(value.substr(1), kMaxScriptFile, &text, &why)) {
          *error = "--script " + value + ": " + why;
          return false;
        }
      }
      std::string why;
      if (!ParseAnswerScript(text, &o.script, &why)) {
        *error = "bad --script: " + why;
        return false;
      }
      scriptGiven = true;
    } else if (name == "answer") {
      if (!ParseAnswerMode(value, &o.answer)) return bad("ack, nak, duh, silent or close");
      answerGiven = true;
    } else if (name == "answer-after") {
      // Any count from 0 to 2^60 is accepted. This also marks --answer as given, so it cannot be
      // combined with --script.
      if (!ParseInt(value, 0, 1LL << 60, &v)) return bad("");
      o.answerAfter = v;
      answerGiven = true;
    } else if (name == "stats-every") {
      if (!ParseInt(value, 1, 86400, &v)) return bad("1 to 86400 seconds");
      o.statsEverySeconds = v;
    } else if (name == "max-connections") {
      if (!ParseInt(value, 1, 100000, &v)) return bad("1 to 100000");
      o.maxConnections = static_cast<size_t>(v);
      maxConnectionsGiven = true;
    }
  }
  // --help and --version skip the rules that span options. Values were still checked in the loop,
  // so "--help --port x" fails.
  if (s->help || s->version) return true;
  if (scriptGiven && answerGiven) {
    *error = "--script replaces --answer and --answer-after; give one or the other";
    return false;
  }
  // Checked after the loop, so --key before --protocol dc09 is still accepted.
  if (s->protocol != "dc09" && keyGiven) {
    *error = "--key is for dc09 only";
    return false;
  }
  // Only the final transport counts: "--connect h:1 --max-connections 5 --listen" passes.
  if (o.transport != Transport::kListen && maxConnectionsGiven) {
    *error = "--max-connections is for --listen only";
    return false;
  }
  if (s->protocol != "manitou" && !s->manitou.saveDir.empty()) {
    *error = "--save-media is for manitou only";
    return false;
  }
  // Checked while parsing, so an unwritable directory stops the program before it starts.
  if (!s->manitou.saveDir.empty() && !platform::CanWriteTo(s->manitou.saveDir)) {
    *error = "--save-media: cannot write to " + s->manitou.saveDir;
    return false;
  }
  // Any name other than dc09 or manitou maps to surgard; the loop accepts only these three.
  const ProtocolFeatures features = s->protocol == "dc09"      ? Dc09Protocol::kFeatures
                                    : s->protocol == "manitou" ? ManitouProtocol::kFeatures
                                                               : SurgardProtocol::kFeatures;
  std::string why;
  if (!CheckFeatures(o, features, &why)) {
    // Names the option behind the failed feature check. The checks are tried in this order: DUH
    // answers, encryption, time stamps. If none of them fails, the fault is laid on the answer
    // settings: --script when one was given, otherwise --answer.
    const char* option = o.checks.duhUnknown && !features.duh               ? "--duh-unknown"
                         : o.checks.requireEncryption && !features.encryption ? "--require-encryption"
                         : o.checks.window.enabled && !features.stamps       ? "--time-window"
                         : scriptGiven                                         ? "--script"
                                                                               : "--answer";
    *error = fmt::format("{}: {} ({})", option, why, s->protocol);
    return false;
  }
  return true;
}

const char* ReceiverSimUsage() {
  // The limits in the text are those the receivers use.
  static const std::string usage = [] {
    // Built once, on first call, in a function-local static.
    std::string text = kUsage;
    const std::string mark = "@MANITOU_LIMIT@";
    const size_t at = text.find(mark);
    // If the limit is a whole number of MiB it is shown that way; for instance, a limit of
    // 16777216 would show "16 MiB". Otherwise it is shown as a byte count.
    const size_t mib = kMaxManitouPacket >> 20;
    text.replace(at, mark.size(),
                 mib << 20 == kMaxManitouPacket ? fmt::format("{} MiB", mib) : fmt::format("{} bytes", kMaxManitouPacket));
    return text;
  }();
  // The pointer stays valid for the rest of the program because `usage` is static.
  return usage.c_str();
}

}  // namespace sim
