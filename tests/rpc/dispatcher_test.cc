// The dispatcher over real sockets, driven by the gob client: handshake,
// concurrent calls on one connection, Go's error texts, bad input.

#include "rpc/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "rpc/client.h"
#include "rpc/buffered_reader.h"
#include "rpc/gob_decoder.h"
#include "rpc/gob_encoder.h"
#include "rpc/gob_wire.h"

namespace rilko {
namespace {

// The token every connection must present, 64 characters long; the wrong-token cases build their
// near misses from it, for example by dropping its first character.
const std::string kToken(64, 't');

// Wraps WriteAll for tests that only need to know whether every byte went out; the error text is
// discarded.
bool Write(int fd, const std::string& bytes) {
  std::string error;
  return platform::WriteAll(fd, bytes, &error);
}

// Hands fd to a temporary owner at once, so the descriptor is closed by that owner's destructor at
// the end of the statement.
void Close(int fd) { platform::UniqueFd closing(fd); }

// Each test gets its own dispatcher, with string methods under PluginObject and an int method
// under Numbers; every connection the test opens gets a server thread, and the destructor joins
// all of them.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    // Fail's reply "ignored" is never compared, because the tests check the reply only when the
    // error is empty. Throw exercises the exception path that the first test expects as "rpc: call
    // failed: boom". Wait and Release share mu_, cv_ and released_, so Wait can succeed only if
    // Release runs while Wait is still in progress.
    dispatcher_.Register("PluginObject",
                         {{"Echo", [](const std::string& arg) { return CallResult{arg, {}}; }},
                          {"Fail", [](const std::string&) { return CallResult{"ignored", "Unmarshal Config fail"}; }},
                          {"Throw", [](const std::string&) -> CallResult { throw std::runtime_error("boom"); }},
                          {"Wait",
                           [this](const std::string&) {
                             std::unique_lock<std::mutex> lock(mu_);
                             // The predicate form returns the final value of released_. If Release
                             // already ran, it returns at once; otherwise the 5-second bound turns
                             // a serialized dispatcher into an error instead of a hung test.
                             bool released = cv_.wait_for(lock, std::chrono::seconds(5), [this] { return released_; });
                             return released ? CallResult{"waited", {}} : CallResult{{}, "never released"};
                           }},
                          {"Release",
                           [this](const std::string&) {
                             std::lock_guard<std::mutex> lock(mu_);
                             // The flag is set under the lock before notifying, so a Wait that
                             // checks its predicate later still sees true.
                             released_ = true;
                             cv_.notify_all();
                             return CallResult{"released", {}};
                           }}});
    // Argument and reply travel as gob ints, so -21 comes back as -42, while a string argument
    // fails the type check.
    dispatcher_.RegisterInt("Numbers", "Double", [](int64_t v) { return IntCallResult{v * 2, {}}; });
  }

  // Test bodies have already dropped their client ends before this runs. Each join blocks until
  // that connection's ServeConnection returns, so no server thread outlives dispatcher_ or mu_.
  ~DispatcherTest() override {
    for (auto& t : servers_) t.join();
  }

  // A connected socket whose other end the dispatcher serves; the caller gets
  // the client end with nothing sent yet.
  int OpenRaw() {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function and this one
    // returns the descriptor.
    platform::UniqueFd served, client;
    std::string error;
    EXPECT_TRUE(platform::ConnectedPair(&served, &client, &error)) << error;
    // The served end's descriptor is released into the thread's lambda, so it belongs to
    // ServeConnection from here on; the caller owns the returned client end.
    servers_.emplace_back([this, fd = served.Release()] { dispatcher_.ServeConnection(fd, kToken); });
    return client.Release();
  }

  std::unique_ptr<Client> Open() {
    int fd = OpenRaw();
    // The header block is written raw before the Client takes over, so the Client itself only ever
    // speaks gob.
    std::string header = "Auth-Token: " + kToken + "\n\n";
    EXPECT_TRUE(Write(fd, header));
    return std::make_unique<Client>(fd);
  }

  Dispatcher dispatcher_;
  std::vector<std::thread> servers_;
  std::mutex mu_;
  std::condition_variable cv_;
  // The Wait and Release methods read and write this flag from server threads.
  bool released_ = false;  // guarded by mu_
};

