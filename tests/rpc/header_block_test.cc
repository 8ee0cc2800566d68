// The header block: where it ends, how it is split, the token check.

#include "rpc/header_block.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace rilko {
namespace {

// The expected token for every case; its 64 characters are what the "63 characters" and "65
// characters" cases fall one short of and one over.
const std::string kToken(64, 'k');

// One block and the verdict expected for it, shared by the whole-block parse test and the scanner
// test so that both must reach the same answer.
struct TokenCase {
  const char* name;
  std::string block;
  bool matches;
};

// The two long-line cases put a 65540-byte line ("X: ", 65536 letters, a line feed) past
// kMaxHeaderLine, so a token after it is lost and one before it still counts; both blocks also
// exceed kMaxHeaderBlock.
std::vector<TokenCase> TokenCases() {
  return {
      {"plain", "Auth-Token: " + kToken + "\n\n", true},
      {"carriage return before line feed", "Auth-Token: " + kToken + "\r\n\n", true},
      {"two carriage returns", "Auth-Token: " + kToken + "\r\r\n\n", false},
      {"other headers around it", "X: 1\nAuth-Token: " + kToken + "\nY: 2\n\n", true},
      {"later line replaces earlier", "Auth-Token: wrong\nAuth-Token: " + kToken + "\n\n", true},
      {"later wrong line replaces right one", "Auth-Token: " + kToken + "\nAuth-Token: wrong\n\n", false},
      {"later empty value replaces right one", "Auth-Token: " + kToken + "\nAuth-Token: \r\n\n", false},
      {"later line without separator keeps it", "Auth-Token: " + kToken + "\nAuth-Token:x\n\n", true},
      {"key is case-sensitive", "auth-token: " + kToken + "\n\n", false},
      {"63 characters", "Auth-Token: " + kToken.substr(1) + "\n\n", false},
      {"65 characters", "Auth-Token: " + kToken + "k\n\n", false},
      {"token and more after a separator", "Auth-Token: " + kToken + ": x\n\n", false},
      {"empty value", "Auth-Token: \n\n", false},
      {"missing", "Other: " + kToken + "\n\n", false},
      {"no separator", "Auth-Token:" + kToken + "\n\n", false},
      {"space inside key", "Auth-Token : " + kToken + "\n\n", false},
      {"key further along the line", "X-Auth-Token: " + kToken + "\n\n", false},
      {"empty block", "\n\n", false},
      {"CR LF CR LF, then a line feed", "Auth-Token: " + kToken + "\r\n\r\n\n", true},
      {"line beyond 64 KiB ends the scan", "X: " + std::string(64 * 1024, 'a') + "\nAuth-Token: " + kToken + "\n\n",
       false},
      {"token before a long line still counts", "Auth-Token: " + kToken + "\nX: " + std::string(64 * 1024, 'a') + "\n\n",
       true},
  };
}

TEST(HeaderBlock, ParsesLinesAsTheHandshakeRequires) {
  for (const TokenCase& c : TokenCases()) {
    // Labels any failure with the case's name, since every case runs inside one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AuthTokenMatches(ParseHeaderBlock(c.block), kToken), c.matches);
  }
}

// The scanner of the endpoint's poller reads a block as it arrives: its
// verdict is that of the whole block, wherever the pieces are cut, and the
// bytes after the block are left to the caller.
TEST(HeaderBlockScanner, AgreesWithTheWholeBlockWhereverThePiecesAreCut) {
  // Bytes after the block, which the scanner must leave unconsumed by reporting how much of its
  // last chunk it used.
  const std::string after = "RPC";
  for (const TokenCase& c : TokenCases()) {
    if (c.block.size() > kMaxHeaderBlock) continue;  // never read as a block
    SCOPED_TRACE(c.name);
    const std::string bytes = c.block + after;
    // Piece sizes of 1 and 2 cut every line feed pair and carriage return apart, 7 cuts at odd
    // places, and 4096 and the full length deliver most or all of the bytes at once.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}, bytes.size()}) {
      SCOPED_TRACE(piece);
      HeaderBlockScanner scanner(kToken);
      size_t offset = 0;
      size_t used = 0;
      HeaderBlockScanner::Progress progress = HeaderBlockScanner::Progress::kMore;
      // Feeding stops at the first verdict other than kMore, or when the bytes run out.
      while (progress == HeaderBlockScanner::Progress::kMore && offset < bytes.size()) {
        const std::string_view chunk = std::string_view(bytes).substr(offset, piece);
        progress = scanner.Feed(chunk, &used);
        // Offset grows only while more is wanted, so at the end it marks the final chunk's start.
        // For the plain block (12 + 64 + 2 = 78 bytes) cut into 7s, the last chunk starts at 77,
        // used is 1, and 77 + 1 gives the block length.
        if (progress == HeaderBlockScanner::Progress::kMore) offset += chunk.size();
      }
      // Every case left ends in two line feeds, so the scanner must finish before the bytes run
      // out.
      ASSERT_EQ(progress, HeaderBlockScanner::Progress::kComplete);
      EXPECT_EQ(offset + used, c.block.size());
      EXPECT_EQ(scanner.TokenMatches(), c.matches);
    }
  }
}

