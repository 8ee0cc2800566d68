#include "common/log_text.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(HideUrlCredentials, UserAndPasswordBecomeStars) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"user and password", "http://user:secret@cam.example/p.jpg",
       "http://***:***@cam.example/p.jpg"},
      {"user only", "https://user@cam.example:8443/p.jpg", "https://***@cam.example:8443/p.jpg"},
      {"unescaped @ in the password", "http://u:p@ss@10.0.0.1/x", "http://***:***@10.0.0.1/x"},
      {"inside other text, twice", "GET \"http://a:b@h1/x\" then ftp://c:d@h2?q=1 done",
       "GET \"http://***:***@h1/x\" then ftp://***:***@h2?q=1 done"},
      {"@ in the path is no user", "http://cam.example/a@b.jpg", "http://cam.example/a@b.jpg"},
      {"@ in the query is no user", "http://cam.example?mail=a@b", "http://cam.example?mail=a@b"},
      {"no credentials", "http://cam.example:80/p.jpg", "http://cam.example:80/p.jpg"},
      {"empty user information", "http://@cam.example/", "http://@cam.example/"},
      {"no address", "plain text with a@b and :// alone", "plain text with a@b and :// alone"},
      {"authority at the end", "url:http://u:p@h", "url:http://***:***@h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HideUrlCredentials(c.in), c.out);
  }
}

TEST(SafeLogLine, EscapesEveryControlByteAndHidesCredentials) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", "an error record", "an error record"},
      {"line breaks and tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"trailing line feeds dropped", "GetProtocol out:{}\n\n", "GetProtocol out:{}"},
      {"ESC, NUL, STX, ETX", std::string("\x1b[2J\0x\x02p\x03", 9), "\\x1b[2J\\x00x\\x02p\\x03"},
      {"every other byte stays", "\x7f\xc3\xa9 \x20~", "\x7f\xc3\xa9 \x20~"},
      {"credentials and a control byte", "body:\x1b http://u:pw@h/x", "body:\\x1b http://***:***@h/x"},
      // Longer than one 16-byte step of the scan: bytes from 0x80 and
      // controls in later steps, and a control as the very last byte.
      {"controls past the first sixteen bytes",
       "\n62E4003B\"ADM-CID\"0002L0#1234[#1234|E130 01 015]_14:05:09,03-21-2024\r",
       "\\n62E4003B\"ADM-CID\"0002L0#1234[#1234|E130 01 015]_14:05:09,03-21-2024\\r"},
      {"long line with letters beyond ASCII", "caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 \xe4\xb8\xad\x01" "end",
       "caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 \xe4\xb8\xad\\x01end"},
      {"long clean line", std::string(100, 'a') + "\xff" + std::string(20, 'b'),
       std::string(100, 'a') + "\xff" + std::string(20, 'b')},
      // An address without any control byte, its "://" placed across the
      // scan's sixteen-byte steps and in the short tail after them.
      {"address mark across the first step", std::string(11, 'a') + "http://u:p@h/x" + std::string(9, 'b'),
       std::string(11, 'a') + "http://***:***@h/x" + std::string(9, 'b')},
      {"address mark opening the second step", std::string(12, 'a') + "http://u:p@h/x" + std::string(9, 'b'),
       std::string(12, 'a') + "http://***:***@h/x" + std::string(9, 'b')},
      {"address mark in the tail", "url:http://u:p@h", "url:http://***:***@h"},
      {"address mark in the last step of a long line", std::string(30, 'a') + " http://u:p@h",
       std::string(30, 'a') + " http://***:***@h"},
      {"control byte second to last of a long line", std::string(40, 'a') + "\x01z",
       std::string(40, 'a') + "\\x01z"},
      {"colon and slashes apart", std::string(20, 'a') + ":/ / :/" + std::string(20, 'b'),
       std::string(20, 'a') + ":/ / :/" + std::string(20, 'b')},
  };
  // One storage for all cases, as a log writer keeps it from line to line.
  std::string storage;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view line = SafeLogLine(c.in, &storage);
    EXPECT_EQ(line, c.out);
    for (char ch : line) EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
  }
}

}  // namespace
}  // namespace common
