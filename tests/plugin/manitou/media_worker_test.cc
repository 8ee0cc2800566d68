// The media worker against a local HTTP(S) server and a loopback receiver:
// what each download outcome sends and which state the task ends in.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/media_limits.h"
#include "http_test_server.h"
#include "manitou_fixture.h"
#include "sim/answer_script.h"
#include "testing/line_ends.h"

namespace manitou::testing {
namespace {

using std::chrono::seconds;
using Behaviour = HttpTestServer::Behaviour;

class MediaWorkerTest : public ManitouTest {
 protected:
  void StartWorker(sim::AnswerMode mode = sim::AnswerMode::kAck, const nlohmann::json& patch = {}) {
    rx_ = &AddReceiver(mode);
    nlohmann::json settings = {{"retransmissionTimes", 2}};
    for (auto it = patch.begin(); it != patch.end(); ++it) settings[it.key()] = it.value();
    Configure(rx_->Port(), settings, {{"videoReview", true}});
    StartPlugin();
  }

  PicVideoTask Task(const std::string& url, int64_t fileType = 1,
                    const std::string& messageData = "113001015") {
    PicVideoTask t;
    t.URL = url;
    t.URLFileType = fileType;
    t.MessageData = messageData;
    t.DeviceId = "Cloud";
    t.EventName = "Burglary";
    return t;
  }

  // Hands `task` to the worker and waits (fake time) for its final state.
  TaskState Run(const std::string& key, const PicVideoTask& task) {
    PicVideoHandler& worker = protocol_->picVideoHandler();
    worker.AddTask(key, task);
    EXPECT_TRUE(AdvanceUntil([&] { return worker.GetTask(key).State != TaskState::kWaiting; }));
    return worker.GetTask(key).State;
  }

  // The last packet the receiver read.
  sim::ManitouMessage Last() {
    auto all = rx_->Messages();
    return all.empty() ? sim::ManitouMessage{} : all.back();
  }

