#pragma once
// What forwarding is measured against: the bare exchange of the same message
// and its answer with the same loopback receiver over one TCP connection
// (Nagle off, as on the plugins' own connections), `exchanges` times per
// iteration. Every forwarding bench measures its raw exchange this way, so
// the ratios of the benches can be compared.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

namespace bench {

inline void RawPingPong(benchmark::State& state, int port, std::string_view message, int exchanges) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    state.SkipWithError("connect failed");
    ::close(fd);
    return;
  }
  char buffer[256];
  for (auto _ : state) {
    for (int i = 0; i < exchanges; ++i) {
      if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()) ||
          ::recv(fd, buffer, sizeof(buffer), 0) <= 0) {
        state.SkipWithError("no answer");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * exchanges);
  ::close(fd);
}

}  // namespace bench
