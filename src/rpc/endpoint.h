#pragma once
// The local endpoint kinds a plugin listens on, and listening itself.
// tcp: "127.0.0.1:<port>" from 1024 upward, 500 attempts. unix: a fresh
// 8-character random name in the working directory, 4 attempts; the socket
// file is created readable and writable by the owner only.
//
// Thread safety: an Endpoint is used by one thread (the server's Run).

#include <memory>
#include <string>

#include "platform/socket.h"

namespace rilko {

// The 64 characters of tokens and socket names.
inline constexpr std::string_view kRandomAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual const char* Proto() const = 0;
  // The address of the next attempt.
  virtual std::string NextAddr() = 0;
  virtual int Retries() const = 0;
};

// "tcp" gives the tcp kind; every other value the unix kind.
[[nodiscard]] std::unique_ptr<Endpoint> MakeEndpoint(const std::string& proto);

// Opens a listening socket (close-on-exec) for `proto` on `addr`. Returns it,
// or an invalid one with `error` set ("listen tcp 127.0.0.1:1024: bind: ...").
[[nodiscard]] platform::UniqueFd Listen(const std::string& proto, const std::string& addr, std::string* error);

}  // namespace rilko
