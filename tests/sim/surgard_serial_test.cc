// The serial transport of the Sur-Gard receiver over a pseudo-terminal pair.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "sim/surgard_receiver.h"

namespace sim {
namespace {

using namespace std::chrono_literals;

const std::string kDc4(1, '\x14');

// Reads what comes back on the terminal `fd` within 2 s.
std::string ReadSome(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return "";
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(SurgardTransport, SerialLineIsAnsweredAndReopenedAfterAClose) {
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  platform::UniqueFd cms(master), keep(slave);
  ReceiverOptions o;
  o.transport = Transport::kSerial;
  o.serial.path = name;
  o.serial.parity = "NONE";  // any case
  o.answerAfter = 1;
  o.answer = AnswerMode::kClose;
  SurgardReceiver rx(o);
  std::string error;
  ASSERT_TRUE(rx.Start(&error)) << error;
  const std::string line = "5011 181234113001005" + kDc4;
  ASSERT_EQ(::write(cms.Get(), line.data(), line.size()), ssize_t(line.size()));
  EXPECT_EQ(ReadSome(cms.Get()), "\x06");
  // The second line closes the port; the receiver opens it again.
  ASSERT_EQ(::write(cms.Get(), line.data(), line.size()), ssize_t(line.size()));
  ASSERT_TRUE(WaitFor([&] { return rx.Sessions() >= 2; }));
  rx.SetAnswer(AnswerMode::kAck);
  ASSERT_EQ(::write(cms.Get(), line.data(), line.size()), ssize_t(line.size()));
  EXPECT_EQ(ReadSome(cms.Get()), "\x06");
  rx.Stop();
}

}  // namespace
}  // namespace sim
