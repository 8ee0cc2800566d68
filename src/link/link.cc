#include "link/link.h"

#include "link/serial_client.h"
#include "link/tcp_multi_client.h"
#include "link/tcp_server.h"

namespace cmslink {

Exchange MultiClientLink::SendRecv(std::string_view message, std::span<char> buffer,
                                   int timeoutSeconds) {
  MultiExchange ex = client_.SendAndRecv(message, buffer, timeoutSeconds);
  return {ex.code, ex.bytes};
}

bool MultiClientLink::IsConnected() const { return client_.IsConnected(); }

Exchange ServerLink::SendRecv(std::string_view message, std::span<char> buffer,
                              int timeoutSeconds) {
  return server_.SendRecvAckWithTimout(message, buffer, timeoutSeconds);
}

bool ServerLink::IsConnected() const {
  return server_.GetPortState() == TCPServer::kPortConnected;
}

Exchange SerialLink::SendRecv(std::string_view message, std::span<char> buffer,
                              int timeoutSeconds) {
  return serial_.SendRecvAckWithTimout(message, buffer, timeoutSeconds);
}

bool SerialLink::IsConnected() const { return serial_.IsConnected(); }

}  // namespace cmslink