  sim::ManitouReceiver* rx_ = nullptr;
};

TEST_F(MediaWorkerTest, DownloadOutcomesAndWhatIsSent) {
  StartWorker();
  HttpTestServer http;
  const std::string picture("\xFF\xD8\xFF\xE0 picture \x00\x01\x02", 16);
  http.Serve("/p.jpg", {200, picture});
  http.Serve("/empty.jpg", {200, ""});
  http.Serve("/z.jpg", {200, picture, /*gzip=*/true});
  http.Serve("/garbage.jpg", {200, "", false, Behaviour::kGzipGarbage});
  http.Serve("/q.jpg", {200, picture});
  http.Serve("/silent.jpg", {200, "", false, Behaviour::kSilent});
  http.Serve("/big.jpg", {.behaviour = Behaviour::kGenerated, .size = common::kMaxMediaFileBytes + 1});
  http.Serve("/moved.jpg", {.status = 302, .body = "moved", .location = http.Url("/p.jpg")});
  http.Serve("/bomb.jpg", {200, std::string(common::kMaxMediaFileBytes + 1, '\0'), /*gzip=*/true});

  struct Case {
    const char* name;
    std::string url;
    int64_t fileType;
    TaskState state;
    const char* kind;       // what the receiver read
    std::string media;      // its file, for media packets
    const char* log;        // an error record of the case
  };
  const Case cases[] = {
      {"picture", http.Url("/p.jpg"), 1, TaskState::kSentWithMedia, "media", picture, ""},
      {"video", http.Url("/p.jpg"), 2, TaskState::kSentWithMedia, "media", picture, ""},
      {"empty file", http.Url("/empty.jpg"), 1, TaskState::kSentWithMedia, "media", "", ""},
      {"gzip decoded", http.Url("/z.jpg"), 1, TaskState::kSentWithMedia, "media", picture, ""},
      {"status 404", http.Url("/missing.jpg"), 1, TaskState::kSentAsAlarm, "alarm", "",
       "http Get StatusCode:404, body:not found"},
      {"gzip garbage", http.Url("/garbage.jpg"), 1, TaskState::kSentAsAlarm, "alarm", "",
       "http Get err:"},
      {"file type 0", http.Url("/p.jpg"), 0, TaskState::kSentAsAlarm, "alarm", "",
       "invaild file type:0"},
      {"file type 3", http.Url("/p.jpg"), 3, TaskState::kSentAsAlarm, "alarm", "",
       "invaild file type:3"},
      {"server never answers", http.Url("/silent.jpg"), 1, TaskState::kSentAsAlarm, "alarm", "",
       "http Get err:"},
      {"announced length above the bound", http.Url("/big.jpg"), 1, TaskState::kSentAsAlarm,
       "alarm", "", "media of 33554433 bytes is above the size bound of 33554432 bytes: not downloaded"},
      {"redirect followed", http.Url("/moved.jpg"), 1, TaskState::kSentWithMedia, "media", picture, ""},
      {"gzip that unpacks beyond the bound", http.Url("/bomb.jpg"), 1, TaskState::kSentAsAlarm,
       "alarm", "", "media is above the size bound of 33554432 bytes: download stopped there"},
      {"not an address", "not a url", 1, TaskState::kSentAsAlarm, "alarm", "", "http Get err:"},
      {"query re-encoded", http.Url("/q.jpg?b=2&a=x+y"), 1, TaskState::kSentWithMedia, "media",
       picture, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    EXPECT_EQ(Run("key" + std::to_string(++n), Task(c.url, c.fileType)), c.state);
    sim::ManitouMessage m = Last();
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.error, "");
    // Media and fallback packets carry the device id unchanged and no date.
    EXPECT_EQ(m.id, "Cloud");
    EXPECT_EQ(m.date, "");
    EXPECT_EQ(m.event, "1130");
    if (std::string_view(c.kind) == "media") {
      EXPECT_TRUE(m.lengthsOk);
      EXPECT_EQ(m.media, c.media);
      EXPECT_EQ(m.ext, c.fileType == 2 ? "mp4" : "jpg");
      EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "DownloadFile ok, datalen:"));
    } else {
      EXPECT_TRUE(log_.Contains(applog::Category::kError, c.log)) << c.log;
      if (c.fileType == 1 || c.fileType == 2) {
        EXPECT_TRUE(log_.Contains(applog::Category::kError,
                                  "DownloadFile fail, url:" + common::Base64UrlEncode(c.url)));
      }
    }
  }
  std::vector<std::string> targets = http.Targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/q.jpg?a=x+y&b=2"), targets.end());
  // File types 0 and 3 are never fetched.
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/p.jpg"), 3);
  for (const std::string& head : http.Headers()) {
    EXPECT_NE(head.find("User-Agent: Converter\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Accept-Encoding: gzip"), std::string::npos) << head;
  }
}

// A download that has to move the whole bound: a time limit that a loaded
// machine meets too.
class MediaWorkerBoundTest : public MediaWorkerTest {
 protected:
  std::unique_ptr<MediaDownloader> MakeDownloader() override {
    CurlDownloaderOptions o;
    o.timeout = std::chrono::seconds(30);
    o.extraRootsFile = ExtraRootsFile();
    return MakeCurlDownloader(o);
  }
};

TEST_F(MediaWorkerBoundTest, BodyWithoutEndStopsAtTheBound) {
  StartWorker();
  HttpTestServer http;
  http.Serve("/endless.mp4", {200, "", false, Behaviour::kEndless});
  const std::string url = http.Url("/endless.mp4");
  EXPECT_EQ(Run("endless", Task(url, 2)), TaskState::kSentAsAlarm);
  const sim::ManitouMessage m = Last();
  EXPECT_EQ(m.kind, "alarm");
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.id, "Cloud");
  EXPECT_EQ(m.event, "1130");
  EXPECT_TRUE(log_.Contains(applog::Category::kError,
                            "media is above the size bound of 33554432 bytes: download stopped there"));
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "DownloadFile fail, url:" + common::Base64UrlEncode(url)));
}

TEST_F(MediaWorkerTest, HttpsServerMustChainToATrustedRoot) {
  const TestChain& chain = TestCertificateChain();
  ASSERT_FALSE(chain.dir.empty());
  StartWorker();
  HttpTestServer https(&chain);
  https.Serve("/p.jpg", {200, "picture"});

  EXPECT_EQ(Run("untrusted", Task(https.Url("/p.jpg"))), TaskState::kSentAsAlarm);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "http Get err:"));
  EXPECT_EQ(Last().kind, "alarm");

  // The installation's own root in the extra roots file makes it trusted.
  std::filesystem::copy_file(chain.rootPem, ExtraRootsFile());
  EXPECT_EQ(Run("trusted", Task(https.Url("/p.jpg"))), TaskState::kSentWithMedia);
  EXPECT_EQ(Last().media, "picture");
}

