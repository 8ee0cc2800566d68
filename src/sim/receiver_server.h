#pragma once
// A CMS receiver for commissioning and tests. By default it listens on a
// loopback TCP port and serves many transmitter connections at once from
// one thread that waits on all of them; it can instead dial a transmitter
// that listens (and dial again whenever the connection drops), or read a
// serial line (reopened when it fails). It cuts each byte stream into
// messages, has a protocol parse every message, checks it as a strict
// receiver would (account, encryption, time stamp, known codes; see
// message_checks.h), answers it as the fault script says (ACK, NAK, DUH,
// silence or a close, each optionally delayed), counts what happened and
// reports every message with its receive time, its peer and the meaning of
// its event codes. Bytes that frame as no message are reported as unreadable
// (see receiver_session.h); a message too long to read is answered like any
// other it cannot read. The protocol part (how the stream is cut, what a
// message means, what the answers are) comes from a ReceiverProtocol;
// ProtocolReceiver<P> adds the typed record of every message that tests read.
//
// What it holds is bounded: one thread for all connections (plus one for the
// statistics line when asked for), at most ReceiverOptions::maxConnections
// connections, and per connection one read's bytes, what its splitter keeps
// of a message not yet ended (the protocol's largest message) and
// ReceiverSession::kMaxOutput bytes of answers not yet written.
//
// Thread safety: Start and Stop from one controlling thread; Messages,
// MessageCount, Sessions, Port, SetAnswer, SetScript and StatsLine from any
// thread. The report callback runs on the receiver's serving thread, one
// call at a time; the statistics callback on its statistics thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/answer_script.h"
#include "sim/message_checks.h"
#include "sim/message_facts.h"
#include "sim/receiver_counters.h"
#include "sim/receiver_protocol.h"
#include "sim/receiver_session.h"

namespace common {
class Clock;
}

namespace platform {
class SerialPort;
}

namespace sim {

// Where the byte stream comes from.
enum class Transport {
  kListen,   // listen on host:port, accept any number of connections
  kConnect,  // dial host:port; dial again a moment after the connection ends
  kSerial,   // a serial line (or a pseudo-terminal), reopened a moment after it fails
};

// Line settings of the serial transport.
struct SerialLine {
  std::string path;             // device path, for example /dev/ttyS0 or a pty
  int baudRate = 9600;
  std::string parity = "none";  // none, odd, even, mark or space (any case)
  int dataBits = 8;             // 5 .. 8
  int stopBits = 1;             // 1 or 2
};

struct ReceiverOptions {
  std::string host = "127.0.0.1";
  int port = 0;                  // kListen: 0 picks a free port; kConnect: the peer's port
  AnswerMode answer = AnswerMode::kAck;
  int64_t answerAfter = 0;       // ACK the first N messages, then `answer`
  AnswerScript script;           // default empty: the script of `answer` and `answerAfter`
  CheckOptions checks;           // default: no checks beyond reading the message
  Transport transport = Transport::kListen;
  SerialLine serial;             // kSerial only
  int64_t statsEverySeconds = 0;  // default 0: no periodic statistics line
  // kListen: connections served at once; one more is accepted and closed at
  // once, and counted as refused.
  size_t maxConnections = 1000;
  // ProtocolReceiver: keep every message for Messages(); false for a
  // receiver that runs for long (nothing is kept).
  bool keepMessages = true;
  // The receive times, the time stamp checks, the answers' own time stamps,
  // script delays, the quiet second of unreadable bytes and the statistics
  // period; default nullptr: the system clock. Must outlive the server.
  common::Clock* clock = nullptr;
};

// False with `error` when `options` ask for what a protocol with `features`
// lacks: a DUH answer (in the script or for unknown codes), encryption to
// require, time stamps to check.
[[nodiscard]] bool CheckFeatures(const ReceiverOptions& options, ProtocolFeatures features, std::string* error);

class ReceiverServer : private SessionHost {
 public:
  // Called once per received message with its report fields and what was
  // done. The fields: "time" (the receive time, ISO 8601 local time with
  // milliseconds), "peer" (address:port, or the serial line's path), the
  // protocol's own fields, then "decoded" (the meaning of each event code,
  // see Describe), "stamp_skew_s" (time stamp minus receive time, seconds),
  // "refused" (why a check refused it), "script_step" (when the script has
  // several steps) and "delay_ms" (when the step delays its answer), each
  // only when it applies. Also called for bytes that framed as no message,
  // with the answer "none" and the fields of UnreadableFields.
  using Report = std::function<void(const nlohmann::ordered_json& fields, std::string_view answer)>;
  // Called with the statistics line every ReceiverOptions::statsEverySeconds.
  using StatsReport = std::function<void(const nlohmann::ordered_json& line)>;

