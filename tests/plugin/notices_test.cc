/*
 * Tests for the plugin's notice output. FormatSpecialString turns text into printable form, and
 * IsPrintableRune decides which characters stay as they are. AppendNoticeContent must give the
 * same bytes as FormatSpecialString followed by JSON quoting. The notice builders write key/value
 * lines through a writer and a clock that NoticeTest swaps in, so each test can compare whole
 * lines byte for byte. ReasonText is checked against its table of reason numbers.
 */
#include "plugin/notices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "common/applog.h"
#include "common/clock.h"
#include "common/utf8.h"
#include "plugin/printable.h"
#include "testing/time_zone.h"
#include "types/json.h"

namespace {

// Notice times are local; fix the zone before the first time text is made.
const bool kUtcZone = testing_support::SetTimeZone("UTC");

constexpr int64_t kMarch7At0905 = 1709802300;  // 2024-03-07 09:05:00 UTC

struct Line {
  std::string key;
  std::string value;
};

// Collects the notice lines instead of writing them to standard output.
class RecordedLines {
 public:
  // The returned writer captures this, so the RecordedLines object must outlive every
  // ScopedNoticeOutput that holds the writer. The lock lets lines arrive while Lines() is reading
  // them.
  plugin::LineWriter Writer() {
    return [this](std::string_view key, std::string_view value) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back({std::string(key), std::string(value)});
    };
  }
  // Returns a copy, so a test can keep the result and compare its size with a later call.
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

// Members are built in declaration order, so clock_ and lines_ exist before output_ takes the
// writer and the clock pointer, and they are destroyed after it.
class NoticeTest : public ::testing::Test {
 protected:
  common::FakeClock clock_{kMarch7At0905};
  RecordedLines lines_;
  plugin::ScopedNoticeOutput output_{lines_.Writer(), &clock_};
  applog::Capture log_;
};

TEST(FormatSpecialString, EscapesWhatIsNotPrintable) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Each case is a case name, an input and the exact expected output. Code points that are not
  // printable become a backslash, "0x" and their lowercase hex value. Bad UTF-8 becomes U+FFFD,
  // one replacement per bad byte.
  const Case cases[] = {
      {"ascii stays", "ADM-CID 1130 01 005", "ADM-CID 1130 01 005"},
      {"STX and ETX", "\x02" "ab\x03", "\\0x2ab\\0x3"},
      {"line feed, carriage return, tab", "a\nb\rc\td", "a\\0xab\\0xdc\\0x9d"},
      {"NUL", std::string("a\0b", 3), "a\\0x0b"},
      {"DEL", "\x7f", "\\0x7f"},
      {"no-break space is a separator", "\xc2\xa0", "\\0xa0"},
      {"line separator", "\xe2\x80\xa8", "\\0x2028"},
      {"soft hyphen is a format character", "\xc2\xad", "\\0xad"},
      {"letters with marks stay", "caf\xc3\xa9 e\xcc\x81", "caf\xc3\xa9 e\xcc\x81"},
      {"CJK stays", "\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
      {"emoji symbol stays", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"private use", "\xee\x80\x80", "\\0xe000"},
      {"unassigned", "\xcd\xb8", "\\0x378"},
      {"invalid byte becomes U+FFFD", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"encoded surrogate: three bad bytes", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong NUL: two bad bytes", "\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"truncated sequence then ASCII", "\xe4\xb8" "A", "\xef\xbf\xbd\xef\xbf\xbd" "A"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plugin::FormatSpecialString(c.in), c.out);
  }
}

TEST(FormatSpecialString, CutsAfter64512CharactersAndNamesTheInputSize) {
  struct Case {
    const char* name;
    std::string in;
    std::string expected;
    bool logged;
  };
  // The cut counts input characters, not bytes and not output length. 64511 letters plus two
  // three-byte characters keep only the first of the two. 70000 line feeds keep 64512 of them, and
  // each becomes the four-character escape, so the output is 258048 bytes.
  const Case cases[] = {
      {"exactly the limit is kept whole", std::string(64512, 'a'), std::string(64512, 'a'), false},
      {"70000 letters", std::string(70000, 'a'), std::string(64512, 'a'), true},
      {"ascii up to one short of the limit, then wide characters",
       std::string(64511, 'a') + "\xe4\xb8\xad\xe4\xb8\xad",
       std::string(64511, 'a') + "\xe4\xb8\xad", true},
      {"escaped characters count once each", std::string(70000, '\n'),
       [] {
         std::string s;
         for (int i = 0; i < 64512; ++i) s += "\\0xa";
         return s;
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    applog::Capture log;
    EXPECT_EQ(plugin::FormatSpecialString(c.in), c.expected);
    // The log names the input size in bytes, and only when something was cut. An input of exactly
    // 64512 characters logs nothing.
    EXPECT_EQ(log.Contains(applog::Category::kSlow,
                           "RealtimeStr too long,size" + std::to_string(c.in.size())),
              c.logged);
  }
  // Multi-byte characters: the size is in bytes, the cut in characters.
  applog::Capture log;
  std::string wide;
  // 64513 three-byte characters are 193539 bytes. Cutting to 64512 characters leaves 193536 bytes,
  // and the log reports 193539.
  for (int i = 0; i < 64513; ++i) wide += "\xe4\xb8\xad";
  EXPECT_EQ(plugin::FormatSpecialString(wide).size(), 64512u * 3);
  EXPECT_TRUE(log.Contains("RealtimeStr too long,size" + std::to_string(wide.size())));
}

// The notice writer escapes the content in one pass; it must give the bytes
// of the two-step form (printable text, then a JSON string) for any input.
TEST(AppendNoticeContent, EqualsTheQuotedPrintableText) {
  std::vector<std::string> inputs = {
      "", "ADM-CID 1130 01 005", "\n62E4003B\"ADM-CID\"0002L0#1234[#1234|E130 01 015]_14:05:09,03-21-2024\r",
      "\x02<Alarm a=\"1\">&\x03", "back\\slash", "\xc2\xa0\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf",
      "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xee\x80\x80 \xcd\xb8",
      "a\xff" "b\xed\xa0\x80\xc0\x80\xe4\xb8" "A", std::string(64512, 'a'),
      std::string(64513, 'a'), std::string(70000, '\n')};
  // Every byte alone and between plain text across the 16-byte blocks.
  for (int b = 0; b < 256; ++b) {
    inputs.push_back(std::string(1, static_cast<char>(b)));
    // The byte sits at offset 15, the last byte of the first 16-byte block, so any sequence it
    // starts spills into the next block. The total length is 34.
    inputs.push_back(std::string(15, 'x') + static_cast<char>(b) + std::string(18, 'y'));
  }
  // Markup dense with escapes, at every length around the 16-byte blocks.
  const std::string markup = "<Alarm><Id a=\"1\">&lt;</Id>\x01<B/>\\</Alarm>";
  // The markup is doubled so that every prefix length up to twice its size exists. This puts
  // escapes at every position relative to a block edge.
  for (size_t size = 0; size <= 2 * markup.size(); ++size) {
    inputs.push_back((markup + markup).substr(0, size));
  }
  // Every code point of the first planes, encoded, between plain text.
  for (char32_t cp = 0x80; cp < 0x10000; cp += 7) {
    std::string s = "<";
    common::AppendUtf8(s, cp);
    inputs.push_back(s + ">");
  }
  // The writers copy runs of 0x20 to 0x7E without asking IsPrintableRune.
  for (char32_t c = 0; c < 0x80; ++c) {
    // Pins the ASCII part of IsPrintableRune to 0x20 through 0x7E, so the writer's fast copy of
    // such runs cannot disagree with the slow path.
    ASSERT_EQ(plugin::IsPrintableRune(c), c >= 0x20 && c <= 0x7E) << static_cast<int>(c);
  }
  for (const std::string& in : inputs) {
    SCOPED_TRACE(testing::Message() << "input of " << in.size() << " bytes starting "
                                    << testing::PrintToString(in.substr(0, 24)));
    // Starting with existing text checks that the function appends and leaves what is already in
    // the buffer alone.
    std::string out = "prefix";
    plugin::AppendNoticeContent(out, in);
    ASSERT_EQ(out, "prefix" + types::json::Quote(plugin::FormatSpecialString(in)));
  }
}

TEST(Printable, RangeEdges) {
  struct Case {
    char32_t cp;
    bool printable;
  };
  // Edge cases: 0xA0 and 0x3000 are separators and are not printable. A lone surrogate, 0x10FFFF
  // and anything past 0x10FFFF are not printable either.
  const Case cases[] = {{0x1F, false}, {0x20, true},     {0x7E, true},     {0x7F, false},
                        {0xA0, false}, {0xA1, true},     {0x3000, false},  {0xFFFD, true},
                        {0xD800, false}, {0x10FFFF, false}, {0x110000, false}, {0x1F600, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.cp));
    EXPECT_EQ(plugin::IsPrintableRune(c.cp), c.printable);
  }
}

TEST_F(NoticeTest, SendingNoticeLineIsByteExact) {
  plugin::MakeRealtimeMsg(plugin::NoticeStatus::kSending, "dev1", "Door <open>", "E130",
                          "\x02<Alarm a=\"1\">&\x03");
  const auto lines = lines_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].key, "notify");
  const std::string expected =
      R"({"status":1,"sendTime":"2024-03-07 09:05:00","deviceID":"dev1",)"
      R"("eventName":"Door \u003copen\u003e","eventCode":"E130",)"
      R"("content":"\\0x2\u003cAlarm a=\"1\"\u003e\u0026\\0x3"})";
  EXPECT_EQ(lines[0].value, expected);
  // The same JSON also goes to the kSlow log after a fixed prefix.
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "test Real>>qx_converter: notify: " + expected));
}

