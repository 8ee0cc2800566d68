// The generic receiver over real loopback connections, its time on a fake
// clock: report lines with receive time, peer and meaning; the checks; fault
// scripts with delays; counters and the periodic statistics line; the same
// for every protocol.
#include "sim/receiver_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/crc16.h"
#include "common/local_time.h"
#include "platform/socket.h"
#include "sim/dc09_receiver.h"
#include "sim/json_lines.h"
#include "sim/manitou_receiver.h"
#include "sim/surgard_receiver.h"
#include "sim/unreadable_bytes.h"

namespace sim {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kStart = 1711029909;  // the fake clock's start: 2024-03-21 14:05:09 UTC

// Frame lays a body out as: line feed, the body's CRC16 ARC in hex, a "0", the body length as
// three upper-case hex digits, the body, then a carriage return. A 19-byte body gets length "013".
std::string Frame(const std::string& body) {
  return fmt::format("\n{}0{:03X}{}\r", common::Crc16ArcHex(body), body.size(), body);
}
// A plain ADM-CID frame of `account` with `event` ("E130") and time stamp `stamp`.
std::string Cid(const std::string& account, const std::string& event, int64_t stamp, const char* seq = "0002") {
  // The event's first letter is the qualifier and the rest is the code. Area "01" and zone "015"
  // are fixed, seq defaults to "0002", and StampOf appends the stamp text.
  return Frame(fmt::format("\"ADM-CID\"{}L0#{}[#{}|{} 01 015]{}", seq, account, account, event, StampOf(stamp)));
}
// kHeartbeat follows Frame's layout, with a 19-byte body giving length 013. It carries no event
// and no stamp, so the stamp window never applies to it.
const std::string kHeartbeat = "\nDBA30013\"NULL\"0001L0#1234[]\r";

// WaitFor polls every 10 ms for at most 500 tries, about five seconds. It then asks once more, so
// a condition met at the very end still counts.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// The report lines a receiver produced, parsed.
class Reports {
 public:
  // Sink renders each report through ReportLine and parses the result back, so tests see the JSON
  // line a receiver writes. The lock is needed because reports come from the receiver's threads.
  ReceiverServer::Report Sink() {
    return [this](const nlohmann::ordered_json& fields, std::string_view answer) {
      std::lock_guard lock(mu_);
      lines_.push_back(nlohmann::ordered_json::parse(ReceiverServer::ReportLine(fields, answer)));
    };
  }
  // StatsSink keeps each statistics line as given, without rendering it.
  ReceiverServer::StatsReport StatsSink() {
    return [this](const nlohmann::ordered_json& line) {
      std::lock_guard lock(mu_);
      stats_.push_back(line);
    };
  }
  // Waits until `n` lines are in; then the n-th (1-based).
  nlohmann::ordered_json Line(size_t n) {
    // On timeout the failure is recorded and an empty JSON value is returned instead of indexing
    // past the end. The test then goes on, and later expectations fail with readable messages.
    EXPECT_TRUE(WaitFor([&] { return Count() >= n; })) << "only " << Count() << " report lines";
    std::lock_guard lock(mu_);
    return lines_.size() >= n ? lines_[n - 1] : nlohmann::ordered_json();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  std::vector<nlohmann::ordered_json> Stats() {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::ordered_json> lines_;  // guarded by mu_
  std::vector<nlohmann::ordered_json> stats_;  // guarded by mu_
};

// A transmitter on loopback.
class Transmitter {
 public:
  explicit Transmitter(int port) {
    std::string error;
    fd_ = platform::DialTcp("127.0.0.1", port, 2, &error);
    // A failed dial is recorded as a test failure, and fd_ then stays empty.
    EXPECT_TRUE(fd_) << error;
  }
  void Send(const std::string& bytes) {
    std::string error;
    EXPECT_TRUE(platform::WriteAll(fd_.Get(), bytes, &error)) << error;
  }
  // What arrives within `ms`; "" for nothing, "<closed>" when the receiver closed.
  std::string Read(int ms = 2000) {
    // A WaitReadable result of zero or less reads as nothing. Read(0) therefore checks, without
    // waiting, that nothing has arrived yet.
    if (platform::WaitReadable(fd_.Get(), ms) <= 0) return "";
    char buf[512];
    std::string error;
    const long n = platform::ReceiveSome(fd_.Get(), buf, &error);
    // Zero or fewer bytes is taken as the receiver having closed. One call returns at most 512
    // bytes.
    return n <= 0 ? "<closed>" : std::string(buf, static_cast<size_t>(n));
  }
  std::string Exchange(const std::string& bytes) {
    Send(bytes);
    return Read();
  }
  std::string LocalAddress() const { return platform::LocalAddressText(fd_.Get()); }
  // Close drops the connection by replacing fd_ with an empty UniqueFd.
  void Close() { fd_ = platform::UniqueFd(); }

 private:
  platform::UniqueFd fd_;
};

TEST(ReceiverReport, CarriesReceiveTimePeerAndMeaning) {
  common::FakeClock clock(kStart);
  // Starting 123 ms past the second lets the test check that the report time keeps its
  // milliseconds.
  clock.Advance(123ms);
  Reports reports;
  ReceiverOptions o;
  o.clock = &clock;
  Dc09Receiver rx(o, Dc09Protocol{}, reports.Sink());
  std::string error;
  ASSERT_TRUE(rx.Start(&error)) << error;
  Transmitter tx(rx.Port());
  // The stamp lies two seconds behind the clock, so stamp_skew_s must be -2. With no window set,
  // the message is still acknowledged.
  EXPECT_NE(tx.Exchange(Cid("1234", "R301", kStart - 2)).find("\"ACK\"0002"), std::string::npos);
  // The [R...] and [I...] blocks come back under "blocks" as an object keyed by each block's
  // letter.
  const std::string sia = Frame("\"SIA-DCS\"0003L0#1234[#1234|Nri0001/BA015][RHall][IAlice]" + StampOf(kStart));
  EXPECT_NE(tx.Exchange(sia).find("\"ACK\"0003"), std::string::npos);

  nlohmann::ordered_json cid = reports.Line(1);
  EXPECT_EQ(cid["time"], common::FormatIsoLocalMs(kStart * 1000 + 123));
  EXPECT_EQ(cid["peer"], tx.LocalAddress());
  EXPECT_EQ(cid["decoded"].dump(),
            R"([{"type":"contact-id","qualifier":"R","qualifier_name":"restore","code":"301","name":"AC loss","area":"01","zone":"015"}])");
  EXPECT_EQ(cid["stamp_skew_s"], -2);
  EXPECT_FALSE(cid.contains("refused"));
  EXPECT_FALSE(cid.contains("script_step"));
  EXPECT_EQ(cid["answer"], "ack");
  // The protocol's own keys are all still there, in their order, between the
  // generic ones.
  std::vector<std::string> keys;
  for (auto& [key, value] : cid.items()) keys.push_back(key);
  // The generic time and peer come first and the protocol's keys follow unchanged. decoded,
  // stamp_skew_s and answer close the line, and refused and script_step are absent when unused.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "peer", "crc_ok", "len_ok", "id", "seq", "rcv", "line",
                                            "account", "data", "stamp", "encrypted", "decoded", "stamp_skew_s",
                                            "answer"}));