// The same three sizes that ReadHeaderBlock is held to below. Reaching exactly kMaxHeaderBlock
// bytes with no end yet still asks for more, and one further byte is too long.
TEST(HeaderBlockScanner, GivesUpWhereReadingTheBlockDoes) {
  struct Case {
    const char* name;
    std::string bytes;
    HeaderBlockScanner::Progress progress;
  } cases[] = {
      {"exactly the limit, line feeds included", std::string(kMaxHeaderBlock - 2, 'a') + "\n\n",
       HeaderBlockScanner::Progress::kComplete},
      {"one byte more without an end", std::string(kMaxHeaderBlock + 1, 'a'), HeaderBlockScanner::Progress::kTooLong},
      {"end one byte past the limit", std::string(kMaxHeaderBlock - 1, 'a') + "\n\n",
       HeaderBlockScanner::Progress::kTooLong},
      {"CR LF CR LF is no end", "Auth-Token: " + kToken + "\r\n\r\n", HeaderBlockScanner::Progress::kMore},
      {"the limit without an end yet", std::string(kMaxHeaderBlock, 'a'), HeaderBlockScanner::Progress::kMore},
      {"empty token never matches", "Auth-Token: \n\n", HeaderBlockScanner::Progress::kComplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderBlockScanner scanner(kToken);
    size_t used = 0;
    EXPECT_EQ(scanner.Feed(c.bytes, &used), c.progress);
  }
  // A scanner expecting an empty token must not match a block whose Auth-Token value is also
  // empty.
  HeaderBlockScanner noToken("");
  size_t used = 0;
  ASSERT_EQ(noToken.Feed("Auth-Token: \n\n", &used), HeaderBlockScanner::Progress::kComplete);
  EXPECT_FALSE(noToken.TokenMatches());
}

TEST(HeaderBlock, SplitsAtFirstSeparatorAndSkipsEmptyKeys) {
  // "A: b: c" splits at its first separator; ": skipped" has an empty key and "NoSep" has no
  // separator, so both are dropped, while "D: " keeps an empty value.
  auto headers = ParseHeaderBlock("A: b: c\n: skipped\nNoSep\nD: \n\n");
  // The size is checked first because operator[] would add missing keys.
  EXPECT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers["A"], "b: c");
  EXPECT_EQ(headers["D"], "");
}

TEST(HeaderBlock, LongestLineStillAcceptedIs64KiBWithItsLineFeed) {
  // 3 + 65532 + 1 = 65536 bytes; one leading "a" makes 65537, which ends the scan before the token
  // line.
  std::string fits = "X: " + std::string(64 * 1024 - 4, 'a') + "\n";
  EXPECT_EQ(fits.size(), kMaxHeaderLine);
  EXPECT_TRUE(AuthTokenMatches(ParseHeaderBlock(fits + "Auth-Token: " + kToken + "\n\n"), kToken));
  EXPECT_FALSE(AuthTokenMatches(ParseHeaderBlock("a" + fits + "Auth-Token: " + kToken + "\n\n"), kToken));
}

