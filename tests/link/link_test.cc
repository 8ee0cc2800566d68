/*
 * Runs one contract test against three transports: multi-client TCP, TCP server, and serial over a
 * pseudo-terminal. Each is wrapped in a Rig that builds the transport, a peer answering "ACK", and
 * the Link adapter over it. The parameterized test makes three exchanges that must each return
 * "ACK". It then calls Disconnect and expects the link to report not connected and a send to give
 * no answer and no bytes. A separate test checks that every LinkResult code has its own text and
 * that casting 7 gives "unknown".
 */
#include "link/link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "common/applog.h"
#include "common/clock.h"
#include "link/scripted_receiver.h"
#include "platform/socket.h"
#include "link/serial_client.h"
#include "link/tcp_multi_client.h"
#include "link/tcp_server.h"

namespace cmslink {
namespace {

using namespace std::chrono_literals;

// One transport set up with a peer that answers "ACK" to every message.
class Rig {
 public:
  virtual ~Rig() = default;
  virtual Link& link() = 0;
  // Makes the transport unusable the way its owner would find it.
  virtual void Disconnect() = 0;
};

class MultiClientRig : public Rig {
 public:
  MultiClientRig() {
    multi_.SetConfig({"127.0.0.1", receiver_.Port(), false, "", 0, 0});
    EXPECT_TRUE(multi_.Start());
  }
  ~MultiClientRig() override { (void)multi_.Stop(); }
  Link& link() override { return link_; }
  void Disconnect() override { (void)multi_.NotifyConAbnormal(); }

 private:
  linktest::ScriptedReceiver receiver_;
  common::FakeClock clock_;
  // Declared after receiver_ and clock_, so both exist when multi_ is built and outlive it; link_
  // wraps multi_ and so comes last.
  TCPMultiClient multi_{clock_};
  MultiClientLink link_{multi_};
};

class ServerRig : public Rig {
 public:
  ServerRig() {
    // The rig dials whatever port ListeningPort() reports after Start, not a fixed one.
    server_.SetConfig({"", 0});
    EXPECT_TRUE(server_.Start());
    std::string err;
    cms_ = platform::DialTcp("127.0.0.1", server_.ListeningPort(), 2, &err);
    auto end = std::chrono::steady_clock::now() + 5s;
    // Polls in real time, up to 5 s, until the server has taken the connection, so the contract
    // test's first IsConnected check does not race it.
    while (!link_.IsConnected() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    answerer_ = std::thread([this] {
      char buf[256];
      // Writes one "ACK" per received chunk and ends when recv returns 0 or an error, which the
      // server closing the connection brings about.
      while (::recv(cms_.Get(), buf, sizeof buf, 0) > 0) {
        std::string err;
        (void)platform::WriteAll(cms_.Get(), std::string_view("ACK"), &err);
      }
    });
  }
  // The server is stopped before the join: while the connection stays open, recv keeps the
  // answerer blocked and join would not return.
  ~ServerRig() override {
    (void)server_.Stop();
    answerer_.join();
  }
  Link& link() override { return link_; }
  void Disconnect() override { server_.ResetCons(); }

 private:
  TCPServer server_;
  ServerLink link_{server_};
  platform::UniqueFd cms_;
  std::thread answerer_;
};

class SerialRig : public Rig {
 public:
  SerialRig() {
    int master = -1, slave = -1;
    char name[256] = {};
    // The master end plays the CMS; the slave stays open, and the client opens the slave by the
    // returned name.
    EXPECT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    cms_ = platform::UniqueFd(master);
    slave_ = platform::UniqueFd(slave);
    serial_.SetConfig({name, 9600, 8, 1, "None"});
    serial_.InitSerialTimeout(2);
    EXPECT_TRUE(serial_.Start());
    answerer_ = std::thread([this] {
      char buf[256];
      for (;;) {
        pollfd p{cms_.Get(), POLLIN, 0};
        // The 50 ms poll lets the thread check done_ even when nothing arrives; a poll error also
        // ends it.
        if (::poll(&p, 1, 50) < 0 || done_) break;
        if (p.revents & POLLIN) {
          if (::read(cms_.Get(), buf, sizeof buf) <= 0) break;
          if (::write(cms_.Get(), "ACK", 3) != 3) break;
        }
      }
    });
  }
  ~SerialRig() override {
    // The answerer sees done_ within one 50 ms poll, so the join returns before the port is
    // stopped.
    done_ = true;
    answerer_.join();
    (void)serial_.Stop();
  }
  Link& link() override { return link_; }
  void Disconnect() override { (void)serial_.Stop(); }

 private:
  platform::UniqueFd cms_;
  platform::UniqueFd slave_;
  SerialClient serial_;
  SerialLink link_{serial_};
  std::atomic<bool> done_{false};
  std::thread answerer_;
};

struct RigCase {
  const char* name;
  std::function<std::unique_ptr<Rig>()> make;
};
// Keeps the registered test names stable (gtest would otherwise print the
// case's raw bytes).
void PrintTo(const RigCase& c, std::ostream* os) { *os << c.name; }

class LinkContractTest : public ::testing::TestWithParam<RigCase> {};

TEST_P(LinkContractTest, ExchangesWhileConnectedAndRefusesWithoutSendingAfter) {
  applog::Capture log;
  std::unique_ptr<Rig> rig = GetParam().make();
  Link& link = rig->link();
  ASSERT_TRUE(link.IsConnected());
  std::array<char, 64> buffer{};
  for (int i = 0; i < 3; ++i) {
    Exchange ex = link.SendRecv("MSG", buffer, 2, NewMessageId());
    ASSERT_EQ(ex.code, LinkResult::kAnswer) << ToText(ex.code);
    EXPECT_EQ(std::string(buffer.data(), ex.bytes), "ACK");
  }
  // After Disconnect any code other than kAnswer passes, since each transport reports the loss its
  // own way, but no bytes may come back.
  rig->Disconnect();
  EXPECT_FALSE(link.IsConnected());
  Exchange ex = link.SendRecv("MSG", buffer, 1, NewMessageId());
  EXPECT_NE(ex.code, LinkResult::kAnswer);
  EXPECT_EQ(ex.bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    AllLinks, LinkContractTest,
    ::testing::Values(RigCase{"MultiClient", [] { return std::unique_ptr<Rig>(new MultiClientRig); }},
                      RigCase{"Server", [] { return std::unique_ptr<Rig>(new ServerRig); }},
                      RigCase{"Serial", [] { return std::unique_ptr<Rig>(new SerialRig); }}),
    [](const ::testing::TestParamInfo<RigCase>& info) { return std::string(info.param.name); });

TEST(LinkResultText, EveryCodeHasItsOwnText) {
  const LinkResult all[] = {LinkResult::kAnswer,      LinkResult::kStopped,
                            LinkResult::kNotConnected, LinkResult::kNotOpened,
                            LinkResult::kNoDeadline,  LinkResult::kWriteFailed,
                            LinkResult::kPartialRead, LinkResult::kNoAnswer};
  std::set<std::string_view> texts;
  // The set drops duplicate texts, so its size equals the number of codes only when every text
  // differs.
  for (LinkResult r : all) texts.insert(ToText(r));
  EXPECT_EQ(texts.size(), std::size(all));
  EXPECT_EQ(ToText(static_cast<LinkResult>(7)), "unknown");
}

}  // namespace
}  // namespace cmslink