  nlohmann::ordered_json dcs = reports.Line(2);
  EXPECT_EQ(dcs["decoded"][0]["name"], "Burglary alarm");
  EXPECT_EQ(dcs["decoded"][0]["area"], "0001");
  EXPECT_EQ(dcs["blocks"].dump(), R"({"R":"Hall","I":"Alice"})");
}

TEST(ReceiverChecks, LateStampIsRefusedWithTheReceiversTimeInTheNak) {
  common::FakeClock clock(kStart);
  Reports reports;
  ReceiverOptions o;
  o.clock = &clock;
  // The window is 40 s behind and 20 s ahead, and the four cases sit on and just past each edge.
  o.checks.window = {true, 40, 20};
  Dc09Receiver rx(o, Dc09Protocol{}, reports.Sink());
  std::string error;
  ASSERT_TRUE(rx.Start(&error)) << error;
  Transmitter tx(rx.Port());
  struct Case {
    int64_t stamp;
    const char* answer;
  };
  const Case cases[] = {{kStart - 41, "nak"}, {kStart - 40, "ack"}, {kStart + 20, "ack"}, {kStart + 21, "nak"}};
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp - kStart);
    const std::string answer = tx.Exchange(Cid("1234", "E130", c.stamp));
    nlohmann::ordered_json line = reports.Line(++n);
    EXPECT_EQ(line["answer"], c.answer);
    EXPECT_EQ(line["stamp_skew_s"], c.stamp - kStart);
    if (std::string(c.answer) == "nak") {
      // substr(9) skips the line feed, the four CRC characters, the "0" and the three length
      // digits, leaving the body. The NAK carries sequence 0000 and the receiver's own clock time
      // as its stamp.
      EXPECT_EQ(answer.substr(9), "\"NAK\"0000R0L0A0[]" + StampOf(kStart) + "\r");
      EXPECT_NE(line["refused"].get<std::string>().find("the time stamp lies"), std::string::npos);
    } else {
      EXPECT_NE(answer.find("\"ACK\""), std::string::npos) << answer;
    }
  }
  // Messages without a stamp are not checked.
  EXPECT_NE(tx.Exchange(kHeartbeat).find("\"ACK\"0001"), std::string::npos);
  const nlohmann::ordered_json stats = rx.StatsLine("now");
  EXPECT_EQ(stats["refused"]["time_stamp"], 2);
  EXPECT_EQ(stats["answers"]["ack"], 3);
  EXPECT_EQ(stats["answers"]["nak"], 2);
}

