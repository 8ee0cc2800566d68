// The Sur-Gard CMS of receiver-sim: reading lines, cutting the stream at DC4
// with a bounded buffer, the answers, and the three transports of the
// receiver server (listen, dial, serial line; the serial line over a
// pseudo-terminal is in surgard_serial_test.cc).
#include "sim/surgard_receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/socket.h"

namespace sim {
namespace {

using namespace std::chrono_literals;

// Every Sur-Gard line ends with DC4. The heartbeat tail is 11 spaces, "@" and 4 spaces, matching
// the "11 spaces" error below.
const std::string kDc4(1, '\x14');
const std::string kHbTail = std::string(11, ' ') + "@" + std::string(4, ' ');

TEST(SurgardLine, ReadsAlarmAndHeartbeatLinesOfBothForms) {
  struct Case {
    const char* name;
    std::string raw;
    const char* kind;
    const char* compatibility;
    const char* receiver;
    const char* line;
    const char* account;
    const char* qualifier;
    const char* event;
    const char* area;
    const char* zone;
  };
  // In "5011 181234113001005": "5" is alarm, "01" the receiver, "1" the line, "18" the protocol,
  // "1234" the account, "1" the qualifier, "130" the event, "01" the area and "005" the zone. The
  // MLR2000 form widens the line to three digits, as in "05" "001".
  const Case cases[] = {
      {"MLR2 alarm", "5011 181234113001005" + kDc4, "alarm", "MLR2", "01", "1", "1234", "1", "130", "01", "005"},
      {"MLR2000 alarm", "505001 18ABCDE13002017" + kDc4, "alarm", "MLR2000", "05", "001", "ABCD", "E", "130", "02", "017"},
      {"MLR2 heartbeat", "1011" + kHbTail + kDc4, "heartbeat", "MLR2", "01", "1", "", "", "", "", ""},
      {"MLR2000 heartbeat", "105000" + kHbTail + kDc4, "heartbeat", "MLR2000", "05", "000", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SurgardMessage m = ParseSurgardLine(c.raw);
    EXPECT_EQ(m.error, "");
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.compatibility, c.compatibility);
    EXPECT_EQ(m.receiver, c.receiver);
    EXPECT_EQ(m.line, c.line);
    EXPECT_EQ(m.account, c.account);
    EXPECT_EQ(m.qualifier, c.qualifier);
    EXPECT_EQ(m.event, c.event);
    EXPECT_EQ(m.area, c.area);
    EXPECT_EQ(m.zone, c.zone);
    // The byte count covers the whole raw line, DC4 included.
    EXPECT_EQ(m.bytes, c.raw.size());
  }
  nlohmann::ordered_json fields = SurgardFields(ParseSurgardLine(cases[0].raw));
  EXPECT_EQ(fields["well_formed"], true);
  // The text field leaves out the closing DC4, and a well-formed line carries no error key.
  EXPECT_EQ(fields["text"], "5011 181234113001005");
  EXPECT_FALSE(fields.contains("error"));
}

TEST(SurgardLine, LinesThatAreNotWellFormed) {
  struct Case {
    const char* name;
    std::string raw;
    const char* kind;
    const char* error;
  };
  const Case cases[] = {
      {"protocol other than 18", "5011 171234113001005" + kDc4, "alarm", "protocol is not 18"},
      {"two-digit line number", "50112 181234113001005" + kDc4, "alarm", "line number"},
      {"no account", "5011 18113001005" + kDc4, "alarm", "no account"},
      {"account not hexadecimal", "5011 18AB-D113001005" + kDc4, "alarm", "account"},
      {"unknown qualifier", "5011 181234913001005" + kDc4, "alarm", "qualifier"},
      {"receiver not digits", "5AB1 181234113001005" + kDc4, "alarm", "receiver number"},
      {"heartbeat without tail", "1011@" + kDc4, "heartbeat", "11 spaces"},
      {"heartbeat of neither form", "1012" + kHbTail + kDc4, "heartbeat", "neither"},
      {"unknown message type", "9xyz" + kDc4, "unknown", "message type"},
      {"no DC4", std::string(1024, 'x'), "garbage", "no DC4"},
  };
  // A bad line still gets a kind from its shape, but none of them may count as readable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SurgardMessage m = ParseSurgardLine(c.raw);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_NE(m.error.find(c.error), std::string::npos) << m.error;
    EXPECT_FALSE(SurgardProtocol{}.Readable(m));
  }
}

TEST(SurgardSplit, CutsAtDc4AcrossReads) {
  SurgardSplitter s;
  EXPECT_TRUE(s.Add("5011 18123").empty());
  // The splitter keeps partial bytes between calls. "5011 18123" waits for its rest, and the
  // trailing "50" is held until the next call finishes that line.
  std::vector<std::string> lines = s.Add("4113001005" + kDc4 + "1011" + kHbTail + kDc4 + "50");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "5011 181234113001005" + kDc4);
  EXPECT_EQ(lines[1], "1011" + kHbTail + kDc4);
  EXPECT_EQ(s.Add("11 181234113001005" + kDc4), std::vector<std::string>{"5011 181234113001005" + kDc4});
}