TEST_F(MediaWorkerTest, HttpsRedirectedToHttpIsRefused) {
  const TestChain& chain = TestCertificateChain();
  ASSERT_FALSE(chain.dir.empty());
  std::filesystem::copy_file(chain.rootPem, ExtraRootsFile());
  StartWorker();
  HttpTestServer http;
  HttpTestServer https(&chain);
  http.Serve("/p.jpg", {200, "picture"});
  https.Serve("/down.jpg", {.status = 302, .location = http.Url("/p.jpg")});
  https.Serve("/p.jpg", {200, "secure picture"});
  https.Serve("/across.jpg", {.status = 302, .location = https.Url("/p.jpg")});
  http.Serve("/up.jpg", {.status = 302, .location = https.Url("/p.jpg")});

  EXPECT_EQ(Run("down", Task(https.Url("/down.jpg"))), TaskState::kSentAsAlarm);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "http Get err:"));
  EXPECT_TRUE(http.Targets().empty());
  // Redirects that keep TLS, or gain it, are followed.
  EXPECT_EQ(Run("across", Task(https.Url("/across.jpg"))), TaskState::kSentWithMedia);
  EXPECT_EQ(Last().media, "secure picture");
  EXPECT_EQ(Run("up", Task(http.Url("/up.jpg"))), TaskState::kSentWithMedia);
  EXPECT_EQ(Last().media, "secure picture");
}

TEST_F(MediaWorkerTest, CredentialsOfTheAddressNeverReachTheLog) {
  StartWorker();
  HttpTestServer http;
  http.Serve("/p.jpg", {200, "picture"});
  const std::string secret = "s3cr3t-Pa55";
  const std::string base = "http://camuser:" + secret + "@127.0.0.1:" + std::to_string(http.Port());
  EXPECT_EQ(Run("ok", Task(base + "/p.jpg")), TaskState::kSentWithMedia);
  EXPECT_EQ(Run("missing", Task(base + "/missing.jpg")), TaskState::kSentAsAlarm);
  // The credentials were used for the request ...
  ASSERT_FALSE(http.Headers().empty());
  EXPECT_NE(http.Headers().front().find("Authorization: Basic "), std::string::npos);
  // ... and no record holds them, in plain text or in the Base64 of the address.
  const std::string hidden = "http://***:***@127.0.0.1:" + std::to_string(http.Port());
  int addresses = 0;
  for (const applog::Capture::Record& r : log_.Records()) {
    EXPECT_EQ(r.text.find(secret), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("camuser"), std::string::npos) << r.text;
    for (const char* label : {"srcurl:", "url:"}) {
      const size_t at = r.text.find(label);
      if (at == std::string::npos) continue;
      std::string address;
      ASSERT_TRUE(common::Base64UrlDecode(r.text.substr(at + std::string(label).size()), &address)) << r.text;
      EXPECT_EQ(address.rfind(hidden, 0), 0u) << address;
      ++addresses;
      break;
    }
  }
  EXPECT_EQ(addresses, 2);
}

TEST_F(MediaWorkerTest, ErrorBodyIsLoggedCutAndWithoutControlBytes) {
  StartWorker();
  HttpTestServer http;
  std::string body(10u << 20, 'e');
  const std::string hostile("\x1b]2;pwned\x07\0\r\nfake record", 24);
  body.replace(0, hostile.size(), hostile);
  http.Serve("/gone.jpg", {404, body});
  const std::filesystem::path logDir = work_ / "log";
  ASSERT_TRUE(applog::SetupPluginFiles(logDir.string()));
  EXPECT_EQ(Run("gone", Task(http.Url("/gone.jpg"))), TaskState::kSentAsAlarm);
  applog::Shutdown();

  bool found = false;
  for (const applog::Capture::Record& r : log_.Records()) {
    if (r.text.rfind("http Get StatusCode:404, body:", 0) != 0) continue;
    found = true;
    EXPECT_EQ(r.text.size(), std::string("http Get StatusCode:404, body:").size() + kLoggedErrorBody);
  }
  EXPECT_TRUE(found);
  std::string files;
  for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
    std::stringstream text;
    text << std::ifstream(entry.path(), std::ios::binary).rdbuf();
    files += text.str();
  }