TEST_F(NoticeTest, ForwardResultsSetTheRecordAndWriteTheFinalNotice) {
  struct Case {
    const char* name;
    plugin::ForwardResult result;
    std::string reason;
    std::optional<int32_t> status;
    std::string eventCode;
    std::optional<std::string> recordReason;
    std::string noticeTail;  // from "status" to the end, sendTime elided
  };
  // kForwarded sets Status 1, stores the passed code "E130" and records an empty reason, and the
  // notice has status 3. kNotForwarded sets Status 3, keeps "orig" and records the reason, and the
  // notice has status 4 with the reason as content. In every case the notice's eventCode is "-".
  const Case cases[] = {
      {"forwarded sets the code and an empty reason", plugin::ForwardResult::kForwarded, "", 1,
       "E130", "", R"("deviceID":"acct","eventName":"Fire","eventCode":"-","content":"-"})"},
      {"not forwarded keeps the code, reason as content", plugin::ForwardResult::kNotForwarded,
       "Incorrect alarm event data.", 3, "orig", "Incorrect alarm event data.",
       R"("deviceID":"acct","eventName":"Fire","eventCode":"-","content":"Incorrect alarm event data."})"},
      {"not forwarded with an empty reason", plugin::ForwardResult::kNotForwarded, "", 3, "orig",
       "", R"("deviceID":"acct","eventName":"Fire","eventCode":"-","content":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::InterEventData event;
    event.EventName = "Fire";
    event.EventCode = "orig";
    // lines_ keeps lines across loop iterations, so the test counts only the line added by this
    // case.
    const size_t before = lines_.Lines().size();
    plugin::SetEventForwardRetAndRealtimeMsg(event, c.result, c.reason, "E130", "acct");
    EXPECT_EQ(event.Status, c.status);
    EXPECT_EQ(event.EventCode, c.eventCode);
    EXPECT_EQ(event.Reason, c.recordReason);
    const auto lines = lines_.Lines();
    ASSERT_EQ(lines.size(), before + 1);
    const int noticeStatus = c.result == plugin::ForwardResult::kForwarded ? 3 : 4;
    EXPECT_EQ(lines.back().value, fmt::format(R"({{"status":{},"sendTime":"2024-03-07 09:05:00",{})",
                                              noticeStatus, c.noticeTail));
  }
}

TEST_F(NoticeTest, UnsupportedResultOnlyLogs) {
  types::InterEventData event;
  // Value 2 is not handled by the function. It leaves Status and Reason unset, writes no line and
  // only logs the number.
  plugin::SetEventForwardRetAndRealtimeMsg(event, static_cast<plugin::ForwardResult>(2), "r", "E1",
                                           "acct");
  EXPECT_FALSE(event.Status.has_value());
  EXPECT_FALSE(event.Reason.has_value());
  EXPECT_TRUE(lines_.Lines().empty());
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "unsuport state:2"));
}

