/*
 * Exercises the DC-09 receiver simulator, from frame bytes up to a live loopback server. Parse
 * tests give hand-built frames to ParseDc09Frame and check the CRC, length and error results.
 * Answer tests build ACK, NAK and DUH frames with MakeDc09Answer and parse them back, and the
 * splitter test shows frames rebuilt across reads. Server tests start a Dc09Receiver, talk to it
 * through Client, and read back its stored messages, statistics or report lines. Wrap, PlainFrame
 * and EncryptedFrame give frames with a correct CRC and length, so each case changes only what it
 * tests.
 */
#include "sim/dc09_receiver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>

#include "common/crc16.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "platform/socket.h"
#include "sim/receiver_server.h"

namespace sim {
namespace {

// Layout as Wrap builds it: LF, four hex CRC digits, then "0" and three hex length digits, then
// the body, then CR. This body, "NULL" with its quotes through [], is 19 bytes, hence 0013.
const std::string kHeartbeat = "\nDBA30013\"NULL\"0001L0#1234[]\r";
const std::string kCid =
    "\n62E4003B\"ADM-CID\"0002L0#1234[#1234|E130 01 015]_14:05:09,03-21-2024\r";

TEST(ReceiverSimParse, ChecksCrcAndLength) {
  struct Case {
    const char* name;
    std::string frame;
    bool crcOk;
    bool lenOk;
  };
  // Index 1 is the first CRC digit. Index 8 is the last length digit, so 003B becomes 003C. Index
  // 30 is the '#' that opens the data block, so changing it keeps the length but breaks the CRC.
  std::string badCrc = kCid;
  badCrc[1] = '0';
  std::string badLen = kCid;
  badLen[8] = 'C';
  std::string changedBody = kCid;
  changedBody[30] = '9';
  // The length field is everything between the CRC and the quote.
  std::string hugeLen = kCid.substr(0, 5) + "0" + std::string(24, 'F') + kCid.substr(9);
  // hugeLen keeps body and CRC intact but its length field is a 0 and 24 F digits, too long for
  // any integer. The last case strips LF and CR and must still parse.
  const Case cases[] = {
      {"good", kCid, true, true},
      {"CRC digit wrong", badCrc, false, true},
      {"length wrong", badLen, true, false},
      {"body changed after CRC", changedBody, false, true},
      {"length field beyond any number", hugeLen, true, false},
      {"no LF and CR", kCid.substr(1, kCid.size() - 2), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no key the frames are read as plain; id and sequence are read even when a check fails.
    Dc09Message m = ParseDc09Frame(c.frame, "");
    EXPECT_EQ(m.crcOk, c.crcOk);
    EXPECT_EQ(m.lenOk, c.lenOk);
    EXPECT_EQ(m.id, "ADM-CID");
    EXPECT_EQ(m.seq, "0002");
  }
}

TEST(ReceiverSimParse, ReportsWhatItCannotRead) {
  struct Case {
    const char* name;
    std::string frame;
  };
  const Case cases[] = {
      {"empty", ""},
      {"no quote", "\n12340013NULL0001L0#1234[]\r"},
      {"no sequence", "\n12340013\"NULL\"L0#1234[]\r"},
      {"no data block", "\n12340013\"NULL\"0001L0#1234\r"},
      {"encrypted without key", "\n12340013\"*ADM-CID\"0001L0#1234[00112233\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(ParseDc09Frame(c.frame, "").error, "");
  }
  // With a key, the encrypted block is still refused when it is not hex ("zz") or decodes to only
  // two bytes ("0011").
  std::string key(16, 'k');
  EXPECT_NE(ParseDc09Frame("\n12340013\"*ADM-CID\"0001L0#1234[zz\r", key).error, "");
  EXPECT_NE(ParseDc09Frame("\n12340013\"*ADM-CID\"0001L0#1234[0011\r", key).error, "");
}

TEST(ReceiverSimAnswer, AckEchoesTheRequestAndParsesBack) {
  Dc09Message request = ParseDc09Frame(kCid, "");
  request.rcv = "1A";
  // substr(9) skips LF, CRC and length field. The ACK echoes sequence 0002, receiver 1A as R1A,
  // line and account. Its stamp comes from the time 1711029909, which the expected text shows as
  // _14:05:09,03-21-2024.
  std::string ack = MakeDc09Answer(AnswerKind::kAck, request, "", 1711029909, "");
  EXPECT_EQ(ack.substr(9), "\"ACK\"0002R1AL0#1234[]_14:05:09,03-21-2024\r");
  Dc09Message back = ParseDc09Frame(ack, "");
  EXPECT_TRUE(back.crcOk);
  EXPECT_TRUE(back.lenOk);
  EXPECT_EQ(back.id, "ACK");

  // The NAK carries nothing of the request (sequence 0000, R0, L0, A0), so it cannot contain
  // "ACK". DUH echoes the request's fields but has no stamp.
  std::string nak = MakeDc09Answer(AnswerKind::kNak, request, "", 1711029909, "");
  EXPECT_EQ(nak.substr(9), "\"NAK\"0000R0L0A0[]_14:05:09,03-21-2024\r");
  EXPECT_EQ(nak.find("ACK"), std::string::npos);
  std::string duh = MakeDc09Answer(AnswerKind::kDuh, request, "", 1711029909, "");
  EXPECT_EQ(duh.substr(9), "\"DUH\"0002R1AL0#1234[]\r");
}

TEST(ReceiverSimAnswer, EncryptedRequestGetsEncryptedAck) {
  std::string key;
  ASSERT_TRUE(common::HexDecode("000102030405060708090a0b0c0d0e0f", &key));
  Dc09Message request;
  request.encrypted = true;
  request.seq = "0007";
  request.line = "0";
  request.account = "1234";
  // The answer to an encrypted request is itself encrypted, marked by * before the token, with the
  // account in clear. Parsing it with the same key gives back the empty data block and the stamp.
  std::string ack = MakeDc09Answer(AnswerKind::kAck, request, key, 1711029909,
                                   "abcdefghijklmnop");
  EXPECT_NE(ack.find("\"*ACK\"0007L0#1234["), std::string::npos);
  Dc09Message back = ParseDc09Frame(ack, key);
  EXPECT_EQ(back.error, "");
  EXPECT_TRUE(back.encrypted);
  EXPECT_EQ(back.data, "[]");
  EXPECT_EQ(back.stamp, "_14:05:09,03-21-2024");
}

// Bytes before a frame's LF are dropped and an unfinished frame is held until its CR arrives. One
// read can thus finish one frame, carry a whole one and begin the next.
TEST(ReceiverSimSplitter, FramesAcrossReads) {
  FrameSplitter s;
  EXPECT_TRUE(s.Add("garbage" + kHeartbeat.substr(0, 10)).empty());
  auto frames = s.Add(kHeartbeat.substr(10) + kCid + kHeartbeat.substr(0, 3));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], kHeartbeat);
  EXPECT_EQ(frames[1], kCid);
  frames = s.Add(kHeartbeat.substr(3));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], kHeartbeat);
}