TEST(SurgardSplit, MegabytesWithoutDc4GiveOneGarbageLineAndNoBacklog) {
  SurgardSplitter s;
  std::vector<std::string> out;
  const std::string chunk(64 * 1024, 'G');
  // Five MiB with no DC4 must give just one line of kMaxLine bytes. The rest is dropped, not
  // buffered, until the next DC4.
  for (int i = 0; i < 80; ++i) {  // 5 MiB
    for (auto& line : s.Add(chunk)) out.push_back(line);
  }
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), SurgardSplitter::kMaxLine);
  EXPECT_EQ(ParseSurgardLine(out[0]).kind, "garbage");
  // The garbage ends at the next DC4; the line after it is read again.
  out = s.Add("GGG" + kDc4 + "5011 181234113001005" + kDc4);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(ParseSurgardLine(out[0]).error, "");
  // A line of exactly the limit, DC4 included, still passes.
  const std::string full = std::string(SurgardSplitter::kMaxLine - 1, '1') + kDc4;
  EXPECT_EQ(s.Add(full), std::vector<std::string>{full});
}

TEST(SurgardAnswer, AckNakAndNothingElse) {
  SurgardProtocol p;
  SurgardMessage m;
  EXPECT_EQ(p.Answer(AnswerMode::kAck, m), "\x06");
  EXPECT_EQ(p.Answer(AnswerMode::kNak, m), "\x15");
  // DUH has no Sur-Gard answer, so nothing is sent.
  EXPECT_EQ(p.Answer(AnswerMode::kDuh, m), "");
}

// Reads what comes back on the socket `fd` within 2 s.
std::string ReadSome(int fd) {
  // A result of zero or less from WaitReadable is treated as nothing received. At most 64 bytes
  // are read, in a single receive.
  if (platform::WaitReadable(fd, 2000) <= 0) return "";
  char buf[64];
  std::string error;
  long n = platform::ReceiveSome(fd, buf, &error);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

bool WaitFor(const std::function<bool()>& done) {
  // This polls up to 500 times at 10 ms, about 5 s. The last check after the loop lets a late
  // success still count.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(SurgardTransport, ListenAnswersEveryLineAndReportsGarbageOnce) {
  std::vector<std::string> reports;
  std::mutex mu;
  // The report callback runs on the receiver's own thread, so the list is guarded by the mutex.
  SurgardReceiver rx(ReceiverOptions{}, SurgardProtocol{}, [&](const nlohmann::ordered_json& f, std::string_view a) {
    std::lock_guard lock(mu);
    reports.push_back(ReceiverServer::ReportLine(f, a));
  });
  std::string error;
  ASSERT_TRUE(rx.Start(&error)) << error;
  platform::UniqueFd con = platform::DialTcp("127.0.0.1", rx.Port(), 2, &error);
  ASSERT_TRUE(con) << error;
  const std::string line = "5011 181234113001005" + kDc4;
  ASSERT_TRUE(platform::WriteAll(con.Get(), line, &error));
  EXPECT_EQ(ReadSome(con.Get()), "\x06");
  // These 3000 bytes hold no DC4 and run past the line limit. The splitter cuts them as one
  // garbage line without waiting for a DC4, and that line gets a NAK.
  ASSERT_TRUE(platform::WriteAll(con.Get(), std::string(3000, 'G'), &error));
  EXPECT_EQ(ReadSome(con.Get()), "\x15");  // garbage is not acknowledged
  // The count rises on the receiver's thread, so the test waits for it before reading the reports.
  ASSERT_TRUE(WaitFor([&] { return rx.MessageCount() == 2; }));
  std::lock_guard lock(mu);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find(R"("kind":"alarm","compatibility":"MLR2")"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find(R"("answer":"ack")"), std::string::npos);
  EXPECT_NE(reports[1].find(R"("kind":"garbage")"), std::string::npos) << reports[1];
  EXPECT_NE(reports[1].find(R"("answer":"nak")"), std::string::npos);
}

TEST(SurgardTransport, ConnectDialsAgainWhenTheConnectionDrops) {
  std::string error;
  // Port 0 lets the system pick a free port, read back with LocalPort for the receiver to dial.
  platform::UniqueFd listener = platform::ListenTcp("127.0.0.1", 0, &error);
  ASSERT_TRUE(listener) << error;
  ReceiverOptions o;
  o.transport = Transport::kConnect;
  o.port = platform::LocalPort(listener.Get());
  SurgardReceiver rx(o);
  ASSERT_TRUE(rx.Start(&error)) << error;
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session);
    platform::UniqueFd con = platform::Accept(listener.Get(), &error);
    ASSERT_TRUE(con) << error;
    ASSERT_TRUE(platform::WriteAll(con.Get(), "1011" + kHbTail + kDc4, &error));
    EXPECT_EQ(ReadSome(con.Get()), "\x06");
    // Waiting for the session count makes sure this connection was handled before it closes and
    // the next Accept waits for the redial.
    ASSERT_TRUE(WaitFor([&] { return rx.Sessions() == session; }));
  }  // each connection closes here; the receiver dials again
  EXPECT_EQ(rx.Messages().size(), 2u);
  rx.Stop();
}

TEST(SurgardTransport, SerialLineThatCannotBeOpenedFailsTheStart) {
  ReceiverOptions o;
  o.transport = Transport::kSerial;
  o.serial.path = "/dev/no-such-line";
  SurgardReceiver rx(o);
  std::string error;
  EXPECT_FALSE(rx.Start(&error));
  EXPECT_NE(error.find("/dev/no-such-line"), std::string::npos);
  o.serial.parity = "sideways";
  SurgardReceiver bad(o);
  EXPECT_FALSE(bad.Start(&error));
  // The exact parity error comes even though the path does not exist, so parity is checked before
  // the line is opened.
  EXPECT_EQ(error, "bad parity: sideways");
}

}  // namespace
}  // namespace sim