TEST(HeaderBlock, EmptyTokenNeverMatches) {
  EXPECT_FALSE(AuthTokenMatches(ParseHeaderBlock("Auth-Token: \n\n"), ""));
}

// Gives each test a connected descriptor pair: the test writes on peer_ and reads on reading_.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(platform::ConnectedPair(&reading_, &peer_, &error)) << error;
    // BufferedReader takes the raw descriptor, while reading_ keeps ownership of it.
    fds_[0] = reading_.Get();
  }
  void Send(const std::string& bytes) {
    std::string error;
    ASSERT_TRUE(platform::WriteAll(peer_.Get(), bytes, &error)) << error;
  }
  // Closing the writing end lets the reader see end of stream instead of waiting for more bytes.
  void ClosePeer() { EXPECT_TRUE(peer_.Close()); }
  platform::UniqueFd reading_;
  platform::UniqueFd peer_;
  int fds_[1] = {-1};
};

TEST_F(SocketPair, BlockEndsAtTwoLineFeedsAndLeavesTheRestInTheReader) {
  Send("Auth-Token: x\n\nRPC-BYTES");
  // One reader serves both calls, so bytes it buffered past the block stay available to ReadFull.
  BufferedReader reader(fds_[0]);
  std::string block;
  std::string error;
  ASSERT_TRUE(ReadHeaderBlock(reader, &block, &error));
  EXPECT_EQ(block, "Auth-Token: x\n\n");
  char rest[9];
  ASSERT_EQ(reader.ReadFull(rest, sizeof rest, &error), ReadStatus::kOk);
  EXPECT_EQ(std::string(rest, sizeof rest), "RPC-BYTES");
}

TEST_F(SocketPair, CrLfCrLfDoesNotEndTheBlock) {
  Send("Auth-Token: x\r\n\r\n");
  ClosePeer();
  BufferedReader reader(fds_[0]);
  std::string block;
  std::string error;
  // The block is still open when the peer goes: the read fails with EOF.
  EXPECT_FALSE(ReadHeaderBlock(reader, &block, &error));
  EXPECT_EQ(error, "EOF");
}

TEST_F(SocketPair, BlockIsBoundedBeforeTheTokenIsChecked) {
  struct Case {
    const char* name;
    std::string bytes;
    bool complete;
  } cases[] = {
      {"exactly the limit, line feeds included", std::string(kMaxHeaderBlock - 2, 'a') + "\n\n", true},
      {"one byte more without an end", std::string(kMaxHeaderBlock + 1, 'a'), false},
      {"end one byte past the limit", std::string(kMaxHeaderBlock - 1, 'a') + "\n\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh pair, since a refused read leaves bytes unread on the old one.
    platform::UniqueFd reading, peer;
    std::string error;
    ASSERT_TRUE(platform::ConnectedPair(&reading, &peer, &error)) << error;
    // The writer runs beside the reader: the bytes may exceed the buffers.
    std::thread writer([&] {
      std::string writeError;
      (void)platform::WriteAll(peer.Get(), c.bytes, &writeError);
    });
    BufferedReader reader(reading.Get());
    std::string block;
    // A block within the limit is read whole, while the other two fail once the limit is passed,
    // before any token check.
    EXPECT_EQ(ReadHeaderBlock(reader, &block, &error), c.complete);
    if (!c.complete) {
      EXPECT_EQ(error, "header block longer than 65536 bytes");
    }
    // Even a refused read never holds more than the limit.
    EXPECT_LE(block.size(), kMaxHeaderBlock);
    EXPECT_TRUE(reading.Close());  // ends a write the reader left unread
    writer.join();
  }
}

}  // namespace
}  // namespace rilko
