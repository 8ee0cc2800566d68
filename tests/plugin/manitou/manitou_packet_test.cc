// The packet builders byte for byte, the acknowledgement rule, and the
// address rule of the media download.
#include "plugin/manitou/manitou_packet.h"
#include "plugin/event_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <random>

#include "plugin/manitou/media_download.h"
#include "sim/manitou_receiver.h"
#include "testing/time_zone.h"

namespace manitou {
namespace {

const std::string kAlarmExample =
    "\x02<?xml version=\"1.0\"?><Packet ID=\"1234\" Line=\"1\"><Signal EvType=\"CID\" "
    "Event=\"1130\"><Area>01</Area><Zone>015</Zone><Date>03/14/2024 08:05:09</Date></Signal>"
    "</Packet>\x03";

SignalData Signal(std::string date = "") {
  SignalData s;
  s.Event = "1130";
  s.Area = "01";
  s.Zone = "015";
  s.Date = std::move(date);
  return s;
}

TEST(ManitouPacket, BuildsTheWorkedExamples) {
  struct Case {
    const char* name;
    std::string built;
    std::string expected;
  };
  const Case cases[] = {
      {"alarm", AlarmPacket("1234", "1", Signal("03/14/2024 08:05:09")), kAlarmExample},
      {"three-byte picture", MediaPacket("1234", "1", Signal(), "jpg", std::string("\x00\x01\x02", 3)),
       "\x02<?xml version=\"1.0\"?><Packet ID=\"1234\" Line=\"1\"><Signal EvType=\"CID\" "
       "Event=\"1130\"><Area>01</Area><Zone>015</Zone><Date></Date></Signal><Binary Type=\"9999\" "
       "Ext=\"jpg\" DataType=\"V\" Length=\"3\"><Data Length=\"4\">AAEC</Data></Binary></Packet>\x03"},
      {"empty file", MediaPacket("1234", "1", Signal(), "mp4", ""),
       "\x02<?xml version=\"1.0\"?><Packet ID=\"1234\" Line=\"1\"><Signal EvType=\"CID\" "
       "Event=\"1130\"><Area>01</Area><Zone>015</Zone><Date></Date></Signal><Binary Type=\"9999\" "
       "Ext=\"mp4\" DataType=\"V\" Length=\"0\"><Data Length=\"0\"></Data></Binary></Packet>\x03"},
      {"empty line number", AlarmPacket("1234", "", Signal()),
       "\x02<?xml version=\"1.0\"?><Packet ID=\"1234\" Line=\"\"><Signal EvType=\"CID\" "
       "Event=\"1130\"><Area>01</Area><Zone>015</Zone><Date></Date></Signal></Packet>\x03"},
      {"heartbeat", std::string(HeartbeatPacket()),
       std::string("\x02<?xml version=\"1.0\"?><Heartbeat/>\x03")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built, c.expected);
  }
  EXPECT_EQ(HeartbeatPacket().size(), 35u);
}

TEST(ManitouPacket, EscapesValuesByTheTable) {
  struct Case {
    const char* name;
    std::string value;
    std::string escaped;
  };
  const Case cases[] = {
      {"the eight escapes", "&<>\"'\t\n\r", "&amp;&lt;&gt;&#34;&#39;&#x9;&#xA;&#xD;"},
      {"plain text stays", "Front door 12", "Front door 12"},
      {"UTF-8 stays", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"STX and ETX cannot break the framing", "a\x02" "b\x03", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"a byte that is not UTF-8", "a\xFFz", "a\xEF\xBF\xBDz"},
      {"U+FFFF is no XML character", "\xEF\xBF\xBF", "\xEF\xBF\xBD"},
      // Longer than one sixteen-byte step of the scan for plain runs.
      {"escapes and UTF-8 past the first sixteen bytes",
       std::string(20, 'a') + "&" + std::string(17, 'b') + "\xC3\xA9\x01" + std::string(16, '>'),
       std::string(20, 'a') + "&amp;" + std::string(17, 'b') + "\xC3\xA9\xEF\xBF\xBD" +
           [] {
             std::string gt;
             for (int i = 0; i < 16; ++i) gt += "&gt;";
             return gt;
           }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendXmlEscaped(&out, c.value);
    EXPECT_EQ(out, c.escaped);
    EXPECT_EQ(XmlEscapedSize(c.value), c.escaped.size());
  }
  // Attributes and element texts alike, in one packet.
  SignalData s = Signal();
  s.Area = "<1>";
  EXPECT_EQ(AlarmPacket("a&b", "\"2\"", s),
            "\x02<?xml version=\"1.0\"?><Packet ID=\"a&amp;b\" Line=\"&#34;2&#34;\"><Signal "
            "EvType=\"CID\" Event=\"1130\"><Area>&lt;1&gt;</Area><Zone>015</Zone><Date></Date>"
            "</Signal></Packet>\x03");
}

TEST(ManitouPacket, AnXmlParserReadsBackWhatTheWriterWrote) {
  std::mt19937 random(7);
  std::string file(100001, '\0');
  for (char& c : file) c = static_cast<char>(random());
  SignalData s = Signal("01/02/2024 03:04:05");
  s.Zone = "a&b<c>\"d'\te\nf";
  sim::ManitouMessage m = sim::ParseManitouPacket(MediaPacket("Dev \"7\"", "12", s, "mp4", file));
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.kind, "media");
  EXPECT_EQ(m.id, "Dev \"7\"");
  EXPECT_EQ(m.zone, s.Zone);
  EXPECT_EQ(m.date, s.Date);
  EXPECT_EQ(m.ext, "mp4");
  EXPECT_EQ(m.dataType, "V");
  EXPECT_EQ(m.mediaType, "9999");
  EXPECT_TRUE(m.lengthsOk);
  EXPECT_EQ(m.media, file);
}

TEST(ManitouPacket, DateIsLocalTimeMonthFirst) {
  struct Case {
    const char* zone;
    int64_t utc;
    const char* date;
  };
  const Case cases[] = {
      {"UTC0", 1710403509, "03/14/2024 08:05:09"},
      {"UTC0", 1735689599, "12/31/2024 23:59:59"},
      {"XXX-1", 0, "01/01/1970 01:00:00"},  // one hour east of UTC
      {"XXX+5", 0, "12/31/1969 19:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    if (!testing_support::SetTimeZone(c.zone)) {
      std::cout << "[  SKIPPED ] zone " << c.zone << ": this C runtime cannot take it\n";
      continue;
    }
    EXPECT_EQ(PacketDate(c.utc), c.date);
  }
  testing_support::RestoreTimeZone();
}

TEST(ManitouPacket, AckIsCaseSensitiveAnywhereInTheWholeBuffer) {
  auto at = [](size_t pos, std::string_view text) {
    std::string buffer(128, '\0');
    buffer.replace(pos, std::min(text.size(), 128 - pos), text.substr(0, 128 - pos));
    return buffer;
  };
  struct Case {
    const char* name;
    std::string buffer;
    bool ack;
  };
  const Case cases[] = {
      {"Ack answer", at(0, "\x02<?xml version=\"1.0\"?><Ack><RawNo>1</RawNo></Ack>\x03"), true},
      {"inside a longer word", at(3, "xAcknowledged"), true},
      {"after zero bytes", at(60, "Ack"), true},
      {"upper case", at(0, "ACK"), false},
      {"lower case", at(0, "ack"), false},
      {"Nak", at(0, "<Nak Index=\"1\" Code=\"10\"/>"), false},
      {"ends at the last byte", at(125, "Ack"), true},
      {"starts at byte 127", at(126, "Ack"), false},
      {"starts at byte 128", at(127, "Ack"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsManitouAck(c.buffer), c.ack);
  }
}

TEST(ManitouPacket, IdIsTheAccountForConverterRaisedEvents) {
  struct Case {
    const char* deviceId;
    const char* id;
  };
  const Case cases[] = {{"", "9999"},
                        {"Cloud", "9999"},
                        {"Converter", "9999"},
                        {"Converter_Primary", "9999"},
                        {"Converter_Secondary", "9999"},
                        {"cloud", "cloud"},
                        {"ABCD", "ABCD"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deviceId);
    EXPECT_EQ(plugin::AccountFor(c.deviceId, "9999"), c.id);
  }
}

TEST(MediaAddress, QueryIsReencodedSortedByName) {
  struct Case {
    const char* name;
    const char* url;
    bool ok;
    const char* rebuilt;
  };
  const Case cases[] = {
      {"no query", "http://127.0.0.1:8080/p/a.jpg", true, "http://127.0.0.1:8080/p/a.jpg"},
      {"sorted by name", "http://h/a.jpg?b=2&a=1", true, "http://h/a.jpg?a=1&b=2"},
      {"values of one name keep their order", "http://h/a?k=2&j=0&k=1", true,
       "http://h/a?j=0&k=2&k=1"},
      {"blanks as +", "http://h/a?x=hello%20world&y=a+b", true, "http://h/a?x=hello+world&y=a+b"},
      {"reserved characters escaped", "http://h/a?sig=a/b%3D*~", true,
       "http://h/a?sig=a%2Fb%3D%2A~"},
      {"name without value", "https://h/a?flag&z=1", true, "https://h/a?flag=&z=1"},
      {"empty pieces dropped", "http://h/a?&&b=1&", true, "http://h/a?b=1"},
      {"semicolon separator", "http://h/a?a=1;b=2", false, ""},
      {"bad escape", "http://h/a?a=%zz", false, ""},
      {"not an address", "not a url", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, error;
    EXPECT_EQ(RebuildMediaUrl(c.url, &out, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(out, c.rebuilt);
    } else {
      EXPECT_NE(error, "");
    }
  }
}

}  // namespace
}  // namespace manitou