TEST_F(NoticeTest, SendTimeFollowsTheClock) {
  // Moving the fake clock 3 hours and 59 seconds ahead moves the sendTime text by the same amount,
  // because the zone is UTC.
  clock_.SetUnix(kMarch7At0905 + 3 * 3600 + 59);
  const std::string json = plugin::MakeRealtimeJson(plugin::NoticeStatus::kReply, "d", "e", "-", "");
  EXPECT_NE(json.find(R"("sendTime":"2024-03-07 12:05:59")"), std::string::npos) << json;
}

TEST(ReasonText, TableOfTheUsedNumbers) {
  struct Case {
    int number;
    const char* text;
  };
  const Case cases[] = {
      {302, "Failed to configure the forwarding protocol rules. The encryption key is invalid."},
      {303, "Failed to configure the forwarding protocol rules. The port is occupied."},
      {305, "Incorrect alarm event data."},
      {306, "Alarm event timed out."},
      {307, "Exceeded the maximum retransmission times."},
      {308, "The format of Device ID is incorrect. Please enter 4-16 digits. The digits are in hexadecimal."},
      {311, "The IP address is the same as the local loopback adapter address of the computer. Please "
            "enter the actual IP address of your computer."},
      {312, "The CMS addresses of the active server and the standby server cannot be the same as the "
            "port. Please check whether the parameters are correct."},
      {314, "The video verification is not enabled."},
      {304, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(plugin::ReasonText(c.number), c.text);
  }
  // The named code kMaxRetransmission gives the same text as the plain number 307.
  EXPECT_EQ(plugin::ReasonText(plugin::ReasonCode::kMaxRetransmission), plugin::ReasonText(307));
}

}  // namespace