  // `protocol` must outlive the server.
  ReceiverServer(ReceiverOptions options, ReceiverProtocol& protocol, Report report = {},
                 StatsReport stats = {});
  virtual ~ReceiverServer();  // stops
  ReceiverServer(const ReceiverServer&) = delete;
  ReceiverServer& operator=(const ReceiverServer&) = delete;

  // kListen: binds and listens; kConnect: starts dialing (a peer that is not
  // there yet is dialed again until it is); kSerial: opens the line. False
  // with `error` when the address, port or line cannot be used, or when the
  // options ask for what the protocol lacks (a DUH answer, encryption, time
  // stamps).
  [[nodiscard]] bool Start(std::string* error);
  // Closes the listener, every connection and the line, joins the threads.
  // Unreadable bytes still gathered are reported; answers that wait for
  // their delay are dropped.
  void Stop();

  // kListen: the port listened on; kConnect: the peer's port; kSerial: 0.
  int Port() const { return port_; }
  // Connections made (accepted or dialed) and line openings so far.
  int64_t Sessions() const { return sessions_.load(); }
  // Connections (or lines) being served now.
  int64_t OpenSessions() const { return open_.load(); }
  int64_t MessageCount() const { return count_.load(); }
  // Changes the answer from now on (tests switch a receiver between good and bad).
  void SetAnswer(AnswerMode mode, int64_t answerAfter = 0);
  // Runs `script` from its first step for the messages from now on; a step
  // whose answer the protocol lacks answers nothing. REQUIRES: `script` is
  // not empty.
  void SetScript(AnswerScript script);

  // The statistics line: {"stats":`why`,"time":..., then the counters of
  // ReceiverCounters::ToJson}.
  nlohmann::ordered_json StatsLine(std::string_view why) const;

  // The report line of a message: its fields and "answer".
  static std::string ReportLine(const nlohmann::ordered_json& fields, std::string_view answer);
  // `line` as one line of JSON text (no line feed); bytes that are not UTF-8
  // are replaced.
  static std::string JsonText(const nlohmann::ordered_json& line);
  // The report fields of unreadable bytes from `peer`: "time" (when the
  // first of them arrived), "peer", "kind":"unreadable", "bytes" (how many),
  // "first_bytes" (the first ones, escaped; see EscapeBytes) and
  // "looks_like" (the protocol they look like; only when they look like one).
  static nlohmann::ordered_json UnreadableFields(const std::string& peer, const UnreadableBytes::Report& report);

 private:
  bool StartListening(std::string* error);
  // Serves the listener and every connection it accepts, on one thread.
  void PollLoop();
  void ConnectLoop();
  void SerialLoop(std::unique_ptr<platform::SerialPort> line);
  // One byte stream being served by a thread of its own. `read` waits a
  // short while (about 200 ms) for bytes: their count, 0 when none came, -1
  // when the stream ended or failed. `write` sends all of an answer; false
  // when it could not.
  struct Stream {
    std::function<long(std::span<char>)> read;
    std::function<bool(std::string_view)> write;
    // Whether the peer has ended the connection, asked without reading;
    // empty where that cannot be told (a line).
    std::function<bool()> ended;
  };
  // Reads, answers and reports until the peer or the line ends or Stop;
  // `peer` names the other end.
  void Serve(const Stream& stream, const std::string& peer);
  // SessionHost: checks, counts and reports one message; its answer.
  Decision Decide(const std::string& peer, const Piece& piece, int64_t arrivedMs) override;
  void ReportUnreadable(const std::string& peer, const UnreadableBytes::Report& report) override;
  common::Clock& SessionClock() override { return clock_; }
  void StatsLoop(std::stop_token stop);
  // Serves a dialed connection `fd`, then closes it.
  void ServeAndClose(int fd);
  // Sleeps up to `ms` in short steps; false as soon as Stop has begun.
  bool Pause(int ms);
  // The script's turn for the next message, and whether the script has
  // several steps.
  ScriptCursor::Turn NextTurn(bool* severalSteps);

