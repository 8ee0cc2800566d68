// What a DC-09 receiver reads from a message's data and time stamp, and its
// keys of every AES length, one for all accounts or one per account.
#include "sim/dc09_data.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/crc16.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "sim/dc09_receiver.h"

namespace sim {
namespace {

// Joins the events with spaces, each as "sia:" or "cid:", then qualifier and code, then
// "/area/zone"; an empty list gives "". For example, ADM-CID "E130 01 015" gives
// "cid:E130/01/015", and SIA-DCS "Nri0001/BA015" gives "sia:BA/0001/015".
std::string EventsText(const Dc09Data& d) {
  std::string out;
  for (const EventCode& e : d.events) {
    if (!out.empty()) out += " ";
    out += (e.system == CodeSystem::kSia ? "sia:" : "cid:") + e.qualifier + e.code + "/" + e.area + "/" + e.zone;
  }
  return out;
}

// A malformed message still reports what was read before the fault. "[#1234|hello]" keeps account
// "1234" and event "cid:hello//", and adds an error. A letter that repeats becomes a JSON array,
// and an empty block maps to "".
TEST(Dc09Data, ReadsEventsAndExtendedBlocks) {
  struct Case {
    const char* name;
    const char* token;
    const char* data;
    const char* account;
    const char* events;
    const char* blocks;  // BlocksJson
    const char* error;   // a part of the error; "" = none
  };
  const Case cases[] = {
      {"ADM-CID", "ADM-CID", "[#1234|E130 01 015]", "1234", "cid:E130/01/015", "{}", ""},
      {"ADM-CID restore with blocks", "ADM-CID", "[#ABCD|R301 00 000][RGround floor][IAlice][Vhttp://x/a.jpg]",
       "ABCD", "cid:R301/00/000", R"({"R":"Ground floor","I":"Alice","V":"http://x/a.jpg"})", ""},
      {"a letter twice", "ADM-CID", "[#1|E130 01 015][Ione][Itwo]", "1", "cid:E130/01/015",
       R"({"I":["one","two"]})", ""},
      {"empty block", "ADM-CID", "[#1|E602 00 000][R]", "1", "cid:E602/00/000", R"({"R":""})", ""},
      {"SIA-DCS of the plugin", "SIA-DCS", "[#1234|Nri0001/BA015]", "1234", "sia:BA/0001/015", "{}", ""},
      {"SIA-DCS several codes, text", "SIA-DCS", "[#1234|Nri2/BA01^Hall^/BR01/ri3/FA7]", "1234",
       "sia:BA/2/01 sia:BR/2/01 sia:FA/3/7", "{}", ""},
      {"SIA-DCS old event", "SIA-DCS", "[#1234|ORP000]", "1234", "sia:RP//000", "{}", ""},
      {"no account in the block", "ADM-CID", "[E130 01 015]", "", "cid:E130/01/015", "{}", ""},
      {"NULL", "NULL", "[]", "", "", "{}", ""},
      {"NULL with an account", "NULL", "[#1234|]", "1234", "", "{}", ""},
      {"ADM-CID not of its form", "ADM-CID", "[#1234|hello]", "1234", "cid:hello//", "{}", "not of the form"},
      {"ADM-CID words missing", "ADM-CID", "[#1234|E130 01]", "1234", "cid:E130//", "{}", "not of the form"},
      {"SIA-DCS without N or O", "SIA-DCS", "[#1234|BA01]", "1234", "sia:BA//01", "{}", "N or O"},
      {"SIA-DCS without a code", "SIA-DCS", "[#1234|Nri1]", "1234", "sia:/1/", "{}", "without a two-letter code"},
      {"SIA-DCS odd field", "SIA-DCS", "[#1234|N1BA01]", "1234", "sia://", "{}", "neither a code nor a modifier"},
      {"block not closed", "ADM-CID", "[#1|E130 01 015][Rhall", "1", "cid:E130/01/015", "{}", "unexpected text"},
      {"junk after the block", "ADM-CID", "[#1|E130 01 015]junk", "1", "cid:E130/01/015", "{}", "unexpected text"},
      {"lower-case block letter", "ADM-CID", "[#1|E130 01 015][rhall]", "1", "cid:E130/01/015", "{}", "unexpected"},
      {"data block not closed", "ADM-CID", "[#1|E130 01 015", "1", "cid:E130/01/015", "{}", "not closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dc09Data d = ParseDc09Data(c.token, c.data);
    EXPECT_EQ(d.account, c.account);
    EXPECT_EQ(EventsText(d), c.events);
    EXPECT_EQ(BlocksJson(d.blocks).dump(), c.blocks);
    // An empty error part means the parse must report no error at all. Any other value only has to
    // appear somewhere inside d.error.
    if (*c.error == '\0') {
      EXPECT_EQ(d.error, "");
    } else {
      EXPECT_NE(d.error.find(c.error), std::string::npos) << d.error;
    }
  }
}

// One hundred codes or blocks is more than either cap. The parse keeps exactly the capped number
// and still reports "more than", so the excess is dropped rather than rejected as a whole.
TEST(Dc09Data, ReadsAtMostSoManyCodesAndBlocks) {
  std::string sia = "[#1|N";
  std::string blocks = "[#1|E130 01 015]";
  for (int i = 0; i < 100; ++i) {
    sia += "BA01/";
    blocks += "[Ix]";
  }
  const Dc09Data a = ParseDc09Data("SIA-DCS", sia + "]");
  EXPECT_EQ(a.events.size(), kMaxDc09Events);
  EXPECT_NE(a.error.find("more than"), std::string::npos);
  const Dc09Data b = ParseDc09Data("ADM-CID", blocks);
  EXPECT_EQ(b.blocks.size(), kMaxDc09Blocks);
  EXPECT_NE(b.error.find("more than"), std::string::npos);
}

// A stamp is "_HH:MM:SS,MM-DD-YYYY", read as UTC seconds. For example, 2024-03-21 at midnight is
// 1710979200, and adding 14:05:09 (50709 s) gives 1711029909. The leading underscore, the comma, a
// four-digit year and real calendar limits are all required.
TEST(Dc09Stamp, ReadsRealTimesOnly) {
  struct Case {
    const char* stamp;
    bool ok;
    int64_t unix;
  };
  const Case cases[] = {
      {"_14:05:09,03-21-2024", true, 1711029909},
      {"_00:00:00,01-01-1970", true, 0},
      {"_23:59:59,12-31-1999", true, 946684799},
      {"_12:00:00,02-29-2024", true, 1709208000},  // a leap day
      {"_12:00:00,02-29-2023", false, 0},
      {"_12:00:00,02-29-2000", true, 951825600},   // every 400 years a leap year
      {"_12:00:00,02-29-1900", false, 0},          // a century is not
      {"_24:00:00,03-21-2024", false, 0},
      {"_14:60:09,03-21-2024", false, 0},
      {"_14:05:60,03-21-2024", false, 0},
      {"_14:05:09,13-21-2024", false, 0},
      {"_14:05:09,00-21-2024", false, 0},
      {"_14:05:09,04-31-2024", false, 0},
      {"_14:05:09,03-00-2024", false, 0},
      {"14:05:09,03-21-2024", false, 0},
      {"_14:05:09 03-21-2024", false, 0},
      {"_14:05:09,03-21-24", false, 0},
      {"_1a:05:09,03-21-2024", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    // Starting at -1 exposes a parse that returns true without writing the result. The value is
    // checked only on success.
    int64_t unix = -1;
    EXPECT_EQ(ParseDc09Stamp(c.stamp, &unix), c.ok);
    if (c.ok) {
      EXPECT_EQ(unix, c.unix);
    }
  }
  // Every stamp the answers carry reads back as its instant.
  for (int64_t t : {int64_t{0}, int64_t{1711029909}, int64_t{4102444799}}) {
    int64_t back = -1;
    ASSERT_TRUE(ParseDc09Stamp(StampOf(t), &back));
    EXPECT_EQ(back, t);
  }
}

// An encrypted ADM-CID frame of `account` under `key`, as a transmitter makes it.
std::string EncryptedFrame(std::string_view key, const std::string& account) {
  // The plaintext holds the account, the data and the stamp. The leading "[#" of the decrypted
  // data comes from the frame header's "#account[" part.
  const std::string text = "|" + account + "|E130 01 015][RHall]_14:05:09,03-21-2024";
  // Pads at the front to a multiple of 16 bytes. Text already aligned gets a full extra 16 bytes,
  // since 16 - 0 is 16. For account "1234" the text is 45 bytes, so 3 'p' bytes make 48.
  const std::string padded = std::string(16 - text.size() % 16, 'p') + text;
  std::string cipher, error;
  EXPECT_TRUE(common::AesCbcEncryptNoPadding(key, std::string(16, '\0'), padded, &cipher, &error)) << error;
  const std::string body = "\"*ADM-CID\"0009L0#" + account + "[" + common::HexEncodeUpper(cipher);
  // The frame is LF, the CRC of the body as hex, "0", the body length as three uppercase hex
  // digits, the body, then CR. For account "1234" the body is 22 header bytes plus 96 hex digits,
  // 118 in all, giving "0076".
  return fmt::format("\n{}0{:03X}{}\r", common::Crc16ArcHex(body), body.size(), body);
}

// The receiver picks an account's own key over the default key and matches account names
// regardless of case. A 20-byte key fits no AES length, so that message stays unreadable.
TEST(Dc09Keys, EveryAesKeyLengthForAllAccountsOrOne) {
  const std::string k16(16, 'a'), k24(24, 'b'), k32(32, 'c'), k20(20, 'd');
  struct Case {
    const char* name;
    std::string sentWith;
    std::string account;
    std::string defaultKey;
    Dc09AccountKeys accountKeys;
    bool readable;
  };
  const Case cases[] = {
      {"AES-128 for all", k16, "1234", k16, {}, true},
      {"AES-192 for all", k24, "1234", k24, {}, true},
      {"AES-256 for all", k32, "1234", k32, {}, true},
      {"AES-256 for the account", k32, "1234", "", {{"1234", k32}}, true},
      {"the account's own key wins", k24, "1234", k16, {{"1234", k24}}, true},
      {"another account keeps the default", k16, "5678", k16, {{"1234", k24}}, true},
      {"accounts match in any case", k32, "abcd", "", {{"ABCD", k32}}, true},
      {"wrong key of the right length", k16, "1234", std::string(16, 'z'), {}, false},
      {"another account's key", k24, "5678", "", {{"1234", k24}}, false},
      {"no key", k16, "1234", "", {}, false},
      {"a key of no AES length", k16, "1234", k20, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dc09Protocol p{c.defaultKey, c.accountKeys};
    const Dc09Message m = p.Parse(EncryptedFrame(c.sentWith, c.account));
    // The CRC covers the frame as sent, so it checks even when the key is wrong.
    EXPECT_TRUE(m.crcOk);
    EXPECT_EQ(p.Readable(m), c.readable) << m.error;
    const MessageFacts f = p.Facts(m);
    EXPECT_TRUE(f.encrypted);
    EXPECT_EQ(f.account, c.account);
    // An undecryptable frame still reports that it is encrypted and its account, with
    // kFaultDecrypt as its only fault.
    if (!c.readable) {
      EXPECT_EQ(f.faults, unsigned{kFaultDecrypt}) << m.error;
      continue;
    }
    EXPECT_EQ(m.data, "[#" + c.account + "|E130 01 015][RHall]");
    EXPECT_EQ(f.faults, 0u);
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0].code, "130");
    EXPECT_TRUE(f.stampValid);
    EXPECT_EQ(f.stampUnix, 1711029909);
    // The ACK comes back encrypted under the same key, and reads back.
    const std::string ack = p.Answer(AnswerMode::kAck, m, 1711029910);
    EXPECT_NE(ack.find("\"*ACK\"0009L0#" + c.account + "["), std::string::npos) << ack;
    const Dc09Message back = ParseDc09Frame(ack, c.sentWith);
    EXPECT_EQ(back.error, "");
    EXPECT_EQ(back.data, "[]");
    EXPECT_EQ(back.stamp, "_14:05:10,03-21-2024");
  }
}

// After the opening "\n", 40 chunks of 64 KiB arrive with no closing CR. Exactly one frame comes
// out, cut at kMaxFrame, and the receiver cannot read it.
TEST(Dc09Splitter, AFrameWithoutEndComesOutOnceAndCostsNoMemory) {
  FrameSplitter s;
  std::vector<std::string> out;
  const std::string chunk(64 * 1024, 'G');
  for (auto& f : s.Add("\n")) out.push_back(f);
  for (int i = 0; i < 40; ++i) {
    for (auto& f : s.Add(chunk)) out.push_back(f);
  }
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), FrameSplitter::kMaxFrame);
  EXPECT_FALSE(Dc09Protocol{}.Readable(ParseDc09Frame(out[0], "")));
  // The next frame reads as usual.
  const std::string heartbeat = "\nDBA30013\"NULL\"0001L0#1234[]\r";
  // A complete heartbeat right after the overflow comes out unchanged, so the cut-off frame leaves
  // nothing behind. Its length field "0013" matches the 19-byte body.
  EXPECT_EQ(s.Add(heartbeat), std::vector<std::string>{heartbeat});
}

}  // namespace
}  // namespace sim
