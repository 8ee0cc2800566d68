// Unreadable bytes: how they are shown, which protocol they look like, and
// how they gather into one report.
#include "sim/unreadable_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace sim {
namespace {

using namespace std::string_literals;

// Checks how bytes that no protocol could read are handled. EscapeBytes keeps printable ASCII as
// it is and writes every other byte as a backslash escape. LooksLike names the protocol a chunk
// resembles, or returns an empty string when none matches. UnreadableBytes gathers chunks into one
// Report, and Take returns that report and empties the collector.
TEST(UnreadableBytes, EscapingShowsEveryByte) {
  EXPECT_EQ(EscapeBytes("AZ az 09 ~"), "AZ az 09 ~");
  EXPECT_EQ(EscapeBytes("\n\r\t\\"), "\\n\\r\\t\\\\");
  // The s suffix keeps the trailing zero byte, which a plain literal would drop. The test expects
  // it shown as \x00, with high bytes in uppercase hex.
  EXPECT_EQ(EscapeBytes("\x02<?xml\x03\x14\x7F\xFF\0"s), "\\x02<?xml\\x03\\x14\\x7F\\xFF\\x00");
}

TEST(UnreadableBytes, TellsWhichProtocolTheyLookLike) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* protocol;
  };
  // A frame is still recognised when it is cut short, lacks its leading byte or follows junk. A
  // Sur-Gard line counts only with its closing byte, as the digits-only case shows.
  const Case cases[] = {
      {"DC-09 heartbeat", "\nDBA30013\"NULL\"0001L0#1234[]\r", "dc09"},
      {"DC-09 frame without its line feed", "62E4003B\"ADM-CID\"0002L0#1234[#1234|E130 01 015]", "dc09"},
      {"DC-09 encrypted token after junk", "xx\"*SIA-DCS\"0001", "dc09"},
      {"Manitou heartbeat", "\x02<?xml version=\"1.0\"?><Heartbeat/>\x03", "manitou"},
      {"Manitou packet without its STX", "<Packet ID=\"1234\" Line=\"1\">", "manitou"},
      {"Sur-Gard alarm", "5011 181234113001005\x14", "surgard"},
      {"Sur-Gard MLR2000 heartbeat", "101000           @    \x14", "surgard"},
      {"Sur-Gard line after empty lines", "\x14\x14" "5011 181234113001005\x14", "surgard"},
      {"empty lines only", "\x14\x14\x14", ""},
      {"Sur-Gard digits without DC4", "5011 181234113001005", ""},
      {"plain text", "GET / HTTP/1.1\r\n", ""},
      {"quote without a frame head", "say \"hi\"", ""},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    // The case name goes into any failure message, so a failing row can be told from the others.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LooksLike(c.bytes), c.protocol);
  }
}

TEST(UnreadableBytes, GatherIntoOneReportAndStartAfresh) {
  UnreadableBytes u;
  EXPECT_TRUE(u.Empty());
  // An empty chunk changes nothing, not even the first time: firstMs below is 1000, not 5.
  u.Add("", 5);
  EXPECT_TRUE(u.Empty());
  u.Add("\nDBA30013\"NU", 1000);
  u.Add("LL\"0001L0#1234[]\r" + std::string(100, 'z'), 2000);
  // The first chunk is 12 bytes and the second is 17 + 100 = 117, so the total is 129.
  EXPECT_EQ(u.Count(), 129u);
  EXPECT_FALSE(u.Full());
  const UnreadableBytes::Report r = u.Take();
  EXPECT_EQ(r.firstMs, 1000);
  EXPECT_EQ(r.bytes, 129u);
  // The 64 are counted on raw bytes: 29 bytes of frame, then 35 z. Escaping \n and \r only
  // lengthens the text.
  EXPECT_EQ(r.first, "\\nDBA30013\"NULL\"0001L0#1234[]\\r" + std::string(35, 'z'));  // the first 64 bytes
  // The protocol is judged on the bytes of both chunks together, since the quoted token is split
  // across the two Adds.
  EXPECT_EQ(r.looksLike, "dc09");
  EXPECT_TRUE(u.Empty());

  // Exactly kReportBytes bytes is enough for Full. Content made only of empty lines gives no
  // protocol, as in the table above.
  u.Add(std::string(UnreadableBytes::kReportBytes, '\x14'), 3000);
  EXPECT_TRUE(u.Full());
  EXPECT_EQ(u.Take().looksLike, "");
}

}  // namespace
}  // namespace sim
