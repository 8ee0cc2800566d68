// The receiver under load, measured from inside the process: thousands of
// connections held and cycled cost no thread each, and threads, descriptors
// and heap return to their idle level once they close; a Manitou packet
// longer than the receiver reads is answered Nak, with a line and a count,
// and the memory it took comes back.
//
// The heap is counted by this test's own operator new and delete (bytes
// live), so the figures hold for every thread of the process.
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "sim/dc09_receiver.h"
#include "sim/manitou_receiver.h"

namespace {
std::atomic<int64_t> gLiveBytes{0};
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  gLiveBytes += static_cast<int64_t>(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  gLiveBytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace sim {
namespace {

using namespace std::chrono_literals;

const std::string kHeartbeat = "\nDBA30013\"NULL\"0001L0#1234[]\r";

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return done();
}

int Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

int Descriptors() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n - 1;  // the directory's own descriptor
}

// Raises the descriptor limit to hold `needed`; false when the system does not allow that many.
bool AllowDescriptors(rlim_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= needed) return true;
  if (limit.rlim_max < needed) return false;
  limit.rlim_cur = needed;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Reads from `fd` until `want` has arrived (or 10 s passed); what came.
std::string ReadUntil(int fd, const std::string& want) {
  std::string got;
  char buf[512];
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
    if (platform::WaitReadable(fd, 100) <= 0) continue;
    std::string error;
    const long n = platform::ReceiveSome(fd, buf, &error);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Opens `n` connections, has each exchange a heartbeat for an ACK; they stay open.
std::vector<platform::UniqueFd> ConnectAndExchange(int port, int n) {
  std::vector<platform::UniqueFd> clients;
  for (int i = 0; i < n; ++i) {
    std::string error;
    platform::UniqueFd fd = platform::DialTcp("127.0.0.1", port, 5, &error);
    EXPECT_TRUE(fd) << error;
    if (!fd) break;
    clients.push_back(std::move(fd));
  }
  for (const platform::UniqueFd& c : clients) {
    std::string error;
    EXPECT_TRUE(platform::WriteAll(c.Get(), kHeartbeat, &error)) << error;
  }
  int acks = 0;
  for (const platform::UniqueFd& c : clients) acks += ReadUntil(c.Get(), "\"ACK\"0001").find("\"ACK\"") != std::string::npos;
  EXPECT_EQ(acks, n);
  return clients;
}

TEST(ReceiverLoad, ThousandsOfConnectionsHeldAndCycledCostNoThreadEachAndLeaveNothingBehind) {
  constexpr int kHeld = 3000;
  constexpr int kRounds = 6;
  constexpr int kPerRound = 1000;
  // Both ends of every connection live in this process.
  if (!AllowDescriptors(2 * kHeld + 256)) GTEST_SKIP() << "the system allows too few descriptors";
  ReceiverOptions o;
  o.maxConnections = kHeld;
  o.keepMessages = false;
  Dc09Receiver rx(o);
  std::string error;
  ASSERT_TRUE(rx.Start(&error)) << error;
  // The idle level: once the receiver has served a connection (its first
  // message kind is counted from then on).
  ConnectAndExchange(rx.Port(), 1);
  ASSERT_TRUE(WaitFor([&] { return rx.Sessions() == 1 && rx.OpenSessions() == 0; }));
  const int idleThreads = Threads();
  const int idleDescriptors = Descriptors();
  const int64_t idleBytes = gLiveBytes.load();

  {
    std::vector<platform::UniqueFd> held = ConnectAndExchange(rx.Port(), kHeld);
    ASSERT_TRUE(WaitFor([&] { return rx.OpenSessions() == kHeld; })) << rx.OpenSessions();
    EXPECT_EQ(Threads(), idleThreads);
    // What one connection costs while it is open.
    const int64_t perConnection = (gLiveBytes.load() - idleBytes) / kHeld;
    EXPECT_LT(perConnection, 4096) << perConnection << " bytes";
  }
  ASSERT_TRUE(WaitFor([&] { return rx.OpenSessions() == 0; })) << rx.OpenSessions();
  EXPECT_EQ(Threads(), idleThreads);
  EXPECT_EQ(Descriptors(), idleDescriptors);
  EXPECT_LT(gLiveBytes.load() - idleBytes, 16 * 1024);

  // Connecting and closing over and over leaves nothing behind either.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<platform::UniqueFd> clients = ConnectAndExchange(rx.Port(), kPerRound);
    ASSERT_EQ(clients.size(), static_cast<size_t>(kPerRound));
    EXPECT_EQ(Threads(), idleThreads);
  }
  ASSERT_TRUE(WaitFor([&] { return rx.OpenSessions() == 0; })) << rx.OpenSessions();
  EXPECT_EQ(Threads(), idleThreads);
  EXPECT_EQ(Descriptors(), idleDescriptors);
  EXPECT_LT(gLiveBytes.load() - idleBytes, 16 * 1024);

  const nlohmann::ordered_json stats = rx.StatsLine("now");
  const int total = 1 + kHeld + kRounds * kPerRound;
  EXPECT_EQ(stats["messages_total"], total);
  EXPECT_EQ(stats["answers"]["ack"], total);
  EXPECT_EQ(stats["connections"]["opened"], total);
  EXPECT_EQ(stats["connections"]["closed"], total);
  EXPECT_EQ(stats["connections"]["refused"], 0);
}

TEST(ReceiverLoad, AManitouPacketLongerThanTheReceiverReadsIsNakedWithALineAndACount) {
  std::mutex mu;
  std::vector<nlohmann::ordered_json> lines;  // guarded by mu
  ReceiverOptions o;
  o.keepMessages = false;
  ManitouProtocol protocol;
  protocol.keepMedia = false;
  ManitouReceiver rx(o, protocol, [&](const nlohmann::ordered_json& fields, std::string_view answer) {
    std::lock_guard lock(mu);
    lines.push_back(nlohmann::ordered_json::parse(ReceiverServer::ReportLine(fields, answer)));
  });
  std::string error;
  ASSERT_TRUE(rx.Start(&error)) << error;
  // The idle level: once the receiver has served a connection.
  {
    platform::UniqueFd first = platform::DialTcp("127.0.0.1", rx.Port(), 5, &error);
    ASSERT_TRUE(first) << error;
  }
  ASSERT_TRUE(WaitFor([&] { return rx.Sessions() == 1 && rx.OpenSessions() == 0; }));
  const int64_t idleBytes = gLiveBytes.load();
  platform::UniqueFd con = platform::DialTcp("127.0.0.1", rx.Port(), 5, &error);
  ASSERT_TRUE(con) << error;

  const std::string end = "</Data></Binary></Packet>\x03";
  std::string packet;
  packet.reserve(kMaxManitouPacket + end.size());
  packet = "\x02<?xml version=\"1.0\"?><Packet ID=\"1234\" Line=\"1\"><Binary><Data Length=\"1\">";
  packet.resize(kMaxManitouPacket, 'A');  // with its end, too long
  packet += end;
  const std::string heartbeat = "\x02<?xml version=\"1.0\"?><Heartbeat/>\x03";
  std::thread writer([&] {
    std::string why;
    EXPECT_TRUE(platform::WriteAll(con.Get(), packet, &why)) << why;
    EXPECT_TRUE(platform::WriteAll(con.Get(), heartbeat, &why)) << why;
  });
  const std::string answers = ReadUntil(con.Get(), "</Ack>");
  writer.join();
  EXPECT_EQ(answers.find("\x02<?xml version=\"1.0\"?><Nak Index=\"1\" Code=\"10\"/>\x03"), 0u) << answers;
  EXPECT_NE(answers.find("<Ack><RawNo>"), std::string::npos) << answers;
  std::string().swap(packet);

  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return lines.size() == 2;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(lines[0]["answer"], "nak");
    EXPECT_EQ(lines[0]["refused"], "the message is longer than " + std::to_string(kMaxManitouPacket) +
                                       " bytes, the most this receiver reads; the rest of it is dropped");
    EXPECT_EQ(lines[1]["kind"], "heartbeat");
    EXPECT_EQ(lines[1]["answer"], "ack");
  }
  const nlohmann::ordered_json stats = rx.StatsLine("now");
  EXPECT_EQ(stats["messages_total"], 2);
  EXPECT_EQ(stats["failures"]["oversized"], 1);
  EXPECT_EQ(stats["answers"]["nak"], 1);
  // The packet's buffer is gone: what is live is about what the connection costs.
  EXPECT_LT(gLiveBytes.load() - idleBytes, 64 * 1024);
}

}  // namespace
}  // namespace sim