TEST(ReceiverScript, IsFollowedStepByStepItsDelaysOnTheClock) {
  common::FakeClock clock(kStart);
  Reports reports;
  ReceiverOptions o;
  o.clock = &clock;
  std::string error;
  // Step one acknowledges, step two NAKs after 1500 ms, step three stays silent and step four
  // closes. Each message takes the next step.
  ASSERT_TRUE(ParseAnswerScript("ack, delay 1500 nak, silent, close", &o.script, &error)) << error;
  Dc09Receiver rx(o, Dc09Protocol{}, reports.Sink());
  ASSERT_TRUE(rx.Start(&error)) << error;
  Transmitter tx(rx.Port());

  EXPECT_NE(tx.Exchange(Cid("1234", "E130", kStart, "0001")).find("\"ACK\"0001"), std::string::npos);
  // Step 2 waits 1500 ms of the receiver's clock before its NAK, from when
  // the message was reported.
  tx.Send(Cid("1234", "E130", kStart, "0002"));
  // The delay runs from the report, so the clock is advanced only once report two exists. After
  // 1499 ms the NAK must still be missing, and it follows the last millisecond.
  reports.Line(2);
  clock.Advance(1499ms);
  EXPECT_EQ(tx.Read(0), "");
  clock.Advance(1ms);
  EXPECT_NE(tx.Read().find("\"NAK\""), std::string::npos);
  // Step 3 reads and answers nothing; step 4 closes.
  tx.Send(Cid("1234", "E130", kStart, "0003"));
  reports.Line(3);
  // Step three reads and reports the message but sends nothing back.
  EXPECT_EQ(tx.Read(0), "");
  EXPECT_EQ(tx.Exchange(Cid("1234", "E130", kStart, "0004")), "<closed>");

  const char* answers[] = {"ack", "nak", "silent", "close"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    nlohmann::ordered_json line = reports.Line(i + 1);
    // seq is formatted "{:04}", so step 1 expects "0001". Only step two carries delay_ms.
    EXPECT_EQ(line["seq"], fmt::format("{:04}", i + 1));
    EXPECT_EQ(line["script_step"], i + 1);
    EXPECT_EQ(line["answer"], answers[i]);
    EXPECT_EQ(line.contains("delay_ms"), i == 1);
  }
  EXPECT_EQ(reports.Line(2)["delay_ms"], 1500);

  // The last step goes on: the next connection is closed at its first message too.
  Transmitter again(rx.Port());
  EXPECT_EQ(again.Exchange(kHeartbeat), "<closed>");
  // A new script starts from its first step.
  rx.SetScript({{AnswerMode::kDuh, 1, 0}, {AnswerMode::kAck, 1, 0}});
  Transmitter third(rx.Port());
  EXPECT_NE(third.Exchange(kHeartbeat).find("\"DUH\""), std::string::npos);
  EXPECT_NE(third.Exchange(kHeartbeat).find("\"ACK\""), std::string::npos);
}

