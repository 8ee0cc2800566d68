// The media worker against a local HTTP(S) server and a loopback receiver:
// what each download outcome sends and which state the task ends in.
#include <fstream>

#include "http_test_server.h"
#include "manitou_fixture.h"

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
  http.Serve("/endless.mp4", {200, "", false, Behaviour::kEndless});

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
      {"body without end", http.Url("/endless.mp4"), 2, TaskState::kSentAsAlarm, "alarm", "",
       "http Get err:response body larger than 4194304 bytes"},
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
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/p.jpg"), 2);
  for (const std::string& head : http.Headers()) {
    EXPECT_NE(head.find("User-Agent: Converter\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Accept-Encoding: gzip"), std::string::npos) << head;
  }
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
      {"no acknowledgement, two attempts", "113001015", TaskState::kRetriesExhausted, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run("key" + std::to_string(++n), Task(http.Url("/p.jpg"), 1, c.messageData)), c.state);
    EXPECT_EQ(Kind(*rx_, "media").size(), c.packets);
  }
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "Ack invaild, mock waiting begin"));
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "Ack invaild, mock waiting end"));
}

TEST_F(MediaWorkerTest, NoPacketWithoutCodePart) {
  StartWorker();
  std::string packet;
  PicVideoTask task = Task("http://127.0.0.1:1/p.jpg", 1, "1130010");
  EXPECT_EQ(protocol_->picVideoHandler().makeVideoPicMsg(task, &packet), MediaBuild::kFailed);
  EXPECT_TRUE(packet.empty());
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "getCIDEventInfo fail from msgdata:1130010"));
}

TEST_F(MediaWorkerTest, WorkerStoppedMidTaskLeavesStateTwo) {
  StartWorker(sim::AnswerMode::kSilent, {{"retransmissionTimes", -1}, {"responseTimeout", 1}});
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
  // A task in state 2 is never picked again.
  StartPlugin();
  clock_.AdvanceUntil([] { return false; }, std::chrono::milliseconds(100), seconds(5));
  EXPECT_EQ(worker.GetTask("k").State, TaskState::kStopped);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "no init task"));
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

}  // namespace
}  // namespace manitou::testing
