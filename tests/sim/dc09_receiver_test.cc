#include "sim/dc09_receiver.h"

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "common/encoding.h"
#include "sim/receiver_server.h"

namespace sim {
namespace {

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
  std::string badCrc = kCid;
  badCrc[1] = '0';
  std::string badLen = kCid;
  badLen[8] = 'C';
  std::string changedBody = kCid;
  changedBody[30] = '9';
  // The length field is everything between the CRC and the quote.
  std::string hugeLen = kCid.substr(0, 5) + "0" + std::string(24, 'F') + kCid.substr(9);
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
  std::string key(16, 'k');
  EXPECT_NE(ParseDc09Frame("\n12340013\"*ADM-CID\"0001L0#1234[zz\r", key).error, "");
  EXPECT_NE(ParseDc09Frame("\n12340013\"*ADM-CID\"0001L0#1234[0011\r", key).error, "");
}

TEST(ReceiverSimAnswer, AckEchoesTheRequestAndParsesBack) {
  Dc09Message request = ParseDc09Frame(kCid, "");
  request.rcv = "1A";
  std::string ack = MakeDc09Answer(AnswerKind::kAck, request, "", 1711029909, "");
  EXPECT_EQ(ack.substr(9), "\"ACK\"0002R1AL0#1234[]_14:05:09,03-21-2024\r");
  Dc09Message back = ParseDc09Frame(ack, "");
  EXPECT_TRUE(back.crcOk);
  EXPECT_TRUE(back.lenOk);
  EXPECT_EQ(back.id, "ACK");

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
  std::string ack = MakeDc09Answer(AnswerKind::kAck, request, key, 1711029909,
                                   "abcdefghijklmnop");
  EXPECT_NE(ack.find("\"*ACK\"0007L0#1234["), std::string::npos);
  Dc09Message back = ParseDc09Frame(ack, key);
  EXPECT_EQ(back.error, "");
  EXPECT_TRUE(back.encrypted);
  EXPECT_EQ(back.data, "[]");
  EXPECT_EQ(back.stamp, "_14:05:09,03-21-2024");
}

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
    ok_ = fd_.Valid();
  }
  bool ok() const { return ok_; }
  // Sends and reads one answer within 1 s; "" on silence, "<closed>" when closed.
  std::string Exchange(const std::string& frame) {
    std::string error;
    (void)platform::WriteAll(fd_.Get(), frame, &error);
    if (platform::WaitReadable(fd_.Get(), 1000) <= 0) return "";
    char buf[512];
    long n = platform::ReceiveSome(fd_.Get(), buf, &error);
    if (n <= 0) return "<closed>";
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  platform::UniqueFd fd_;
  bool ok_ = false;
};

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
    if (*c.expectContains == '\0') {
      EXPECT_EQ(third, "");
    } else {
      EXPECT_NE(third.find(c.expectContains), std::string::npos) << third;
    }
    server.Stop();
    EXPECT_EQ(server.MessageCount(), 3);
  }
}

TEST(ReceiverServerTest, BadCrcIsNakedEvenInAckMode) {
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

TEST(ReceiverServerTest, JsonLineHasEveryField) {
  Dc09Message m = ParseDc09Frame(kCid, "");
  EXPECT_EQ(ToJsonLine(m, "ack"),
            "{\"crc_ok\":true,\"len_ok\":true,\"id\":\"ADM-CID\",\"seq\":\"0002\",\"rcv\":\"\","
            "\"line\":\"0\",\"account\":\"1234\",\"data\":\"[#1234|E130 01 015]\","
            "\"stamp\":\"_14:05:09,03-21-2024\",\"encrypted\":false,\"answer\":\"ack\"}");
}

}  // namespace
}  // namespace sim