#ifdef _WIN32
  // Lines end in CR LF there; a CR from outside is escaped like the rest.
  files = testing_support::LfLineEnds(std::move(files));
#endif
  EXPECT_NE(files.find("body:\\x1b]2;pwned\\x07\\x00\\r\\nfake recordeee"), std::string::npos);
  EXPECT_LT(files.size(), size_t{64} << 10);
  for (char c : files) {
    if (c != '\n') {
      ASSERT_GE(static_cast<unsigned char>(c), 0x20) << "a raw control byte reached a log file";
    }
  }
}

TEST_F(MediaWorkerTest, TaskStatesOtherThanSent) {
  StartWorker(sim::AnswerMode::kNak);
  HttpTestServer http;
  http.Serve("/p.jpg", {200, "picture"});
  struct Case {
    const char* name;
    std::string messageData;
    TaskState state;
    size_t packets;  // packets the receiver read for the task
  };
  const Case cases[] = {
      {"row disabled", "130101015", TaskState::kFiltered, 0},
      {"code not in the table", "199901015", TaskState::kFiltered, 0},
      {"message data of 10 characters", "1130010150", TaskState::kFiltered, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run("key" + std::to_string(++n), Task(http.Url("/p.jpg"), 1, c.messageData)), c.state);
    EXPECT_EQ(Kind(*rx_, "media").size(), c.packets);
  }
  // A filtered task fetches nothing.
  EXPECT_TRUE(http.Targets().empty());
}

TEST_F(MediaWorkerTest, NoPacketWithoutCodePart) {
  StartWorker();
  std::string packet;
  PicVideoTask task = Task("http://127.0.0.1:1/p.jpg", 1, "1130010");
  EXPECT_EQ(protocol_->picVideoHandler().makeVideoPicMsg(task, &packet), MediaBuild::kFailed);
  EXPECT_TRUE(packet.empty());
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "getCIDEventInfo fail from msgdata:1130010"));
}

TEST_F(MediaWorkerTest, TaskStoppedMidSendIsTakenUpAgainAtStart) {
  StartWorker(sim::AnswerMode::kNak, {{"retransmissionTimes", -1}, {"responseTimeout", 1}});
  HttpTestServer http;
  http.Serve("/p.jpg", {200, "picture"});
  PicVideoHandler& worker = protocol_->picVideoHandler();
  worker.AddTask("k", Task(http.Url("/p.jpg")));
  ASSERT_TRUE(AdvanceUntil([&] { return Kind(*rx_, "media").size() >= 2; }));
  Drive([&] { (void)plugin_->Stop(""); });
  EXPECT_EQ(worker.GetTask("k").State, TaskState::kStopped);
  EXPECT_FALSE(worker.IsRunnig());
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "PicVideoHandler Stop ok"));
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "plugin wait picvideo handler over"));
  // The next Start sends it again, from its first attempt.
  const size_t before = Kind(*rx_, "media").size();
  rx_->SetAnswer(sim::AnswerMode::kAck);
  StartPlugin();
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "PicVideoHandler task taken up again, key:k"));
  ASSERT_TRUE(AdvanceUntil([&] { return worker.GetTask("k").State != TaskState::kWaiting; }));
  EXPECT_EQ(worker.GetTask("k").State, TaskState::kSentWithMedia);
  EXPECT_EQ(Kind(*rx_, "media").size(), before + 1);
  EXPECT_EQ(Last().media, "picture");
}