// Reads until the peer closes (or resets); returns what arrived (or "<timeout>").
std::string ReadToEnd(int fd) {
  std::string error;
  // Bounds every read, so a peer that never closes gives "<timeout>" instead of a hanging test.
  EXPECT_TRUE(platform::SetReadTimeout(fd, 2, &error)) << error;
  std::string got;
  char buf[256];
  for (;;) {
    size_t n = platform::ReadOnce(fd, buf, &error);
    // Only an orderly end or a reset counts as closed. Any other zero-byte read, such as the
    // timeout, gives a marker that no expected value matches.
    if (n == 0) return error == "EOF" || error == "connection reset by peer" ? got : "<timeout>";
    got.append(buf, n);
  }
}

// All the cases share one connection and run in order. The final Echo shows that unknown names,
// ill-formed names and type mismatches each produce an error reply without closing the connection.
TEST_F(DispatcherTest, CallsReturnRepliesAndErrorTexts) {
  auto client = Open();
  struct Case {
    const char* method;
    const char* argument;
    const char* reply;
    const char* error;
  } cases[] = {
      {"PluginObject.Echo", "hello", "hello", ""},
      {"PluginObject.Echo", "", "", ""},
      {"PluginObject.Fail", "x", "", "Unmarshal Config fail"},
      {"PluginObject.Throw", "x", "", "rpc: call failed: boom"},
      {"PluginObject.Nope", "x", "", "rpc: can't find method PluginObject.Nope"},
      {"Nope.Echo", "x", "", "rpc: can't find service Nope.Echo"},
      {"NoDot", "x", "", "rpc: service/method request ill-formed: NoDot"},
      {"Numbers.Double", "x", "", "gob: decoding into local type *int, received remote type string"},
      {"PluginObject.Echo", "still connected", "still connected", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    CallResult result = client->Call(c.method, c.argument);
    EXPECT_EQ(result.error, c.error);
    if (result.error.empty()) {
      EXPECT_EQ(result.reply, c.reply);
    }
  }
  // CallInt sends an int64 body; the doubled -21 is -42.
  IntCallResult doubled = client->CallInt("Numbers.Double", -21);
  EXPECT_EQ(doubled.error, "");
  EXPECT_EQ(doubled.reply, -42);
  // This is the mirror case of the table's Numbers.Double row: an int sent to a string method.
  EXPECT_EQ(client->CallInt("PluginObject.Echo", 5).error,
            "gob: decoding into local type *string, received remote type int");
}

TEST_F(DispatcherTest, CallsOfOneConnectionRunConcurrently) {
  auto client = Open();
  // Wait returns only after Release ran: with calls served one by one this
  // would time out.
  CallResult waited;
  // Both calls share one Client from two threads. If Release happens to run first, Wait's
  // predicate is already true, so the test passes in either order.
  std::thread waiter([&] { waited = client->Call("PluginObject.Wait", ""); });
  CallResult released = client->Call("PluginObject.Release", "");
  waiter.join();
  EXPECT_EQ(released.reply, "released");
  EXPECT_EQ(waited.error, "");
  EXPECT_EQ(waited.reply, "waited");
}

// With t % 3, clients 0 and 1 serve three threads each and client 2 serves two. Each argument
// carries its thread and call number and grows by 37 bytes per call, up to 1813 padding bytes, so
// a reply delivered to the wrong caller never matches.
TEST_F(DispatcherTest, ManyCallersOnSeveralConnectionsGetTheirOwnReplies) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Open());
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      Client& client = *clients[t % clients.size()];
      for (int i = 0; i < 50; ++i) {
        std::string arg = std::to_string(t) + ":" + std::to_string(i) + std::string(i * 37, 'x');
        CallResult r = client.Call("PluginObject.Echo", arg);
        if (!r.error.empty() || r.reply != arg) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(DispatcherTest, ArgumentAndReplyOfSeveralMegabytesArriveWhole) {
  auto client = Open();
  // This is 3145745 bytes. Because 131 is odd, i * 131 cycles through all 256 byte values, zero
  // included.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);
  CallResult result = client->Call("PluginObject.Echo", big);
  EXPECT_EQ(result.error, "");
  // EXPECT_TRUE keeps a failure from printing both multi-megabyte strings.
  EXPECT_TRUE(result.reply == big);
}

// An extra key comes first, the block's line ends with CRLF, and the first request follows in the
// same write. The seq 7 response shows that bytes read past the block were handed on to the call
// reader.
TEST_F(DispatcherTest, HeaderAndFirstRequestInOneWriteAreBothRead) {
  int fd = OpenRaw();
  GobEncoder encoder;
  std::string bytes = "X: 1\nAuth-Token: " + kToken + "\r\n\n" + encoder.Request("PluginObject.Echo", 7) +
                      encoder.String("together");
  ASSERT_TRUE(Write(fd, bytes));
  // Responses are read raw, without a Client, since the test wrote its own gob stream.
  BufferedReader reader(fd);
  GobDecoder decoder(reader);
  ResponseHeader header;
  std::string reply;
  std::string error;
  ASSERT_EQ(decoder.ReadResponseHeader(&header, &error), GobStatus::kOk) << error;
  EXPECT_EQ(header.seq, 7u);
  EXPECT_EQ(header.error, "");
  ASSERT_EQ(decoder.ReadString(&reply, &error), GobStatus::kOk) << error;
  EXPECT_EQ(reply, "together");
  Close(fd);
}

TEST_F(DispatcherTest, WrongTokenClosesWithoutAnswer) {
  struct Case {
    const char* name;
    std::string header;
  } cases[] = {
      {"lower-case key", "auth-token: " + kToken + "\n\n"},
      {"63 characters", "Auth-Token: " + kToken.substr(1) + "\n\n"},
      {"empty", "Auth-Token: \n\n"},
      {"missing", "\n\n"},
  };
  GobEncoder encoder;
  // Built once and reused for every case. Because this is the encoder's first Request, the string
  // carries the Request definition, so each fresh connection receives a complete stream.
  std::string call = encoder.Request("PluginObject.Echo", 1) + encoder.String("x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = OpenRaw();
    std::string bytes = c.header + call;
    ASSERT_TRUE(Write(fd, bytes));
    // An empty result means the connection closed without a single response byte, not even one for
    // the call that followed the header.
    EXPECT_EQ(ReadToEnd(fd), "");
    Close(fd);
  }
}

// The good connection is opened first and called after each bad one, so a fault that spreads
// beyond one connection shows up there. The second garbage stream announces a message one byte
// over kGobMaxMessage.
TEST_F(DispatcherTest, GarbageClosesOnlyThatConnection) {
  auto good = Open();
  std::string oversize;
  GobPutUint(oversize, kGobMaxMessage + 1);
  for (const std::string& garbage : {std::string("\x05hello"), oversize, std::string("\x80")}) {
    auto bad = Open();
    ASSERT_TRUE(bad->WriteRaw(garbage));
    // Closed: an orderly end or a reset, depending on what was still unread.
    CallResult refused = bad->Call("PluginObject.Echo", "x");
    // rfind with position 0 is a prefix test for "read: ".
    EXPECT_TRUE(refused.error == "connection is shut down" || refused.error.rfind("read: ", 0) == 0)
        << refused.error;
    EXPECT_EQ(good->Call("PluginObject.Echo", "alive").reply, "alive");
  }
}

TEST_F(DispatcherTest, TruncatedRequestClosesTheConnection) {
  int fd = OpenRaw();
  GobEncoder encoder;
  // The request header is complete, but its body is cut to 4 bytes. The half-close after the write
  // puts the end of the stream inside that message.
  std::string bytes = "Auth-Token: " + kToken + "\n\n" + encoder.Request("PluginObject.Echo", 1);
  bytes += encoder.String("cut short").substr(0, 4);
  ASSERT_TRUE(Write(fd, bytes));
  platform::ShutdownWrite(fd);
  // Go answers the call with the decoder's error, then closes.
  std::string got = ReadToEnd(fd);
  // The search runs over the raw response bytes, since only the error text inside them is of
  // interest.
  EXPECT_NE(got.find("unexpected EOF"), std::string::npos);
  Close(fd);
}

}  // namespace
}  // namespace rilko
