/*
 * Tests the Manitou receiver simulator, whose packets are XML documents framed by STX (0x02) and
 * ETX (0x03). Parse tests cover alarm, heartbeat and media packets, both media length fields, bad
 * markup and refused document type declarations. Splitter tests cut packets from a byte stream, up
 * to the media size bound, and answer tests show the ACK and NAK frames. The server test sends
 * packets over loopback through Exchange, switches the answer mode while running, and reads the
 * report lines and the saved media file.
 */
#include "sim/manitou_receiver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/encoding.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace sim {
namespace {

const std::string kAlarm =
    "\x02<?xml version=\"1.0\"?><Packet ID=\"1234\" Line=\"1\"><Signal EvType=\"CID\" "
    "Event=\"1130\"><Area>01</Area><Zone>015</Zone><Date>03/14/2024 08:05:09</Date></Signal>"
    "</Packet>\x03";
const std::string kHeartbeat = "\x02<?xml version=\"1.0\"?><Heartbeat/>\x03";

// Binary Length is the decoded byte count and Data Length the Base64 character count. "AAEC" is 4
// characters decoding to the 3 bytes 00 01 02, so Media("3", "4") agrees and other pairs do not.
std::string Media(const std::string& binaryLength, const std::string& dataLength,
                  const std::string& data = "AAEC") {
  return "\x02<?xml version=\"1.0\"?><Packet ID=\"1234\" Line=\"1\"><Signal EvType=\"CID\" "
         "Event=\"1130\"><Area>01</Area><Zone>015</Zone><Date></Date></Signal><Binary "
         "Type=\"9999\" Ext=\"jpg\" DataType=\"V\" Length=\"" +
         binaryLength + "\"><Data Length=\"" + dataLength + "\">" + data +
         "</Data></Binary></Packet>\x03";
}

TEST(ManitouReceiverParse, ReadsEachKindOfPacket) {
  ManitouMessage alarm = ParseManitouPacket(kAlarm);
  EXPECT_EQ(alarm.error, "");
  EXPECT_EQ(alarm.kind, "alarm");
  EXPECT_EQ(alarm.id, "1234");
  EXPECT_EQ(alarm.line, "1");
  EXPECT_EQ(alarm.evType, "CID");
  EXPECT_EQ(alarm.event, "1130");
  EXPECT_EQ(alarm.area, "01");
  EXPECT_EQ(alarm.zone, "015");
  EXPECT_EQ(alarm.date, "03/14/2024 08:05:09");

  EXPECT_EQ(ParseManitouPacket(kHeartbeat).kind, "heartbeat");

  ManitouMessage media = ParseManitouPacket(Media("3", "4"));
  EXPECT_EQ(media.kind, "media");
  EXPECT_EQ(media.media, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(media.bytes, 3);
  EXPECT_TRUE(media.lengthsOk);
  EXPECT_EQ(media.ext, "jpg");
  EXPECT_EQ(media.mediaType, "9999");
}

TEST(ManitouReceiverParse, ChecksBothLengthsAndTheMarkup) {
  struct Case {
    const char* name;
    std::string packet;
    bool readable;
  };
  ManitouProtocol protocol;
  // 200000 unclosed <a> elements must come back unreadable, not as a read packet.
  std::string deep = "\x02<?xml version=\"1.0\"?>";
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  const Case cases[] = {
      {"lengths agree", Media("3", "4"), true},
      {"empty file", Media("0", "0", ""), true},
      {"byte count wrong", Media("4", "4"), false},
      {"character count wrong", Media("3", "5"), false},
      {"length not a number", Media("three", "4"), false},
      {"data not Base64", Media("3", "4", "A*EC"), false},
      {"no declaration", "\x02<Heartbeat/>\x03", false},
      {"broken markup", "\x02<?xml version=\"1.0\"?><Packet ID=\"1\"><Signal>\x03", false},
      {"unexpected element", "\x02<?xml version=\"1.0\"?><Ping/>\x03", false},
      {"deeply nested, never closed", deep, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManitouMessage m = protocol.Parse(c.packet);
    EXPECT_EQ(protocol.Readable(m), c.readable) << m.error;
  }
}

TEST(ManitouReceiverParse, RefusesDocumentTypesAndEntitiesUnread) {
  const std::string declaration = "\x02<?xml version=\"1.0\"?>";
  const std::string signal =
      "<Signal EvType=\"CID\" Event=\"&e;\"><Area>01</Area><Zone>015</Zone><Date></Date></Signal>";
  struct Case {
    const char* name;
    std::string packet;
  };
  // Entities b to j each expand to ten of the one before, so &j; would stand for 10^9 copies of
  // a's text.
  std::string laughs = "<!DOCTYPE Heartbeat [<!ENTITY a \"lol\">";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string tenfold;
    for (int i = 0; i < 10; ++i) tenfold += fmt::format("&{};", static_cast<char>(c - 1));
    laughs += fmt::format("<!ENTITY {} \"{}\">", c, tenfold);
  }
  const Case cases[] = {
      {"an entity that would change the event",
       declaration + "<!DOCTYPE Packet [<!ENTITY e \"1130\">]><Packet ID=\"1234\" Line=\"1\">" + signal +
           "</Packet>\x03"},
      {"entities that expand a billion times", declaration + laughs + "]><Heartbeat>&j;</Heartbeat>\x03"},
      {"an external entity", declaration +
                                 "<!DOCTYPE Packet [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><Packet ID=\"1234\" "
                                 "Line=\"1\">" +
                                 signal + "</Packet>\x03"},
      {"a document type alone", declaration + "<!DOCTYPE Heartbeat SYSTEM \"http://127.0.0.1/x.dtd\"><Heartbeat/>\x03"},
  };
  ManitouProtocol protocol;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ManitouMessage m = protocol.Parse(c.packet);
    EXPECT_FALSE(protocol.Readable(m));
    // Each case is refused because it has a DOCTYPE, before any entity is used. The event stays
    // empty, the facts carry a format fault, and a NAK can still be built.
    EXPECT_NE(m.error.find("document type declaration"), std::string::npos) << m.error;
    EXPECT_EQ(m.event, "");
    const MessageFacts facts = ManitouFacts(m);
    EXPECT_TRUE(facts.faults & kFaultFormat);
    EXPECT_NE(protocol.Answer(AnswerMode::kNak, m).find("<Nak Index="), std::string::npos);
  }
  // Without a declaration an entity reference is not expanded either.
  const ManitouMessage plain = ParseManitouPacket(declaration + "<Packet ID=\"1234\" Line=\"1\">" + signal + "</Packet>\x03");
  EXPECT_EQ(plain.event, "&e;");
}

TEST(ManitouReceiverSplit, CutsPacketsFromStxToEtx) {
  ManitouSplitter splitter;
  // Bytes before an STX ("noise") and between packets ("x") are dropped, and a partial packet
  // waits for its ETX.
  EXPECT_TRUE(splitter.Add("noise" + kAlarm.substr(0, 20)).empty());
  std::vector<std::string> out = splitter.Add(kAlarm.substr(20) + "x" + kHeartbeat + kHeartbeat.substr(0, 3));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], kAlarm);
  EXPECT_EQ(out[1], kHeartbeat);
  out = splitter.Add(kHeartbeat.substr(3));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], kHeartbeat);
}