TEST_F(MediaWorkerTest, MediaNotDeliveredIsFollowedByThePlainAlarm) {
  struct Case {
    const char* name;
    const char* script;     // the receiver's answers, packet after packet
    int64_t retransmissions;
    size_t media;           // media packets the receiver read
    size_t alarms;          // plain alarm packets
    TaskState state;
  };
  const Case cases[] = {
      {"refused twice, two attempts per link", "nak 2, ack", 2, 2, 1, TaskState::kSentAsAlarm},
      {"refused with unlimited attempts", "nak 3, ack", -1, 3, 1, TaskState::kSentAsAlarm},
      // The third answer is the link supervisor's probe after the refusals.
      {"the alarm, too, is refused", "nak 2, ack, nak", 2, 2, 2, TaskState::kRetriesExhausted},
  };
  HttpTestServer http;
  http.Serve("/p.jpg", {200, "picture"});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    receivers_.clear();
    SetUp();
    log_.Clear();
    StartWorker(sim::AnswerMode::kAck, {{"retransmissionTimes", c.retransmissions}});
    sim::AnswerScript script;
    std::string error;
    ASSERT_TRUE(sim::ParseAnswerScript(c.script, &script, &error)) << error;
    rx_->SetScript(script);
    EXPECT_EQ(Run("key" + std::to_string(++n), Task(http.Url("/p.jpg"))), c.state);
    EXPECT_EQ(Kind(*rx_, "media").size(), c.media);
    EXPECT_EQ(Kind(*rx_, "alarm").size(), c.alarms);
    EXPECT_TRUE(log_.Contains(applog::Category::kError, "media packet not delivered, the alarm goes without it"));
    EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "Ack invaild, mock waiting begin"));
    EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "Ack invaild, mock waiting end"));
    // The file was fetched once for all the attempts.
    EXPECT_EQ(http.Targets().size(), static_cast<size_t>(n));
  }
}

TEST_F(MediaWorkerTest, LinkDownMidTaskFetchesTheFileOnce) {
  auto fake = std::make_unique<FakeDownloader>("picture");
  FakeDownloader* downloader = fake.get();
  TearDown();
  receivers_.clear();
  auto protocol = std::make_unique<ManitouProtocol>(clock_, std::move(fake));
  protocol_ = protocol.get();
  plugin_ = std::make_unique<Plugin>(std::move(protocol), clock_);
  plugin_->Init();
  ASSERT_EQ(plugin_->SetEventCodeInfo(kCodeTable).error, "");
  StartWorker(sim::AnswerMode::kNak, {{"retransmissionTimes", -1}});
  const int port = rx_->Port();
  PicVideoHandler& worker = protocol_->picVideoHandler();
  worker.AddTask("k", Task("http://cam.example/p.jpg"));
  ASSERT_TRUE(AdvanceUntil([&] { return !Kind(*rx_, "media").empty(); }));
  // The receiver goes away for half a minute, then comes back on its port.
  rx_->Stop();
  clock_.AdvanceUntil([] { return false; }, std::chrono::milliseconds(100), seconds(30));
  sim::ReceiverOptions o;
  o.port = port;
  receivers_.push_back(std::make_unique<sim::ManitouReceiver>(o));
  std::string error;
  ASSERT_TRUE(receivers_.back()->Start(&error)) << error;
  ASSERT_TRUE(AdvanceUntil([&] { return worker.GetTask("k").State != TaskState::kWaiting; }));
  EXPECT_EQ(worker.GetTask("k").State, TaskState::kSentWithMedia);
  EXPECT_EQ(Kind(*receivers_.back(), "media").size(), 1u);
  EXPECT_EQ(downloader->Urls().size(), 1u);
}

TEST_F(MediaWorkerTest, StopAbortsADownloadInProgress) {
  StartWorker();
  HttpTestServer http;
  http.Serve("/silent.jpg", {200, "", false, Behaviour::kSilent});
  PicVideoHandler& worker = protocol_->picVideoHandler();
  worker.AddTask("k", Task(http.Url("/silent.jpg")));
  ASSERT_TRUE(AdvanceUntil([&] { return !http.Targets().empty(); }));
  Drive([&] { (void)plugin_->Stop(""); });
  EXPECT_EQ(worker.GetTask("k").State, TaskState::kStopped);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "http Get err:download stopped"));
  EXPECT_TRUE(Kind(*rx_, "alarm").empty());
}

