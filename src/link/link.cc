/*
 * Adapts the three link classes to Link by forwarding both calls to the referenced object,
 * repacking the multi-client's MultiExchange into an Exchange.
 */
#include "link/link.h"

#include "link/serial_client.h"
#include "link/tcp_multi_client.h"
#include "link/tcp_server.h"

namespace cmslink {

Exchange MultiClientLink::SendRecv(std::string_view message, std::span<char> buffer,
                                   int timeoutSeconds, MessageId id) {
  MultiExchange ex = client_.SendAndRecv(message, buffer, timeoutSeconds, id);
  return {ex.code, ex.bytes};
}

bool MultiClientLink::IsConnected() const { return client_.IsConnected(); }

Exchange ServerLink::SendRecv(std::string_view message, std::span<char> buffer,
                              int timeoutSeconds, MessageId id) {
  return server_.SendRecvAckWithTimout(message, buffer, timeoutSeconds, id);
}

bool ServerLink::IsConnected() const {
  // Only kPortConnected counts as connected; every other port state reads as not connected.
  return server_.GetPortState() == TCPServer::kPortConnected;
}

Exchange SerialLink::SendRecv(std::string_view message, std::span<char> buffer,
                              int timeoutSeconds, MessageId id) {
  // timeoutSeconds is passed on, but the serial link ignores it and waits its port's read limit
  // instead.
  return serial_.SendRecvAckWithTimout(message, buffer, timeoutSeconds, id);
}

bool SerialLink::IsConnected() const { return serial_.IsConnected(); }

}  // namespace cmslink