// A plain loopback client for the server tests.
class Client {
 public:
  explicit Client(int port) {
    std::string error;
    fd_ = platform::DialTcp("127.0.0.1", port, 5, &error);
    // ok_ only records whether dialing gave a valid descriptor; tests assert it before exchanging.
    ok_ = fd_.Valid();
  }
  bool ok() const { return ok_; }
  // Sends and reads one answer within 1 s; "" on silence, "<closed>" when closed.
  std::string Exchange(const std::string& frame) {
    std::string error;
    (void)platform::WriteAll(fd_.Get(), frame, &error);
    // A result of 0 or less from WaitReadable, on timeout or error, counts as silence.
    if (platform::WaitReadable(fd_.Get(), 1000) <= 0) return "";
    char buf[512];
    // A single receive into buf. Callers only search the result for a token.
    long n = platform::ReceiveSome(fd_.Get(), buf, &error);
    if (n <= 0) return "<closed>";
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  platform::UniqueFd fd_;
  bool ok_ = false;
};

// With answerAfter = 2 the server ACKs the first two messages and applies the mode from the third
// on, so every case first expects ACK 0001 and ACK 0002.
TEST(ReceiverServerTest, AnswersByModeAfterTheFirstMessages) {
  struct Case {
    AnswerMode mode;
    const char* expectContains;  // in the third answer; "" = silence
  };
  const Case cases[] = {
      {AnswerMode::kNak, "\"NAK\""},
      {AnswerMode::kDuh, "\"DUH\""},
      {AnswerMode::kSilent, ""},
      {AnswerMode::kClose, "<closed>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ToText(c.mode)));
    ReceiverOptions o;
    o.answer = c.mode;
    o.answerAfter = 2;
    Dc09Receiver server(o);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    Client client(server.Port());
    ASSERT_TRUE(client.ok());
    EXPECT_NE(client.Exchange(kHeartbeat).find("\"ACK\"0001"), std::string::npos);
    EXPECT_NE(client.Exchange(kCid).find("\"ACK\"0002"), std::string::npos);
    std::string third = client.Exchange(kCid);
    // An empty expectation means silence: Exchange returns "" after its one-second wait.
    if (*c.expectContains == '\0') {
      EXPECT_EQ(third, "");
    } else {
      EXPECT_NE(third.find(c.expectContains), std::string::npos) << third;
    }
    server.Stop();
    // The third message is counted even when it goes unanswered or its connection is closed.
    EXPECT_EQ(server.MessageCount(), 3);
  }
}

TEST(ReceiverServerTest, BadCrcIsNakedEvenInAckMode) {
  // Default options answer ACK, yet a frame that fails its CRC still gets a NAK and is stored with
  // crcOk false.
  Dc09Receiver server(ReceiverOptions{});
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  Client client(server.Port());
  std::string bad = kCid;
  bad[1] = '0';
  EXPECT_NE(client.Exchange(bad).find("\"NAK\""), std::string::npos);
  auto messages = server.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_FALSE(messages[0].crcOk);
}

std::string Wrap(const std::string& body) {
  // A literal 0 then the size as {:03X}: a 19-byte body gives 0013. The CRC is the ARC variant,
  // taken over the body only.
  return fmt::format("\n{}0{:03X}{}\r", common::Crc16ArcHex(body), body.size(), body);
}

constexpr std::string_view kStamp = "_14:05:09,03-21-2024";

// A plain frame: the token, "0002", `header` (receiver, line and account
// fields), `data` and a time stamp (none for NULL).
std::string PlainFrame(const std::string& token, const std::string& header, const std::string& data) {
  // NULL is the link test and carries no stamp, so its frame ends at the data block.
  return Wrap(fmt::format("\"{}\"0002{}{}{}", token, header, data, token == "NULL" ? "" : kStamp));
}

// An encrypted frame of `account` whose plain text is `text`, after `pad`.
std::string EncryptedFrame(const std::string& token, const std::string& account, const std::string& key,
                           const std::string& pad, const std::string& text) {
  std::string cipher, why;
  // No padding is added, so pad + text must fill whole 16-byte blocks, which is why callers take a
  // pad of 16 - text.size() % 16. The "[" goes in clear; the closing "]" is inside the encrypted
  // text.
  EXPECT_TRUE(common::AesCbcEncryptNoPadding(key, std::string(16, '\0'), pad + text, &cipher, &why)) << why;
  return Wrap(fmt::format("\"*{}\"0002L0#{}[{}", token, account, common::HexEncode(cipher)));
}

// What a receiver answered, by the token of its answer frame.
std::string AnswerKindOf(const std::string& answer) {
  // Accepts the token in plain or *-prefixed encrypted form. Lowercasing by offset holds because
  // the kinds are all capitals.
  for (const char* kind : {"ACK", "NAK", "DUH"}) {
    if (answer.find(fmt::format("\"{}\"", kind)) != std::string::npos ||
        answer.find(fmt::format("\"*{}\"", kind)) != std::string::npos) {
      std::string lower = kind;
      for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
      return lower;
    }
  }
  // An empty answer is "silent"; text with none of the tokens is "?".
  return answer.empty() ? "silent" : "?";
}

// 3 key lengths × 1000 = 3000 frames, each encrypted with a random 16-byte key and parsed with an
// unrelated random key. The fixed seed makes every run repeat the same frames.
TEST(Dc09Checks, WrongKeysOverManyRandomPaddingsAreNeverTakenForDecrypted) {
  std::mt19937 random(20240321);
  auto bytes = [&random](size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random() & 0xFF);
    return out;
  };
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  int readable = 0;
  int rightKeyReadable = 0;
  int trials = 0;
  for (size_t keyBytes : {16, 24, 32}) {
    for (int i = 0; i < 1000; ++i) {
      const std::string sent = bytes(16);
      const std::string wrong = bytes(keyBytes);
      // Texts of every length modulo 16, so every pad length 1 to 16 occurs.
      const std::string area(static_cast<size_t>(i % 16), 'a');
      const std::string text = i % 2 == 0 ? "|1234|E130 01 015][R" + area + "]" + std::string(kStamp)
                                          : "|1234|Nri0001/BA015][R" + area + "]" + std::string(kStamp);
      std::string pad;
      // For i = 0 the text is 20 + 0 + 1 + 20 = 41 bytes, so the pad is 7. A text already filling
      // whole blocks gets a pad of 16, never 0.
      for (size_t n = 16 - text.size() % 16; n > 0; --n) pad += alphabet[random() % alphabet.size()];
      const std::string frame = EncryptedFrame(i % 2 == 0 ? "ADM-CID" : "SIA-DCS", "1234", sent, pad, text);
      const Dc09Message m = ParseDc09Frame(frame, wrong);
      ++trials;
      // A wrong key must fail the content checks and set decryptFailed, while the sending key must
      // always read.
      if (Dc09Protocol{}.Readable(m)) ++readable;
      if (!m.decryptFailed) ADD_FAILURE() << "not counted as a decryption failure: " << m.error;
      if (Dc09Protocol{}.Readable(ParseDc09Frame(frame, sent))) ++rightKeyReadable;
    }
  }
  EXPECT_EQ(readable, 0) << "of " << trials;
  EXPECT_EQ(rightKeyReadable, trials);
}

TEST(Dc09Checks, AReceiverWithAnotherKeyNeverAcknowledges) {
  std::string receiverKey, senderKey;
  ASSERT_TRUE(common::HexDecode("000102030405060708090a0b0c0d0e0f", &receiverKey));
  ASSERT_TRUE(common::HexDecode("0f0e0d0c0b0a09080706050403020100", &senderKey));
  // Receiver and sender hold different keys. Each of the 200 frames gets a fresh pad, and all must
  // be NAKed and counted as decryption failures, with no ACK in the stats.
  Dc09Receiver server(ReceiverOptions{}, Dc09Protocol{receiverKey, {}});
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  Client client(server.Port());
  ASSERT_TRUE(client.ok());
  std::mt19937 random(7);
  const std::string text = "|1234|E130 01 015]" + std::string(kStamp);
  std::map<std::string, int> answers;
  for (int i = 0; i < 200; ++i) {
    std::string pad;
    // The text is 18 + 20 = 38 bytes, so the pad is always 10 and the frame three blocks long.
    for (size_t n = 16 - text.size() % 16; n > 0; --n) pad += static_cast<char>('a' + random() % 26);
    ++answers[AnswerKindOf(client.Exchange(EncryptedFrame("ADM-CID", "1234", senderKey, pad, text)))];
  }
  EXPECT_EQ(answers, (std::map<std::string, int>{{"nak", 200}}));
  const nlohmann::ordered_json stats = server.StatsLine("now");
  EXPECT_EQ(stats["failures"]["decrypt"], 200);
  EXPECT_EQ(stats["answers"]["ack"], 0);
}

TEST(Dc09Checks, DecryptedTextMustBeWhole) {
  std::string key;
  ASSERT_TRUE(common::HexDecode("000102030405060708090a0b0c0d0e0f", &key));
  struct Case {
    const char* name;
    const char* account;
    std::string pad;
    std::string text;
    bool readable;
  };
  const std::string stamp(kStamp);
  const std::string event = "|1234|E130 01 015]";  // with the stamp 38 bytes: a pad of 10
  // Readable cases show the pad may be any printable characters up to 16 or none, and that the
  // account matches regardless of case. Unreadable cases cover a 17-byte pad, a control byte,
  // another account, a missing second bar or stamp, and a stamp with hour 25 and month 13.
  const Case cases[] = {
      {"whole", "1234", "abcdefghij", event + stamp, true},
      {"pad of other printable characters", "1234", "-+ /:.;@~$", event + stamp, true},
      {"account in another case", "ABCD", "abcdefghij", "|abcd|E130 01 015]" + stamp, true},
      {"no pad", "1234", "", "|1234|E130 01 015][Rabcdefg]" + stamp, true},
      {"an encrypted link test", "1234", "abcdefghij", "|]" + stamp, true},
      {"pad longer than 16", "1234", std::string(17, 'p'), "|1234|E130 01 015][Rabcdef]" + stamp, false},
      {"control byte in the pad", "1234", "abcdefghi\x01", event + stamp, false},
      {"another account", "1234", "abcdefghij", "|9999|E130 01 015]" + stamp, false},
      {"no second bar", "1234", "abcdefghij", "|1234 E130 01 015]" + stamp, false},
      {"no time stamp", "1234", "abcdefghijklmn", event, false},
      {"a time stamp that names no time", "1234", "abcdefghij", event + "_25:05:09,13-21-2024", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The encryption adds no padding, so each case must fill whole blocks, e.g. 10 + 38 = 48.
    ASSERT_EQ((c.pad.size() + c.text.size()) % 16, 0u) << c.pad.size() + c.text.size();
    // A text that begins "|]" is a link test and goes out as NULL.
    const char* token = c.text.rfind("|]", 0) == 0 ? "NULL" : "ADM-CID";
    const Dc09Message m = ParseDc09Frame(EncryptedFrame(token, c.account, key, c.pad, c.text), key);
    EXPECT_EQ(Dc09Protocol{}.Readable(m), c.readable) << m.error;
    // Refused texts must be reported as decryption failures carrying the "(wrong key?)" hint.
    if (!c.readable) {
      EXPECT_TRUE(m.decryptFailed);
      EXPECT_NE(m.error.find("(wrong key?)"), std::string::npos) << m.error;
    }
  }
}

TEST(Dc09Checks, DataAndFieldsThatCannotBeReadAreRefused) {
  struct Case {
    const char* name;
    const char* token;
    const char* header;
    const char* data;
    const char* answer;         // without --duh-unknown
    const char* duhUnknown;     // with it
    const char* refused;        // part of "refused", when refused
  };
  const Case cases[] = {
      // What a plugin sends is read.
      {"Contact ID", "ADM-CID", "L0#1234", "[#1234|E130 01 015]", "ack", "ack", ""},
      {"Contact ID, digit qualifier", "ADM-CID", "R1AL2#1234", "[#1234|1130 01 015]", "ack", "ack", ""},
      {"Contact ID, hexadecimal zone", "ADM-CID", "L0#1234", "[#1234|R401 0A 0B7]", "ack", "ack", ""},
      {"SIA", "SIA-DCS", "R1234ABL0#1234", "[#1234|Nri0001/BA015]", "ack", "ack", ""},
      {"link test", "NULL", "L0#1234", "[]", "ack", "ack", ""},
      {"lower-case fields", "ADM-CID", "R1aL2f#1234", "[#1234|E130 01 015]", "ack", "ack", ""},
      {"a name holding brackets", "ADM-CID", "L0#1234", "[#1234|E130 01 015][RHall [east]][IAlice]", "ack",
       "ack", ""},
      {"an IPv6 media address", "ADM-CID", "L0#1234",
       "[#1234|E130 01 015][Vhttp://[fe80::1]:8080/v1/storage/local/media/a.jpg]", "ack", "ack", ""},
      // The form is right, the code unknown.
      {"unknown event", "ADM-CID", "L0#1234", "[#1234|E999 01 015]", "ack", "duh", "not in the Contact ID table"},
      {"unknown qualifier", "ADM-CID", "L0#1234", "[#1234|X130 01 015]", "ack", "duh", "qualifier \"X\""},
      {"unknown SIA code", "SIA-DCS", "L0#1234", "[#1234|Nri0001/QQ015]", "ack", "duh", "not in the SIA"},
      // Not of the token's form.
      {"garbage", "ADM-CID", "L0#1234", "[#1234|Xgarbage]", "nak", "nak", "not of the form"},
      {"empty event", "ADM-CID", "L0#ABCD", "[#ABCD|]", "nak", "nak", "not of the form"},
      {"no event block", "ADM-CID", "L0#1234", "[]", "nak", "nak", "without an event"},
      {"no zone", "ADM-CID", "L0#1234", "[#1234|E130 01]", "nak", "nak", "not of the form"},
      {"short event", "ADM-CID", "L0#1234", "[#1234|E13 01 015]", "nak", "nak", "not of the form"},
      {"short area", "ADM-CID", "L0#1234", "[#1234|E130 1 015]", "nak", "nak", "not of the form"},
      {"two spaces", "ADM-CID", "L0#1234", "[#1234|E130  01 015]", "nak", "nak", "not of the form"},
      {"area not hexadecimal", "ADM-CID", "L0#1234", "[#1234|E130 0G 015]", "nak", "nak", "not of the form"},
      {"qualifier not a letter or digit", "ADM-CID", "L0#1234", "[#1234|-130 01 015]", "nak", "nak",
       "not of the form"},
      {"block not closed", "ADM-CID", "L0#1234", "[#1234|E130 01 015", "nak", "nak", "not closed"},
      {"text after the blocks", "ADM-CID", "L0#1234", "[#1234|E130 01 015]junk", "nak", "nak", "unexpected text"},
      {"SIA without N or O", "SIA-DCS", "L0#1234", "[#1234|Xri0001/BA015]", "nak", "nak", "N or O"},
      {"SIA without a code", "SIA-DCS", "L0#1234", "[#1234|Nri0001]", "nak", "nak", "without a two-letter code"},
      {"SIA field of one letter", "SIA-DCS", "L0#1234", "[#1234|Nri0001/B]", "nak", "nak", "neither a code"},
      // Receiver and line fields are 1 to 6 hexadecimal digits.
      {"receiver not hexadecimal", "ADM-CID", "RXYL0#1234", "[#1234|E130 01 015]", "nak", "nak",
       "receiver field \"RXY\""},
      {"receiver empty", "ADM-CID", "RL0#1234", "[#1234|E130 01 015]", "nak", "nak", "receiver field"},
      {"receiver of 7 digits", "ADM-CID", "R1234567L0#1234", "[#1234|E130 01 015]", "nak", "nak",
       "receiver field"},
      {"line not hexadecimal", "ADM-CID", "L0G#1234", "[#1234|E130 01 015]", "nak", "nak", "line field \"L0G\""},
      {"line empty", "ADM-CID", "R1L#1234", "[#1234|E130 01 015]", "nak", "nak", "line field"},
  };
  // The whole table runs twice. With duhUnknown set, unknown codes of a valid form move from ACK
  // to DUH; malformed data stays NAK either way.
  for (bool duh : {false, true}) {
    ReceiverOptions o;
    o.checks.duhUnknown = duh;
    std::mutex mu;
    nlohmann::ordered_json last;  // guarded by mu
    // The report callback keeps the latest report line under mu, and the loop copies it out under
    // the same lock after each exchange.
    Dc09Receiver server(o, Dc09Protocol{}, [&](const nlohmann::ordered_json& fields, std::string_view answer) {
      std::lock_guard lock(mu);
      last = nlohmann::ordered_json::parse(ReceiverServer::ReportLine(fields, answer));
    });
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    Client client(server.Port());
    ASSERT_TRUE(client.ok());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (duh ? " (--duh-unknown)" : ""));
      const std::string answer = client.Exchange(PlainFrame(c.token, c.header, c.data));
      const std::string expected = duh ? c.duhUnknown : c.answer;
      EXPECT_EQ(AnswerKindOf(answer), expected) << answer;
      nlohmann::ordered_json line;
      {
        std::lock_guard lock(mu);
        line = last;
      }
      // Any answer other than ACK must come with a "refused" field whose text names the reason.
      if (expected == "ack") {
        EXPECT_FALSE(line.contains("refused")) << line.dump();
      } else {
        ASSERT_TRUE(line.contains("refused")) << line.dump();
        EXPECT_NE(line["refused"].get<std::string>().find(c.refused), std::string::npos) << line.dump();
      }
    }
  }
}

TEST(ReceiverServerTest, JsonLineHasEveryField) {
  Dc09Message m = ParseDc09Frame(kCid, "");
  // Names and order of the keys are fixed, from crc_ok first to answer last, and an empty rcv is
  // still written.
  EXPECT_EQ(ToJsonLine(m, "ack"),
            "{\"crc_ok\":true,\"len_ok\":true,\"id\":\"ADM-CID\",\"seq\":\"0002\",\"rcv\":\"\","
            "\"line\":\"0\",\"account\":\"1234\",\"data\":\"[#1234|E130 01 015]\","
            "\"stamp\":\"_14:05:09,03-21-2024\",\"encrypted\":false,\"answer\":\"ack\"}");
}

}  // namespace
}  // namespace sim