TEST_F(MediaWorkerTest, SettingsCopyTakesOnlyTheNamedKeys) {
  PicVideoHandler& worker = protocol_->picVideoHandler();
  // Before any configuration the copy is empty.
  EXPECT_EQ(worker.getCurrentConfig().RetransmissionTimes, 0);
  EXPECT_FALSE(worker.getTransInfo().Alarm);
  const std::string partial = common::Base64Encode(R"({"lineNum":"7","responseTimeout":9})");
  nlohmann::json cms = {{"accountID", "1"}, {"pluginConfigValue", partial}};
  EXPECT_TRUE(worker.SetConfig("cmsDynamicConfig", cms.dump()));
  EXPECT_EQ(worker.getCurrentConfig().LineNum, "7");
  EXPECT_EQ(worker.getCurrentConfig().ResponseTimeout, 9);
  EXPECT_EQ(worker.getCurrentConfig().Port, 0);
  EXPECT_FALSE(worker.SetConfig("cmsDynamicConfig", R"({"pluginConfigValue":"%%%"})"));
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "update CmsDynamicConfig fail"));
  EXPECT_FALSE(worker.SetConfig("other", "{}"));
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "unknown type:other"));
  EXPECT_TRUE(worker.SetConfig("transConfig", R"({"alarm":true})"));
  EXPECT_TRUE(worker.getTransInfo().Alarm);
}

// Resident memory of this process now and its peak since the last
// ResetPeak, in bytes (VmRSS, VmHWM).
struct Resident {
  size_t now = 0;
  size_t peak = 0;
};
Resident ReadResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  Resident r;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) r.now = std::stoul(line.substr(6)) * 1024;
    if (line.rfind("VmHWM:", 0) == 0) r.peak = std::stoul(line.substr(6)) * 1024;
  }
  return r;
}
// Makes the peak the current size; false where the system does not allow it.
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// A body without end, and files at the bound, downloaded and made into a
// media packet: the peak above the memory before stays within 1.3 times the
// bound for the download and 2.5 times the file for the download and the
// packet together.
TEST(MediaMemory, DownloadAndPacketStayWithinTheirBounds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep memory of their own";
#endif
  if (!ResetPeak()) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
  constexpr size_t kBound = common::kMaxMediaFileBytes;
  HttpTestServer http;
  http.Serve("/endless.mp4", {200, "", false, Behaviour::kEndless});
  http.Serve("/announced.mp4", {.behaviour = Behaviour::kGenerated, .size = kBound});
  http.Serve("/unannounced.mp4", {.behaviour = Behaviour::kGenerated, .size = kBound, .announce = false});
  CurlDownloaderOptions options;
  options.timeout = std::chrono::seconds(20);
  options.extraRootsFile.clear();
  std::unique_ptr<MediaDownloader> downloader = MakeCurlDownloader(options);
  struct Case {
    const char* path;
    DownloadResult result;
  };
  for (const Case& c : {Case{"/endless.mp4", DownloadResult::kTooLarge},
                        Case{"/announced.mp4", DownloadResult::kOk},
                        Case{"/unannounced.mp4", DownloadResult::kOk}}) {
    SCOPED_TRACE(c.path);
    MediaFile file(kBound);
    ASSERT_TRUE(ResetPeak());
    const size_t before = ReadResident().now;
    ASSERT_EQ(downloader->Download(http.Url(c.path), &file, {}), c.result);
    const size_t downloadPeak = ReadResident().peak - before;
    EXPECT_LE(static_cast<double>(downloadPeak), 1.3 * kBound) << downloadPeak;
    std::printf("%s: download peak %.1f MiB (bound %.1f MiB)\n", c.path, downloadPeak / 1048576.0,
                kBound / 1048576.0);
    if (c.result != DownloadResult::kOk) continue;
    ASSERT_EQ(file.size(), kBound);
    const std::vector<std::string_view> parts = file.Parts();
    EXPECT_EQ(parts.back().back(), HttpTestServer::GeneratedByte(kBound - 1));
    SignalData signal;
    const std::string packet = MediaPacket("CAM1", "1", signal, "mp4", parts);
    const size_t peak = ReadResident().peak - before;
    EXPECT_LE(static_cast<double>(peak), 2.5 * kBound) << peak;
    EXPECT_LE(packet.size(), common::kMaxMediaPacketBytes);
    std::printf("%s: with the packet %.1f MiB\n", c.path, peak / 1048576.0);
  }
}

}  // namespace
}  // namespace manitou::testing