// The largest packet the plugin may send: a file at the media size bound in
// Base64 with the markup around it, read whole.
TEST(ManitouReceiverSplit, TakesAMediaPacketAtTheSizeBound) {
  const std::string data = common::Base64Encode(std::string(common::kMaxMediaFileBytes, '\x5a'));
  ASSERT_EQ(data.size(), common::Base64Chars(common::kMaxMediaFileBytes));
  const std::string packet =
      Media(std::to_string(common::kMaxMediaFileBytes), std::to_string(data.size()), data);
  // Even at the bound the packet fits kMaxManitouPacket. It goes in as 1 MiB pieces and must come
  // out as one packet with the full byte count.
  ASSERT_LE(packet.size(), kMaxManitouPacket);
  ManitouSplitter splitter;
  std::vector<std::string> out;
  // In the pieces a socket delivers.
  for (size_t at = 0; at < packet.size(); at += size_t{1} << 20) {
    for (std::string& p : splitter.Add(std::string_view(packet).substr(at, size_t{1} << 20))) {
      out.push_back(std::move(p));
    }
  }
  ASSERT_EQ(out.size(), 1u);
  const ManitouMessage m = ParseManitouPacket(out[0]);
  EXPECT_EQ(m.error, "");
  EXPECT_TRUE(m.lengthsOk);
  EXPECT_EQ(m.bytes, static_cast<int64_t>(common::kMaxMediaFileBytes));
}

