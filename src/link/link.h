#pragma once
// The transport a plugin's send loop and heartbeat talk to, so that they pick
// the TCP client pair, the TCP server or the serial port by settings without
// knowing the class. Adapters below wrap the three link classes; they do not
// own them (the plugin object does, for the life of the process).
//
// Thread safety: as the wrapped link (all three are safe from any thread).

#include <span>
#include <string_view>

#include "link/link_result.h"
#include "link/message_id.h"

namespace cmslink {

class TCPMultiClient;
class TCPServer;
class SerialClient;

class Link {
 public:
  virtual ~Link() = default;
  // One write of `message` (message `id`: see link/message_id.h), then its
  // answer read into `buffer` (the caller's fresh, zero-filled buffer) within
  // `timeoutSeconds`. Returns the result code and the number of bytes read;
  // failures are logged by the link. An answer is only ever one that belongs
  // to `id` (link/answer_ledger.h).
  [[nodiscard]] virtual Exchange SendRecv(std::string_view message, std::span<char> buffer,
                                          int timeoutSeconds, MessageId id) = 0;
  [[nodiscard]] virtual bool IsConnected() const = 0;
};

// The primary/secondary TCP client pair (SendAndRecv over the current link).
class MultiClientLink final : public Link {
 public:
  explicit MultiClientLink(TCPMultiClient& client) : client_(client) {}
  [[nodiscard]] Exchange SendRecv(std::string_view message, std::span<char> buffer,
                                  int timeoutSeconds, MessageId id) override;
  [[nodiscard]] bool IsConnected() const override;

 private:
  TCPMultiClient& client_;
};

// The listening link: exchanges over the accepted CMS connection. Connected
// means a CMS connection is held (port state 2).
class ServerLink final : public Link {
 public:
  explicit ServerLink(TCPServer& server) : server_(server) {}
  [[nodiscard]] Exchange SendRecv(std::string_view message, std::span<char> buffer,
                                  int timeoutSeconds, MessageId id) override;
  [[nodiscard]] bool IsConnected() const override;

 private:
  TCPServer& server_;
};

// The serial port (the port's own read limit applies, not `timeoutSeconds`).
class SerialLink final : public Link {
 public:
  explicit SerialLink(SerialClient& serial) : serial_(serial) {}
  [[nodiscard]] Exchange SendRecv(std::string_view message, std::span<char> buffer,
                                  int timeoutSeconds, MessageId id) override;
  [[nodiscard]] bool IsConnected() const override;

 private:
  SerialClient& serial_;
};

}  // namespace cmslink
