/*
 * Checks the DC-09 frame builders against exact byte strings and against an independent receiver
 * simulator. A frame is "\n", a four-character CRC, a hex length field, the body and "\r". The
 * body is built from quoted id, sequence number, header fields, account, data block, extended
 * blocks and time stamp. The encrypted path checks AES key parsing, pad length and hex cipher
 * text, then decrypts the result back. The remaining tests cover the UTC stamp, sequence wrap,
 * reading the sequence from an ACK and the fallback account.
 */
#include "plugin/pomerin/dc09_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/crypto.h"
#include "common/encoding.h"
#include "sim/dc09_receiver.h"
#include "testing/time_zone.h"

namespace pomerin {
namespace {

constexpr int64_t k20240321_140509 = 1711029909;  // 2024-03-21 14:05:09 UTC

// The settings leave the encryption fields unset. The defaults give line "0" with the receiver
// field off.
FrameSettings Plain(std::string line = "0", bool rcvOn = false, std::string rcv = "0") {
  FrameSettings s;
  s.LineNum = std::move(line);
  s.ReciverNumEnable = rcvOn;
  s.ReciverNum = std::move(rcv);
  return s;
}

TEST(Dc09Frame, WorkedExamplesAreByteExact) {
  struct Case {
    const char* name;
    std::string frame;
    std::string body;
    const char* crc;
    const char* length;
  };
  AlarmParts cid{"1234", CidData("E130", "01", "015"), "", FormatStamp(k20240321_140509)};
  AlarmParts dcs{"1234", DcsData("N", "BA", "01", "015"), "", FormatStamp(k20240321_140509)};
  const Case cases[] = {
      {"heartbeat", HeartbeatFrame("0001", Plain(), "1234"), "\"NULL\"0001L0#1234[]", "DBA3",
       "0013"},
      {"plain ADM-CID", PlainAlarmFrame(false, "0002", Plain(), cid),
       "\"ADM-CID\"0002L0#1234[#1234|E130 01 015]_14:05:09,03-21-2024", "62E4", "003B"},
      {"plain SIA-DCS with receiver 1a, line 2", PlainAlarmFrame(true, "0003", Plain("2", true, "1a"), dcs),
       "\"SIA-DCS\"0003R1AL2#1234[#1234|Nri0001/BA015]_14:05:09,03-21-2024", "DB56", "0040"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The length field is the body length in hex. The heartbeat body "NULL" (with quotes) 6 + 0001
    // 4 + L0 2 + #1234 5 + [] 2 = 19 = 0x13. The second case is 59 = 0x3B. The third is 5 longer
    // (R1A 3, four-digit area 2): 64 = 0x40.
    EXPECT_EQ(c.frame, "\n" + std::string(c.crc) + c.length + c.body + "\r");
  }
}

// The plain frame is written in one piece; it must be the general form
// (WrapFrame over PlainAlarmBody) for every header and data variant.
TEST(Dc09Frame, PlainFrameIsTheWrappedBody) {
  struct Case {
    const char* name;
    bool dcs;
    FrameSettings settings;
    AlarmParts parts;
  };
  const AlarmParts cid{"1234", CidData("E130", "01", "015"), "", FormatStamp(k20240321_140509)};
  const Case cases[] = {
      {"Contact ID", false, Plain(), cid},
      {"SIA DCS", true, Plain(), {"1234", DcsData("N", "BA", "01", "015"), "", FormatStamp(0)}},
      {"receiver on, lower-case letters", false, Plain("ab", true, "c1"), cid},
      {"receiver on but empty, empty line", false, Plain("", true, ""), cid},
      {"receiver off", true, Plain("7", false, "9"), cid},
      {"long account and every block", false, Plain("12", true, "3"),
       {"0123456789ABCDEF", CidData("R401", "02", "007"),
        ExtendedBlocks("Hall", "Bob", "", "http://h:1/v1/storage/local/media/a.jpg"),
        FormatStamp(k20240321_140509)}},
      {"body of exactly 4095 bytes", false, Plain(),
       {"1234", CidData("E130", "01", "015"), ExtendedBlocks("", "", "", std::string(4033, 'x')),
        FormatStamp(0)}},
      {"body of 4096 bytes", false, Plain(),
       {"1234", CidData("E130", "01", "015"), ExtendedBlocks("", "", "", std::string(4034, 'x')),
        FormatStamp(0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = PlainAlarmBody(c.dcs, "0042", c.settings, c.parts);
    EXPECT_EQ(PlainAlarmFrame(c.dcs, "0042", c.settings, c.parts), WrapFrame(body));
  }
  // 4033 'x' give a body of exactly 4095 bytes; one more 'x' (the next case) crosses to the
  // five-character length field.
  EXPECT_EQ(PlainAlarmBody(false, "0042", cases[6].settings, cases[6].parts).size(), 4095u);
}

TEST(Dc09Frame, HeaderFieldRules) {
  struct Case {
    const char* name;
    FrameSettings settings;
    const char* want;
  };
  // The R field appears only when the receiver is enabled and non-empty. An empty line number
  // becomes L0, and letters are upper-cased.
  const Case cases[] = {
      {"receiver on but empty: no R field", Plain("3", true, ""), "\"NULL\"0001L3#1234"},
      {"receiver off: no R field", Plain("3", false, "9"), "\"NULL\"0001L3#1234"},
      {"empty line number is L0", Plain("", false, ""), "\"NULL\"0001L0#1234"},
      {"letters upper-cased", Plain("ab", true, "c1"), "\"NULL\"0001RC1LAB#1234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeaderFields("\"NULL\"", "0001", c.settings, "1234"), c.want);
  }
}

TEST(Dc09Frame, DataAndExtendedBlocks) {
  // The area is padded with zeros to four digits, and only its first four characters are kept: "1"
  // gives 0001 and "12345" gives 1234. Each data block ends with its closing "]".
  EXPECT_EQ(DcsData("N", "BA", "1", "015"), "Nri0001/BA015]");
  EXPECT_EQ(DcsData("N", "BA", "12345", "015"), "Nri1234/BA015]");
  EXPECT_EQ(CidData("R401", "02", "007"), "R401 02 007]");

  struct Case {
    const char* name;
    const char* area;
    const char* user;
    const char* channel;
    const char* url;
    const char* want;
  };
  // Area goes in R, user in I (channel only when there is no user), URL in V. Empty values add no
  // block, and "]" inside a name is written as it stands.
  const Case cases[] = {
      {"none", "", "", "", "", ""},
      {"all, user wins over channel", "Hall", "Bob", "Cam1", "http://h:1/a",
       "[RHall][IBob][Vhttp://h:1/a]"},
      {"channel when no user", "", "", "Cam1", "", "[ICam1]"},
      {"names are not escaped", "A]B", "", "", "", "[RA]B]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtendedBlocks(c.area, c.user, c.channel, c.url), c.want);
  }
}

TEST(Dc09Frame, StampIsUtcWhateverTheZone) {
  // Five and a half hours east of UTC ("Asia/Kolkata" on Linux).
  ASSERT_TRUE(testing_support::SetTimeZone("IST-5:30"));
  EXPECT_EQ(FormatStamp(k20240321_140509), "_14:05:09,03-21-2024");
  EXPECT_EQ(FormatStamp(0), "_00:00:00,01-01-1970");
  // Put back so later tests run in the original zone.
  testing_support::RestoreTimeZone();
}

TEST(Dc09Frame, SequenceWrapsAfter9999) {
  EXPECT_EQ(NextSeqNum(0), 1);
  EXPECT_EQ(NextSeqNum(9998), 9999);
  // The sequence wraps from 9999 to 0, and FormatSeqNum pads it to four digits.
  EXPECT_EQ(NextSeqNum(9999), 0);
  EXPECT_EQ(FormatSeqNum(NextSeqNum(9999)), "0000");
  EXPECT_EQ(FormatSeqNum(7), "0007");
}

TEST(Dc09Frame, AckSequenceIsTheFourDigitsAfterTheToken) {
  struct Case {
    std::string_view answer;
    std::string_view seq;
  };
  // The four digits right after "ACK" (also when written "*ACK") are returned. A bare ACK, a
  // cut-short or non-digit number, or a NAK yields an empty string.
  const Case cases[] = {
      {"\n12340026\"ACK\"0042L0#1234[]_14:05:09,03-21-2024\r", "0042"},
      {"\nABCD0030\"*ACK\"0007R1L0#1234[0f0e", "0007"},
      {"ACK", ""},                    // a bare acknowledgement carries none
      {"\"ACK\"00", ""},              // cut short
      {"\"ACK\"00x1L0#1234[]", ""},   // not digits
      {"\"NAK\"0000R0L0A0[]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(AckSequence(c.answer), c.seq);
  }
}

TEST(Dc09Frame, LongBodyGetsFiveCharacterLengthField) {
  EXPECT_EQ(LengthField(0x13), "0013");
  // Upper-case hex with at least four digits; 4096 needs a fifth.
  EXPECT_EQ(LengthField(4095), "0FFF");
  EXPECT_EQ(LengthField(4096), "01000");
  AlarmParts parts{"1234", CidData("E130", "01", "015"),
                   ExtendedBlocks("", "", "", std::string(5000, 'x')), FormatStamp(0)};
  std::string frame = PlainAlarmFrame(false, "0001", Plain(), parts);
  std::string body = PlainAlarmBody(false, "0001", Plain(), parts);
  // After "\n" and the four-character CRC, characters 5 to 9 are the five-character length field.
  // The frame size is 1 + 4 + 5 + body + 1.
  EXPECT_EQ(frame.substr(5, 5), LengthField(body.size()));
  EXPECT_EQ(frame.size(), 1 + 4 + 5 + body.size() + 1);
}

TEST(Dc09Frame, PadLengthIsOneToSixteen) {
  struct Case {
    size_t length;
    size_t pad;
  };
  // The pad brings the length to a multiple of 16 and is never 0: 32 gets 16, 31 gets 1, 33 gets
  // 15 (48), 1 gets 15.
  const Case cases[] = {{32, 16}, {31, 1}, {33, 15}, {1, 15}, {16, 16}, {47, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(PadLength(c.length), c.pad);
  }
}

TEST(Dc09Frame, KeyParsing) {
  struct Case {
    const char* name;
    const char* type;
    std::string key;
    KeyResult want;
  };
  const Case cases[] = {
      {"lower-case hex", "AES", "00112233445566778899aabbccddeeff", KeyResult::kOk},
      {"mixed-case hex", "AES", "00112233445566778899AaBbCcDdEeFf", KeyResult::kOk},
      {"31 digits", "AES", "00112233445566778899aabbccddeef", KeyResult::kBadKey},
      {"non-hex", "AES", "0011223344556677889GaabbccddeeffG", KeyResult::kBadKey},
      {"AES-192 key", "AES", std::string(48, 'a'), KeyResult::kBadKey},
      {"AES-256 key", "AES", std::string(64, 'a'), KeyResult::kBadKey},
      {"type written in lower case", "aes", "00112233445566778899aabbccddeeff", KeyResult::kBadType},
      {"type None", "None", "00112233445566778899aabbccddeeff", KeyResult::kBadType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSettings s;
    s.EncryptionType = c.type;
    s.EncryptionKey = c.key;
    std::string key;
    EXPECT_EQ(ParseAesKey(s, &key), c.want);
    // Only exactly 32 hex digits, in any case, with the type written "AES" are accepted, giving 16
    // bytes. On failure the key is left empty.
    EXPECT_EQ(key.size(), c.want == KeyResult::kOk ? 16u : 0u);
  }
}

TEST(Dc09Frame, ThirtyTwoBytePlainTextGetsFullPadAndDecryptsBack) {
  std::string key;
  ASSERT_TRUE(common::HexDecode("00112233445566778899aabbccddeeff", &key));
  AlarmParts parts{"1", "E130 1 1]", "", FormatStamp(k20240321_140509)};
  std::string text = EncryptedPlainText(parts);
  ASSERT_EQ(text, "|1|E130 1 1]_14:05:09,03-21-2024");
  // 32 bytes of text get a full 16-byte pad: 48 bytes of cipher text, or 96 lower-case hex
  // characters.
  ASSERT_EQ(text.size(), 32u);
  std::string pad = common::RandomString(PadLength(text.size()), kPadAlphabet);
  ASSERT_EQ(pad.size(), 16u);
  std::string hex, error;
  ASSERT_TRUE(EncryptHex(key, pad, text, &hex, &error)) << error;
  EXPECT_EQ(hex.size(), 96u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);

  std::string cipher, plain;
  ASSERT_TRUE(common::HexDecode(hex, &cipher));
  // Decrypting with a 16-byte zero IV and no padding gives back the pad followed by the text.
  ASSERT_TRUE(common::AesCbcDecryptNoPadding(key, std::string(16, '\0'), cipher, &plain, &error));
  EXPECT_EQ(plain, pad + text);
  EXPECT_EQ(plain.substr(0, 16).find_first_not_of(kPadAlphabet), std::string::npos);
}

TEST(Dc09Frame, CipherRefusesWhatIsNotWholeBlocks) {
  std::string key(16, 'k'), hex, error;
  // A 3-byte pad and 5 bytes of text make 8 bytes, which is not whole 16-byte blocks, so
  // encryption is refused.
  EXPECT_FALSE(EncryptHex(key, "abc", "|1|x]", &hex, &error));
}

// The receiver simulator parses independently of the builders: every frame the
// builders make must read back field for field, with CRC and length right.
TEST(Dc09Frame, ReceiverParsesEveryBuiltFrame) {
  std::string key;
  ASSERT_TRUE(common::HexDecode("000102030405060708090a0b0c0d0e0f", &key));
  FrameSettings s = Plain("2", true, "1a");
  AlarmParts parts{"5678", CidData("E130", "01", "015"), ExtendedBlocks("Hall", "Bob", "", ""),
                   FormatStamp(k20240321_140509)};
  std::string text = EncryptedPlainText(parts);
  std::string hex, error;
  // A fixed pad character keeps the cipher text the same on every run.
  ASSERT_TRUE(EncryptHex(key, std::string(PadLength(text.size()), 'Q'), text, &hex, &error));
  // SIA DCS with a media address that holds "]" itself (an IPv6 host).
  AlarmParts dcs{"5678", DcsData("N", "BA", "01", "015"),
                 ExtendedBlocks("Hall [east]", "", "", "http://[fe80::1]:8080/v1/storage/local/media/a.jpg"),
                 FormatStamp(k20240321_140509)};
  std::string dcsText = EncryptedPlainText(dcs);
  std::string dcsHex;
  ASSERT_TRUE(EncryptHex(key, std::string(PadLength(dcsText.size()), 'z'), dcsText, &dcsHex, &error));
  // The unescaped "]" in the area and in the IPv6 host must still read back as these exact blocks.
  const std::string dcsData = "[#5678|Nri0001/BA015][RHall [east]][Vhttp://[fe80::1]:8080/v1/storage/local/media/a.jpg]";

  struct Case {
    const char* name;
    std::string frame;
    const char* id;
    bool encrypted;
    const char* data;
    const char* stamp;
  };
  const Case cases[] = {
      {"heartbeat", HeartbeatFrame("0042", s, "5678"), "NULL", false, "[]", ""},
      {"plain", PlainAlarmFrame(false, "0043", s, parts), "ADM-CID", false,
       "[#5678|E130 01 015][RHall][IBob]", "_14:05:09,03-21-2024"},
      {"encrypted", EncryptedAlarmFrame(false, "0044", s, "5678", hex), "ADM-CID", true,
       "[#5678|E130 01 015][RHall][IBob]", "_14:05:09,03-21-2024"},
      {"SIA DCS", PlainAlarmFrame(true, "0045", s, dcs), "SIA-DCS", false, dcsData.c_str(), "_14:05:09,03-21-2024"},
      {"SIA DCS encrypted", EncryptedAlarmFrame(true, "0046", s, "5678", dcsHex), "SIA-DCS", true, dcsData.c_str(),
       "_14:05:09,03-21-2024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Dc09Message m = sim::ParseDc09Frame(c.frame, key);
    EXPECT_TRUE(m.crcOk);
    EXPECT_TRUE(m.lenOk);
    EXPECT_EQ(m.error, "");
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(m.encrypted, c.encrypted);
    // The receiver setting "1a" arrives upper-cased.
    EXPECT_EQ(m.rcv, "1A");
    EXPECT_EQ(m.line, "2");
    EXPECT_EQ(m.account, "5678");
    EXPECT_EQ(m.data, c.data);
    EXPECT_EQ(m.stamp, c.stamp);
    // And it is read whole: nothing a plugin sends is refused.
    EXPECT_TRUE(sim::Dc09Protocol{}.Readable(m)) << m.decoded.error;
  }
}

// Whatever the pad the plugin draws, the receiver takes the decrypted text as
// whole: every pad length, every alphabet character.
TEST(Dc09Frame, ReceiverReadsEveryPadThePluginDraws) {
  std::string key;
  ASSERT_TRUE(common::HexDecode("000102030405060708090a0b0c0d0e0f", &key));
  const FrameSettings s = Plain();
  int readable = 0;
  // A non-empty name adds "[R" + name + "]". Name lengths 1 to 31 give 31 consecutive text
  // lengths, so every remainder mod 16, and so every pad length from 1 to 16, is drawn eight times
  // over the 128 rounds.
  for (size_t name = 0; name < 16 * 8; ++name) {
    AlarmParts parts{"1234", CidData("E130", "01", "015"), ExtendedBlocks(std::string(name % 32, 'n'), "", "", ""),
                     FormatStamp(k20240321_140509)};
    const std::string text = EncryptedPlainText(parts);
    const std::string pad = common::RandomString(PadLength(text.size()), kPadAlphabet);
    std::string hex, error;
    ASSERT_TRUE(EncryptHex(key, pad, text, &hex, &error)) << error;
    const sim::Dc09Message m = sim::ParseDc09Frame(EncryptedAlarmFrame(false, "0001", s, "1234", hex), key);
    // Readable's bool adds 1 for each frame read whole.
    readable += sim::Dc09Protocol{}.Readable(m);
  }
  EXPECT_EQ(readable, 16 * 8);
}

TEST(Dc09Frame, AccountOfConverterRaisedEvents) {
  struct Case {
    const char* deviceId;
    const char* want;
  };
  // The empty id and the four listed names map to the fallback account. The match is
  // case-sensitive, so "converter" stays as given.
  const Case cases[] = {{"", "9999"},          {"Cloud", "9999"},
                        {"Converter", "9999"}, {"Converter_Primary", "9999"},
                        {"Converter_Secondary", "9999"}, {"ABCD", "ABCD"},
                        {"converter", "converter"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deviceId);
    EXPECT_EQ(AccountFor(c.deviceId, "9999"), c.want);
  }
}

}  // namespace
}  // namespace pomerin