  // Constant after construction
  const ReceiverOptions options_;
  ReceiverProtocol& protocol_;
  const Report report_;
  const StatsReport stats_;
  common::Clock& clock_;
  ReceiverCounters counters_;

  // Set by Start, read by the threads it starts, reset by Stop after joining them
  int listenFd_ = -1;
  int port_ = 0;
  bool started_ = false;
  std::stop_source stopSource_;  // Stop's request ends the statistics loop
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> sessions_{0};
  std::atomic<int64_t> open_{0};
  std::thread serveThread_;  // the poll, dial or serial loop
  std::jthread statsThread_;

  mutable std::mutex mu_;
  ScriptCursor cursor_;                   // guarded by mu_
  size_t scriptSteps_ = 1;                // guarded by mu_
  std::mutex reportMu_;                   // serialises report_ calls
};

// A receiver of protocol P that also keeps every message it read, typed.
// P provides: `Message` (copyable), `Splitter` (a sim::Splitter), or
// `std::unique_ptr<Splitter> NewSplitter() const` for a splitter made with
// settings, `static constexpr ProtocolFeatures kFeatures`,
// `Message Parse(std::string_view) const`, `bool Readable(const Message&) const`,
// `MessageFacts Facts(const Message&) const`,
// `std::string Answer(AnswerMode, const Message&) const` (or, for answers that
// carry the receiver's time, `Answer(AnswerMode, const Message&, int64_t nowUnix)`)
// and `nlohmann::ordered_json Fields(const Message&) const`.
template <typename P>
class ProtocolReceiver final : public ReceiverServer {
 public:
  using Message = typename P::Message;

  explicit ProtocolReceiver(ReceiverOptions options, P protocol = {}, Report report = {},
                            StatsReport stats = {})
      : ReceiverServer(options, adapter_, std::move(report), std::move(stats)),
        adapter_(std::move(protocol), options.keepMessages) {}
  ~ProtocolReceiver() override { Stop(); }

  // Every message received so far, in arrival order (none without
  // ReceiverOptions::keepMessages).
  std::vector<Message> Messages() const {
    std::lock_guard lock(adapter_.mu);
    return adapter_.messages;
  }

 private:
  struct Adapter final : ReceiverProtocol {
    Adapter(P p, bool keep) : protocol(std::move(p)), keepMessages(keep) {}
    struct One final : Received {
      One(const P& p, Message m) : protocol(p), message(std::move(m)) {}
      nlohmann::ordered_json Fields() const override { return protocol.Fields(message); }
      bool Readable() const override { return protocol.Readable(message); }
      MessageFacts Facts() const override { return protocol.Facts(message); }
      std::string Answer(AnswerMode mode, int64_t nowUnix) const override {
        if constexpr (requires { protocol.Answer(mode, message, nowUnix); }) {
          return protocol.Answer(mode, message, nowUnix);
        } else {
          return protocol.Answer(mode, message);
        }
      }
      const P& protocol;
      Message message;
    };
    ProtocolFeatures Features() const override { return P::kFeatures; }
    std::unique_ptr<Splitter> NewSplitter() const override {
      if constexpr (requires { protocol.NewSplitter(); }) {
        return protocol.NewSplitter();
      } else {
        return std::make_unique<typename P::Splitter>();
      }
    }
    std::unique_ptr<Received> Parse(std::string_view raw) override {
      Message m = protocol.Parse(raw);
      if (keepMessages) {
        std::lock_guard lock(mu);
        messages.push_back(m);
      }
      return std::make_unique<One>(protocol, std::move(m));
    }
    P protocol;
    const bool keepMessages;
    mutable std::mutex mu;
    std::vector<Message> messages;  // guarded by mu
  };
  Adapter adapter_;
};

}  // namespace sim
