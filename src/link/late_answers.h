#pragma once
// Keeps the answers on one long-lived connection with their messages.
//
// A CMS answers every message in order, but an answer may come after the
// exchange that waited for it has given up. Left in the socket, it would be
// read as the answer to whatever goes out next; on links whose answers name
// no message (a bare ACK byte, an acknowledgement with a token of its own)
// nothing could tell them apart. So before a message is written:
//  - bytes already waiting are dropped: they answer an earlier message;
//  - when the last exchange gave up on its answer (it is owed) and owing is
//    on, the owed answer gets up to the exchange's time limit to come first.
//    If it comes and the message is the same bytes as the owed one (the same
//    message sent again), it is that message's answer, and nothing is
//    written: the CMS has the message. Otherwise it is dropped, and the
//    message goes out.
// An answer later than that is still read by the next exchange; a link whose
// answers name their message (a DC-09 sequence number) turns owing off and
// checks the answer itself.
//
// Not thread-safe: the owner calls it under the lock that serialises the
// connection's exchanges, and calls Forget() whenever the connection changes.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace cmslink {

class LateAnswers {
 public:
  // `logPrefix` starts the line that reports dropped bytes ("plugin", "TCPCon").
  explicit LateAnswers(std::string_view logPrefix) : prefix_(logPrefix) {}

  // Whether a timed-out exchange leaves its answer owed (default true).
  void SetOwing(bool on) { owing_ = on; }

  // Before `message` is written on `fd`. Returns the size of the owed answer
  // read into `buffer` when it answers `message` (the caller returns it as the
  // exchange's answer and writes nothing), else 0.
  size_t BeforeWrite(int fd, std::string_view message, std::span<char> buffer, int timeoutSeconds);
  // After the exchange's read: an exchange that got no answer owes one.
  void AfterRead(std::string_view message, bool answered);
  // A new connection, or none: nothing is owed.
  void Forget() { owed_.clear(); owes_ = false; }

 private:
  std::string prefix_;
  bool owing_ = true;
  bool owes_ = false;
  std::string owed_;  // the message whose answer is owed
};

}  // namespace cmslink