TEST(ReceiverScript, StopEndsADelayAtOnce) {
  common::FakeClock clock(kStart);
  ReceiverOptions o;
  o.clock = &clock;
  // The delay is kMaxDelayMs on a fake clock that is never advanced, so only Stop can end it. The
  // test allows two seconds of real time for that.
  o.script = {{AnswerMode::kAck, 1, kMaxDelayMs}};
  Dc09Receiver rx(o);
  std::string error;
  ASSERT_TRUE(rx.Start(&error)) << error;
  Transmitter tx(rx.Port());
  tx.Send(kHeartbeat);
  // MessageCount reaching 1 shows the heartbeat was read and its delay is under way before Stop is
  // called.
  ASSERT_TRUE(WaitFor([&] { return rx.MessageCount() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  rx.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(tx.Read(), "<closed>");
}

TEST(ReceiverStats, CountsEverythingAndReportsEveryPeriod) {
  common::FakeClock clock(kStart);
  Reports reports;
  ReceiverOptions o;
  o.clock = &clock;
  // Statistics lines come every 10 s of the fake clock, so none appear until the test advances it.
  o.statsEverySeconds = 10;
  o.checks.accounts = {"1234"};
  Dc09Receiver rx(o, Dc09Protocol{}, reports.Sink(), reports.StatsSink());
  std::string error;
  ASSERT_TRUE(rx.Start(&error)) << error;
  // Waiting until the statistics thread sleeps on the fake clock makes sure the first 10-second
  // advance reaches it.
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the statistics thread
  {
    Transmitter tx(rx.Port());
    EXPECT_NE(tx.Exchange(kHeartbeat).find("\"ACK\""), std::string::npos);
    EXPECT_NE(tx.Exchange(Cid("1234", "E130", kStart)).find("\"ACK\""), std::string::npos);
    std::string badCrc = Cid("1234", "E130", kStart);
    // Index 1 is the first CRC digit after the line feed. Swapping it between '0' and '1' breaks
    // the CRC while the length stays right.
    badCrc[1] = badCrc[1] == '0' ? '1' : '0';
    EXPECT_NE(tx.Exchange(badCrc).find("\"NAK\""), std::string::npos);
    EXPECT_NE(tx.Exchange(Cid("9999", "E130", kStart)).find("\"NAK\""), std::string::npos);
    // Encrypted, and this receiver has no key.
    EXPECT_NE(tx.Exchange(Frame("\"*ADM-CID\"0005L0#1234[00112233445566778899AABBCCDDEEFF")).find("\"NAK\""),
              std::string::npos);
  }
  // One closed connection shows the transmitter's scope has ended, so the counts are final before
  // the period runs out.
  ASSERT_TRUE(WaitFor([&] { return rx.StatsLine("x")["connections"]["closed"] == 1; }));
  EXPECT_TRUE(reports.Stats().empty());
  clock.Advance(10s);
  ASSERT_TRUE(WaitFor([&] { return reports.Stats().size() == 1; }));
  nlohmann::ordered_json s = reports.Stats()[0];
  EXPECT_EQ(s["stats"], "periodic");
  EXPECT_EQ(s["time"], common::FormatIsoLocalMs((kStart + 10) * 1000));
  // The five messages are the heartbeat (NULL) and four ADM-CID frames. The two ACKs go to the
  // heartbeat and the good CID; the three NAKs go to the bad CRC, the other account and the
  // undecryptable frame.
  EXPECT_EQ(s["messages_total"], 5);
  EXPECT_EQ(s["messages"].dump(), R"({"ADM-CID":4,"NULL":1})");
  EXPECT_EQ(s["answers"].dump(), R"({"ack":2,"nak":3,"duh":0,"silent":0,"close":0})");
  EXPECT_EQ(s["failures"]["crc"], 1);
  EXPECT_EQ(s["failures"]["length"], 0);
  EXPECT_EQ(s["failures"]["decrypt"], 1);
  EXPECT_EQ(s["refused"]["account"], 1);
  EXPECT_EQ(s["unreadable"].dump(), R"({"reports":0,"bytes":0})");
  EXPECT_EQ(s["connections"].dump(), R"({"opened":1,"closed":1,"refused":0})");
  clock.Advance(10s);
  ASSERT_TRUE(WaitFor([&] { return reports.Stats().size() == 2; }));
  rx.Stop();
  EXPECT_EQ(reports.Stats().size(), 2u);  // none after Stop
}

TEST(ReceiverChecks, EveryProtocolFiltersAccountsAndDecodesItsEvents) {
  // Surgard messages here end in byte 0x14. 0x06 answers acceptance and 0x15 refusal.
  const std::string dc4(1, '\x14');
  Reports surgardReports;
  ReceiverOptions o;
  o.checks.accounts = {"1234"};
  SurgardReceiver surgard(o, SurgardProtocol{}, surgardReports.Sink());
  std::string error;
  ASSERT_TRUE(surgard.Start(&error)) << error;
  Transmitter line(surgard.Port());
  // As the decoded line for report two shows, "181234360201000" carries account 1234, qualifier 3,
  // code 602, area 01 and zone 000. Account 5678 is not in the list, so that message is refused.
  EXPECT_EQ(line.Exchange("5011 185678113001005" + dc4), "\x15");
  EXPECT_EQ(line.Exchange("5011 181234360201000" + dc4), "\x06");
  EXPECT_EQ(line.Exchange("1011           @    " + dc4), "\x06");  // a heartbeat has no account
  EXPECT_NE(surgardReports.Line(1)["refused"].get<std::string>().find("\"5678\""), std::string::npos);
  EXPECT_EQ(surgardReports.Line(2)["decoded"].dump(),
            R"([{"type":"contact-id","qualifier":"3","qualifier_name":"restore","code":"602","name":"Periodic test report","area":"01","zone":"000"}])");
  // A heartbeat carries no event, so its report has no decoded key.
  EXPECT_FALSE(surgardReports.Line(3).contains("decoded"));

  Reports manitouReports;
  ManitouReceiver manitou(o, ManitouProtocol{}, manitouReports.Sink());
  ASSERT_TRUE(manitou.Start(&error)) << error;
  Transmitter packets(manitou.Port());
  auto alarm = [](const std::string& id, const std::string& event) {
    return "\x02<?xml version=\"1.0\"?><Packet ID=\"" + id + "\" Line=\"1\"><Signal EvType=\"CID\" Event=\"" +
           event + "\"><Area>01</Area><Zone>015</Zone><Date></Date></Signal></Packet>\x03";
  };
  // The Packet ID is the account. Event "6137" splits into qualifier 6 and code 137, as the
  // decoded line below shows.
  EXPECT_NE(packets.Exchange(alarm("5678", "1130")).find("<Nak"), std::string::npos);
  EXPECT_NE(packets.Exchange(alarm("1234", "6137")).find("<Ack>"), std::string::npos);
  EXPECT_EQ(manitouReports.Line(1)["refused"], "account \"5678\" is not one of this receiver's");
  EXPECT_EQ(manitouReports.Line(2)["decoded"].dump(),
            R"([{"type":"contact-id","qualifier":"6","qualifier_name":"status","code":"137","name":"Tamper","area":"01","zone":"015"}])");
}

TEST(ReceiverChecks, WhatAProtocolLacksIsRefusedAtStart) {
  struct Case {
    const char* name;
    void (*set)(ReceiverOptions&);
    const char* error;
  };
  // Each option needs something Surgard and Manitou lack: a DUH answer, encryption, or a time
  // stamp. Their Start fails while Dc09Receiver's succeeds.
  const Case cases[] = {
      {"DUH answer", [](ReceiverOptions& o) { o.answer = AnswerMode::kDuh; }, "no DUH answer"},
      {"DUH in a script", [](ReceiverOptions& o) { o.script = {{AnswerMode::kAck, 2, 0}, {AnswerMode::kDuh, 1, 0}}; },
       "no DUH answer"},
      {"DUH for unknown codes", [](ReceiverOptions& o) { o.checks.duhUnknown = true; }, "no DUH answer"},
      {"required encryption", [](ReceiverOptions& o) { o.checks.requireEncryption = true; }, "no encryption"},
      {"time window", [](ReceiverOptions& o) { o.checks.window = {true, 40, 20}; }, "no time stamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverOptions o;
    c.set(o);
    std::string error;
    SurgardReceiver surgard(o);
    EXPECT_FALSE(surgard.Start(&error));
    // Only Surgard's error text is checked; Manitou's Start only has to fail.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    ManitouReceiver manitou(o);
    EXPECT_FALSE(manitou.Start(&error));
    Dc09Receiver dc09(o);
    EXPECT_TRUE(dc09.Start(&error)) << error;
  }
}

// The receivers of every protocol, made alike.
using ReceiverMaker = std::function<std::unique_ptr<ReceiverServer>(const ReceiverOptions&, ReceiverServer::Report)>;
// message is a heartbeat of the protocol and ack is the prefix its answer must start with. For
// dc09 that prefix is only the leading line feed.
struct ProtocolCase {
  const char* name;
  ReceiverMaker make;
  std::string message;  // a heartbeat of the protocol
  std::string ack;      // the start of its acknowledgement
};
std::vector<ProtocolCase> Protocols() {
  return {
      {"dc09",
       [](const ReceiverOptions& o, ReceiverServer::Report r) {
         return std::make_unique<Dc09Receiver>(o, Dc09Protocol{}, std::move(r));
       },
       kHeartbeat, "\n"},
      {"manitou",
       [](const ReceiverOptions& o, ReceiverServer::Report r) {
         return std::make_unique<ManitouReceiver>(o, ManitouProtocol{}, std::move(r));
       },
       "\x02<?xml version=\"1.0\"?><Heartbeat/>\x03", "\x02<?xml version=\"1.0\"?><Ack>"},
      {"surgard",
       [](const ReceiverOptions& o, ReceiverServer::Report r) {
         return std::make_unique<SurgardReceiver>(o, SurgardProtocol{}, std::move(r));
       },
       "1011           @    \x14", "\x06"},
  };
}

// Every sender meets every receiver, three by three. The matching pairs must be acknowledged and
// the six others reported as unreadable.
TEST(ReceiverUnreadable, EveryPairingOfSenderAndReceiverProtocol) {
  for (const ProtocolCase& receiver : Protocols()) {
    for (const ProtocolCase& sender : Protocols()) {
      SCOPED_TRACE(std::string(sender.name) + " sent to " + receiver.name);
      common::FakeClock clock(kStart);
      Reports reports;
      ReceiverOptions o;
      o.clock = &clock;
      std::unique_ptr<ReceiverServer> rx = receiver.make(o, reports.Sink());
      std::string error;
      ASSERT_TRUE(rx->Start(&error)) << error;
      Transmitter tx(rx->Port());
      const int64_t sentMs = clock.NowUnixMs();
      tx.Send(sender.message);
      if (std::string_view(receiver.name) == sender.name) {
        // rfind(ack, 0) == 0 checks that the answer begins with the protocol's acknowledgement.
        EXPECT_EQ(tx.Read().rfind(receiver.ack, 0), 0u);
        EXPECT_EQ(reports.Line(1)["answer"], "ack");
        continue;
      }
      // Nothing is answered; once the line has been quiet for a second, one
      // line tells what came.
      ASSERT_TRUE(clock.AdvanceUntil([&] { return reports.Count() >= 1; }, 100ms, 120s));
      const nlohmann::ordered_json line = reports.Line(1);
      EXPECT_EQ(line["kind"], "unreadable");
      // When the bytes were read, a moment after they were sent.
      const std::string time = line["time"];
      // ISO local times of one fixed layout order as text. The read time must therefore lie
      // between the send time and the clock's current time.
      EXPECT_LE(common::FormatIsoLocalMs(sentMs), time);
      EXPECT_LT(time, common::FormatIsoLocalMs(clock.NowUnixMs()));
      EXPECT_EQ(line["peer"], tx.LocalAddress());
      EXPECT_EQ(line["bytes"], sender.message.size());
      EXPECT_EQ(line["first_bytes"], EscapeBytes(sender.message));
      // looks_like names the protocol the bytes resemble, which here must always be the sender's.
      EXPECT_EQ(line["looks_like"], sender.name);
      EXPECT_EQ(line["answer"], "none");
      EXPECT_EQ(tx.Read(0), "");
      const nlohmann::ordered_json stats = rx->StatsLine("now");
      EXPECT_EQ(stats["messages_total"], 0);
      // Unreadable bytes are counted apart from messages: messages_total stays 0 while unreadable
      // counts one report of the message's size.
      EXPECT_EQ(stats["unreadable"].dump(), fmt::format(R"({{"reports":1,"bytes":{}}})", sender.message.size()));
      // The line still reads its own protocol.
      tx.Send(receiver.message);
      EXPECT_EQ(tx.Read().rfind(receiver.ack, 0), 0u);
      EXPECT_EQ(reports.Line(2)["answer"], "ack");
    }
  }
}

TEST(ReceiverUnreadable, AFloodOfEmptyLinesIsNeitherAnsweredNorReportedLineByLine) {
  common::FakeClock clock(kStart);
  Reports reports;
  ReceiverOptions o;
  o.clock = &clock;
  SurgardReceiver rx(o, SurgardProtocol{}, reports.Sink());
  std::string error;
  ASSERT_TRUE(rx.Start(&error)) << error;
  Transmitter tx(rx.Port());
  // These are 100 KiB of 0x14 alone, each an empty Surgard message. They must be counted as
  // unreadable bytes, with no answer and at most two report lines.
  tx.Send(std::string(100 * 1024, '\x14'));
  ASSERT_TRUE(clock.AdvanceUntil([&] { return rx.StatsLine("x")["unreadable"]["bytes"] == 100 * 1024; }, 100ms,
                                 120s));
  EXPECT_EQ(tx.Read(0), "");
  EXPECT_LE(reports.Count(), 2u);
  const nlohmann::ordered_json stats = rx.StatsLine("now");
  EXPECT_EQ(stats["messages_total"], 0);
  EXPECT_EQ(stats["answers"].dump(), R"({"ack":0,"nak":0,"duh":0,"silent":0,"close":0})");
  // After the flood, a real message on the same line is still acknowledged.
  tx.Send("5011 181234113001005\x14");
  EXPECT_EQ(tx.Read(), "\x06");
}

TEST(ReceiverLimits, ConnectionsBeyondTheLimitAreClosedAndCounted) {
  ReceiverOptions o;
  // With a limit of two, a third connection is closed at once and counted as refused rather than
  // opened.
  o.maxConnections = 2;
  Dc09Receiver rx(o);
  std::string error;
  ASSERT_TRUE(rx.Start(&error)) << error;
  Transmitter first(rx.Port());
  Transmitter second(rx.Port());
  ASSERT_TRUE(WaitFor([&] { return rx.OpenSessions() == 2; }));
  Transmitter third(rx.Port());
  EXPECT_EQ(third.Read(), "<closed>");
  EXPECT_NE(first.Exchange(kHeartbeat).find("\"ACK\""), std::string::npos);
  EXPECT_EQ(rx.StatsLine("now")["connections"].dump(), R"({"opened":2,"closed":0,"refused":1})");
  // A place that comes free is taken again.
  second.Close();
  // Waiting for one open session before dialing again makes sure the freed place exists, so the
  // fourth connection is not refused.
  ASSERT_TRUE(WaitFor([&] { return rx.OpenSessions() == 1; }));
  Transmitter fourth(rx.Port());
  EXPECT_NE(fourth.Exchange(kHeartbeat).find("\"ACK\""), std::string::npos);
}

TEST(JsonLinesTest, AppendsToTheLogFile) {
  // The process id in the file name keeps test processes running side by side apart.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("receiver_log_" + std::to_string(::getpid()) + ".jsonl");
  std::filesystem::remove(path);
  // Each line is written through a fresh JsonLines on the same path. The joined text then shows
  // that Open appends rather than truncates.
  for (const char* line : {R"({"a":1})", R"({"b":2})"}) {
    JsonLines out;
    std::string error;
    ASSERT_TRUE(out.Open(path.string(), &error)) << error;
    out.Write(line);
  }
  std::string text;
  {
    // Closed before the removal: Windows removes no file that is open.
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(text, "{\"a\":1}\n{\"b\":2}\n");
  std::filesystem::remove(path);
  JsonLines out;
  std::string error;
  // Opening in a missing directory fails, and the error names the path followed by ": ".
  EXPECT_FALSE(out.Open("/nonexistent-dir/x.jsonl", &error));
  EXPECT_NE(error.find("/nonexistent-dir/x.jsonl: "), std::string::npos) << error;
}

}  // namespace
}  // namespace sim