TEST(ManitouReceiverAnswer, AckCarriesAFreshTokenNakTheIndex) {
  ManitouProtocol protocol;
  ManitouMessage m = protocol.Parse(kAlarm);
  // index counts packets parsed by this protocol object, so the second Parse below gets 2, which
  // the NAK names.
  EXPECT_EQ(m.index, 1);
  const std::string a = protocol.Answer(AnswerMode::kAck, m);
  const std::string b = protocol.Answer(AnswerMode::kAck, m);
  EXPECT_EQ(a.rfind("\x02<?xml version=\"1.0\"?><Ack><RawNo>", 0), 0u);
  EXPECT_EQ(a.substr(a.size() - 15), "</RawNo></Ack>\x03");
  // Each ACK carries a new RawNo, so two answers to one message differ. The last 15 bytes are
  // "</RawNo></Ack>" and ETX, and DUH gives no answer at all.
  EXPECT_NE(a, b);
  EXPECT_EQ(protocol.Answer(AnswerMode::kNak, protocol.Parse(kAlarm)),
            "\x02<?xml version=\"1.0\"?><Nak Index=\"2\" Code=\"10\"/>\x03");
  EXPECT_EQ(protocol.Answer(AnswerMode::kDuh, m), "");
}

// One exchange with a receiver on loopback.
std::string Exchange(int port, const std::string& packet) {
  std::string error;
  platform::UniqueFd fd = platform::DialTcp("127.0.0.1", port, 5, &error);
  std::string answer;
  if (fd && platform::WriteAll(fd.Get(), packet, &error)) {
    char buffer[256];
    while (answer.empty() || answer.back() != '\x03') {
      long n = platform::ReceiveSome(fd.Get(), buffer, &error);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  return answer;
}

TEST(ManitouReceiverServer, AnswersAndSavesMedia) {
  namespace fs = std::filesystem;
  // The process id in the name gives concurrent runs separate directories.
  fs::path dir = fs::temp_directory_path() / ("manitou_rx_" + std::to_string(platform::CurrentProcessId()));
  fs::create_directories(dir);
  ManitouProtocol protocol;
  protocol.saveDir = dir.string();
  std::vector<std::string> reports;
  ManitouReceiver rx({}, protocol, [&](const nlohmann::ordered_json& fields, std::string_view answer) {
    reports.push_back(ReceiverServer::ReportLine(fields, answer));
  });
  std::string error;
  ASSERT_TRUE(rx.Start(&error)) << error;
  EXPECT_NE(Exchange(rx.Port(), kAlarm).find("<Ack><RawNo>"), std::string::npos);
  EXPECT_NE(Exchange(rx.Port(), Media("3", "4")).find("<Ack><RawNo>"), std::string::npos);
  // What the receiver could not read is refused whatever the answer mode.
  EXPECT_EQ(Exchange(rx.Port(), Media("9", "4")),
            "\x02<?xml version=\"1.0\"?><Nak Index=\"3\" Code=\"10\"/>\x03");
  // SetAnswer changes the mode of the running receiver, so the heartbeat that follows gets NAK
  // index 4.
  rx.SetAnswer(AnswerMode::kNak);
  EXPECT_NE(Exchange(rx.Port(), kHeartbeat).find("<Nak Index=\"4\""), std::string::npos);
  rx.Stop();

  // One report per packet. reports[1] is the media packet, whose "saved" field names the file
  // holding its 3 decoded bytes.
  ASSERT_EQ(reports.size(), 4u);
  auto media = nlohmann::json::parse(reports[1]);
  EXPECT_EQ(media["kind"], "media");
  EXPECT_EQ(media["bytes"], 3);
  EXPECT_EQ(media["lengths_ok"], true);
  EXPECT_EQ(media["answer"], "ack");
  std::stringstream saved;
  saved << std::ifstream(media["saved"].get<std::string>(), std::ios::binary).rdbuf();
  EXPECT_EQ(saved.str(), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(nlohmann::json::parse(reports[2])["answer"], "nak");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sim
