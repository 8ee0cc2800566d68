#pragma once
// A CMS receiver for commissioning and tests. By default it listens on a
// loopback TCP port and accepts any number of transmitter connections; it can
// instead dial a transmitter that listens (and dial again whenever the
// connection drops), or read a serial line (reopened when it fails). It cuts
// each byte stream into messages,
// has a protocol parse and report every message, and answers it (ACK, NAK,
// DUH), stays silent or closes the connection, as configured, so that
// installations and tests can rehearse faults. The protocol part (how the
// stream is cut, what a message means, what the answers are) comes from a
// ReceiverProtocol; ProtocolReceiver<P> adds the typed record of every
// message that tests read.
//
// Thread safety: Start and Stop from one controlling thread; Messages,
// MessageCount, Port and SetAnswer from any thread. The report callback runs
// on the connection threads, one call at a time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {
class SerialPort;
}

namespace sim {

enum class AnswerMode { kAck, kNak, kDuh, kSilent, kClose };

// Parses "ack", "nak", "duh", "silent", "close".
bool ParseAnswerMode(std::string_view text, AnswerMode* mode);
std::string_view ToText(AnswerMode mode);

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
  Transport transport = Transport::kListen;
  SerialLine serial;             // kSerial only
};

// Cuts one connection's byte stream into messages.
class Splitter {
 public:
  virtual ~Splitter() = default;
  // Adds received bytes; returns the messages they completed.
  virtual std::vector<std::string> Add(std::string_view bytes) = 0;
};

// One received message as the protocol read it.
class Received {
 public:
  virtual ~Received() = default;
  // The report fields, in report order.
  [[nodiscard]] virtual nlohmann::ordered_json Fields() const = 0;
  // False when the message could not be read whole (bad check sums, broken
  // markup): a receiver does not acknowledge what it could not read.
  [[nodiscard]] virtual bool Readable() const = 0;
  // The bytes that answer the message in `mode` (kAck, kNak or kDuh); empty
  // when the protocol has no such answer.
  [[nodiscard]] virtual std::string Answer(AnswerMode mode) const = 0;
};

// The protocol part of a receiver. Parse may run on several connection
// threads at once.
class ReceiverProtocol {
 public:
  virtual ~ReceiverProtocol() = default;
  [[nodiscard]] virtual std::unique_ptr<Splitter> NewSplitter() const = 0;
  [[nodiscard]] virtual std::unique_ptr<Received> Parse(std::string_view raw) = 0;
};

class ReceiverServer {
 public:
  // Called once per received message with its report fields and what was done.
  using Report = std::function<void(const nlohmann::ordered_json& fields, std::string_view answer)>;

  // `protocol` must outlive the server.
  ReceiverServer(ReceiverOptions options, ReceiverProtocol& protocol, Report report = {});
  virtual ~ReceiverServer();  // stops
  ReceiverServer(const ReceiverServer&) = delete;
  ReceiverServer& operator=(const ReceiverServer&) = delete;

  // kListen: binds and listens; kConnect: starts dialing (a peer that is not
  // there yet is dialed again until it is); kSerial: opens the line. False
  // with `error` when the address, port or line cannot be used.
  [[nodiscard]] bool Start(std::string* error);
  // Closes the listener, every connection and the line, joins the threads.
  void Stop();

  // kListen: the port listened on; kConnect: the peer's port; kSerial: 0.
  int Port() const { return port_; }
  // Connections made (accepted or dialed) and line openings so far.
  int64_t Sessions() const { return sessions_.load(); }
  int64_t MessageCount() const { return count_.load(); }
  // Changes the answer from now on (tests switch a receiver between good and bad).
  void SetAnswer(AnswerMode mode, int64_t answerAfter = 0);

  // The report line of a message: its fields and "answer".
  static std::string ReportLine(const nlohmann::ordered_json& fields, std::string_view answer);

 private:
  bool StartListening(std::string* error);
  void AcceptLoop();
  void ConnectLoop();
  void SerialLoop(std::unique_ptr<platform::SerialPort> line);
  // One byte stream being served. `read` waits a short while (about 200 ms)
  // for bytes: their count, 0 when none came, -1 when the stream ended or
  // failed. `write` sends all of an answer; false when it could not.
  struct Stream {
    std::function<long(std::span<char>)> read;
    std::function<bool(std::string_view)> write;
  };
  // Reads, answers and reports until the peer or the line ends or Stop.
  void Serve(const Stream& stream);
  // Keeps `fd` where Stop can shut it down, serves it, then closes it.
  void ServeAndClose(int fd);
  // Sleeps up to `ms` in short steps; false as soon as Stop has begun.
  bool Pause(int ms);
  // What to do with the next message, by the count so far.
  AnswerMode NextAnswer();

  const ReceiverOptions options_;
  ReceiverProtocol& protocol_;
  const Report report_;
  int listenFd_ = -1;
  int port_ = 0;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> sessions_{0};
  std::thread acceptThread_;  // the accept, dial or serial loop

  mutable std::mutex mu_;
  AnswerMode answer_;                     // guarded by mu_
  int64_t answerAfter_;                   // guarded by mu_
  std::vector<std::thread> connThreads_;  // guarded by mu_
  std::vector<int> connFds_;              // guarded by mu_
  std::mutex reportMu_;                   // serialises report_ calls
};

// A receiver of protocol P that also keeps every message it read, typed.
// P provides: `Message` (copyable), `Splitter` (Add(bytes) -> messages),
// `Message Parse(std::string_view) const`, `bool Readable(const Message&) const`,
// `std::string Answer(AnswerMode, const Message&) const` and
// `nlohmann::ordered_json Fields(const Message&) const`.
template <typename P>
class ProtocolReceiver final : public ReceiverServer {
 public:
  using Message = typename P::Message;

  explicit ProtocolReceiver(ReceiverOptions options, P protocol = {}, Report report = {})
      : ReceiverServer(std::move(options), adapter_, std::move(report)),
        adapter_(std::move(protocol)) {}
  ~ProtocolReceiver() override { Stop(); }

  // Every message received so far, in arrival order.
  std::vector<Message> Messages() const {
    std::lock_guard lock(adapter_.mu);
    return adapter_.messages;
  }

 private:
  struct Adapter final : ReceiverProtocol {
    explicit Adapter(P p) : protocol(std::move(p)) {}
    struct One final : Received {
      One(const P& p, Message m) : protocol(p), message(std::move(m)) {}
      nlohmann::ordered_json Fields() const override { return protocol.Fields(message); }
      bool Readable() const override { return protocol.Readable(message); }
      std::string Answer(AnswerMode mode) const override { return protocol.Answer(mode, message); }
      const P& protocol;
      Message message;
    };
    struct Cutter final : Splitter {
      std::vector<std::string> Add(std::string_view bytes) override { return splitter.Add(bytes); }
      typename P::Splitter splitter;
    };
    std::unique_ptr<Splitter> NewSplitter() const override { return std::make_unique<Cutter>(); }
    std::unique_ptr<Received> Parse(std::string_view raw) override {
      Message m = protocol.Parse(raw);
      {
        std::lock_guard lock(mu);
        messages.push_back(m);
      }
      return std::make_unique<One>(protocol, std::move(m));
    }
    P protocol;
    mutable std::mutex mu;
    std::vector<Message> messages;  // guarded by mu
  };
  Adapter adapter_;
};

}  // namespace sim
