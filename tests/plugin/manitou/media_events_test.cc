// Two-step and locally stored media events, delivery by delivery on the fake
// clock: what each delivery sends and reports. The media worker fetches from
// a fake downloader.
#include "manitou_fixture.h"
#include "sim/answer_script.h"

namespace manitou::testing {
namespace {

using std::chrono::seconds;

const char* const k305 = "Incorrect alarm event data.";
const char* const k306 = "Alarm event timed out.";
const char* const k314 = "The video verification is not enabled.";
const char* const kVideoUrl = "http://127.0.0.1:8443/v1/storage/local/media/7.jpg";

enum class Send {
  kStep1,       // content: a first-step payload
  kOutcome,     // content and alarmId: the media outcome (arg = URLState)
  kStep2Only,   // alarmId only
  kBadStep,     // content and an alarmId whose Step is 3
  kLocal,       // localStatus = arg, content an alarm payload
  kLocalBad,    // localStatus = arg, content not JSON
};

struct Delivery {
  Send kind;
  int64_t arg = 0;
  int64_t advance = 0;       // fake seconds before the delivery
  int32_t status = 0;        // 0: no forward result
  const char* reason = "";
  size_t alarms = 0;         // alarm packets the receiver read so far
  size_t media = 0;          // media packets so far
  bool waitForTask = false;  // after the delivery, let the media worker finish
};

struct Case {
  const char* name;
  bool videoReview = true;
  bool immediately = false;
  int64_t fileType = 1;
  const char* messageData = "113001015";
  const char* other = nullptr;  // `other` of the first delivery
  std::vector<Delivery> deliveries;
  const char* log = nullptr;    // a record the case writes
};

class MediaEventsTest : public ManitouTest {
 protected:
  std::unique_ptr<MediaDownloader> MakeDownloader() override {
    auto fake = std::make_unique<FakeDownloader>("JPEG bytes");
    downloader_ = fake.get();
    return fake;
  }

  // A fresh plugin (empty pending and task tables) and receiver per case.
  void Fresh(const Case& c) {
    TearDown();
    receivers_.clear();
    SetUp();
    rx_ = &AddReceiver();
    Configure(rx_->Port(), {}, {{"videoReview", c.videoReview}, {"alarmForwardImmediately", c.immediately}});
    StartPlugin();
  }

  types::InterEventData Make(const Case& c, const Delivery& d) {
    const std::string ft = std::to_string(c.fileType);
    const std::string stepOne = AlarmContent(
        c.messageData,
        R"(,"URLInfo":{"Step":1,"AlarmId":"A1","URL":"http://cam.example/p.jpg","FileType":)" + ft + "}");
    auto stepTwo = [](int64_t step, int64_t urlState) {
      return R"({"Format":1,"MessageData":"113001015","URLInfo":{"Step":)" + std::to_string(step) +
             R"(,"AlarmId":"A1","URLState":)" + std::to_string(urlState) + "}}";
    };
    types::InterEventData e = Event("m", "ABCD", std::nullopt);
    switch (d.kind) {
      case Send::kStep1: e.Content = stepOne; break;
      case Send::kOutcome:
        e.Content = stepOne;
        e.AlarmId = stepTwo(2, d.arg);
        break;
      case Send::kStep2Only: e.AlarmId = stepTwo(2, 1); break;
      case Send::kBadStep:
        e.Content = stepOne;
        e.AlarmId = stepTwo(3, 1);
        break;
      case Send::kLocal:
        e.LocalStatus = d.arg;
        e.Content = AlarmContent(c.messageData, R"(,"URLInfo":{"FileType":)" + ft + "}");
        e.VideoUrl = kVideoUrl;
        break;
      case Send::kLocalBad:
        e.LocalStatus = d.arg;
        e.Content = "{not json";
        break;
    }
    return e;
  }

  void Run(const Case& c) {
    SCOPED_TRACE(c.name);
    Fresh(c);
    std::optional<std::string> other = c.other ? std::optional<std::string>(c.other) : std::nullopt;
    int n = 0;
    for (const Delivery& d : c.deliveries) {
      SCOPED_TRACE("delivery " + std::to_string(++n));
      if (d.advance > 0) clock_.Advance(seconds(d.advance));
      types::InterEventData e = Make(c, d);
      e.Other = other;
      types::InterEventData out = NotifyNow(e);
      other = out.Other;
      if (d.status == 0) {
        EXPECT_FALSE(out.Status.has_value()) << *out.Status << " " << out.Reason.value_or("");
      } else {
        EXPECT_EQ(out.Status, d.status);
        EXPECT_EQ(out.Reason.value_or(""), d.reason);
        if (d.status == 1) {
          EXPECT_EQ(out.EventCode, "1130");
        }
      }
      EXPECT_EQ(Kind(*rx_, "alarm").size(), d.alarms);
      EXPECT_EQ(Kind(*rx_, "media").size(), d.media);
      if (d.waitForTask) {
        PicVideoHandler& worker = protocol_->picVideoHandler();
        EXPECT_TRUE(AdvanceUntil([&] { return worker.GetTask("m").State != TaskState::kWaiting; }));
      }
    }
    if (c.log) {
      EXPECT_TRUE(log_.Contains(c.log)) << c.log;
    }
  }

  FakeDownloader* downloader_ = nullptr;
  sim::ManitouReceiver* rx_ = nullptr;
};

TEST_F(MediaEventsTest, DeliveriesOfOneKey) {
  using K = Send;
  const Case cases[] = {
      {"a first step delivered once sends nothing", true, true, 1, "113001015", nullptr,
       {{K::kStep1}}, "insertMsg picvideo Msg, Key:m"},
      {"first alarm on the second delivery, then the media", true, true, 1, "113001015", nullptr,
       {{K::kStep1},
        {K::kStep1, 0, 0, 0, "", 1},
        {K::kOutcome, 1, 0, 0, "", 1, 0, true},
        {K::kOutcome, 1, 0, 1, "", 1, 1}},
       "task sending SUCCEED,key:m"},
      {"no media after the first alarm: forwarded without a new packet", true, true, 1, "113001015",
       nullptr,
       {{K::kStep1}, {K::kStep1, 0, 0, 0, "", 1}, {K::kOutcome, 0, 0, 1, k305, 1}},
       "pic video Data upCloud fail, FirstAlarmAlreadySent, Key:m"},
      {"without first alarm nothing goes until the outcome", true, false, 1, "113001015", nullptr,
       {{K::kStep1}, {K::kStep1, 0, 100}, {K::kOutcome, 0, 0, 1, k305, 1}},
       "pic video Data upCloud fail, msg sendLoop OK, Key:m"},
      {"299 seconds wait, 300 time out", true, false, 1, "113001015", nullptr,
       {{K::kStep1}, {K::kStep1, 0, 299}, {K::kStep1, 0, 1, 1, k306, 1}},
       "picvideo timout msg sendLoop OK, Key:m"},
      {"time-out after the first alarm sends nothing more", true, true, 1, "113001015", nullptr,
       {{K::kStep1}, {K::kStep1, 0, 0, 0, "", 1}, {K::kStep1, 0, 300, 1, k306, 1}},
       "pic video Data upCloud fail, FirstAlarmAlreadySent, Key:m"},
      {"media forwarding off: the alarm on the second delivery", false, false, 1, "113001015",
       nullptr, {{K::kStep1}, {K::kStep1, 0, 0, 1, k314, 1}}, nullptr},
      {"media forwarding off at the outcome", false, false, 1, "113001015", nullptr,
       {{K::kOutcome, 1, 0, 1, k314, 1}}, nullptr},
      {"a filtered first step", true, false, 1, "130101015", nullptr,
       {{K::kStep1, 0, 0, 3, ""}}, "Event data filtered, Key:m"},
      {"a second step alone waits, then fails at 300 seconds", true, false, 1, "113001015", nullptr,
       {{K::kStep2Only}, {K::kStep2Only, 0, 299}, {K::kStep2Only, 0, 1, 3, k305}},
       "picvideo stp2 wait step1 timout"},
      {"a second step whose Step is not 2", true, false, 1, "113001015", nullptr,
       {{K::kBadStep, 0, 0, 3, k305}}, "Event step2 data invaild, Key:m"},
      {"media that cannot be attached: the worker sends the alarm", true, false, 3, "113001015",
       nullptr, {{K::kOutcome, 1, 0, 0, "", 0, 0, true}, {K::kOutcome, 1, 0, 1, k305, 1}},
       "task sending SUCCEED pic to alarm,key:m"},
      {"the marker inside longer text counts", true, false, 1, "113001015", "x FirstAlarmSent y",
       {{K::kOutcome, 0, 0, 1, k305, 0}}, nullptr},
      {"local storing, then stored: a media task at videoUrl", true, false, 1, "113001015", nullptr,
       {{K::kLocal, -1}, {K::kLocal, -6, 0, 0, "", 0, 0, true}, {K::kLocal, -6, 0, 1, "", 0, 1}},
       "local picvideo Msg, insertMsg map Key:m"},
      {"local storage ended without media", true, false, 1, "113001015", nullptr,
       {{K::kLocal, -3, 0, 1, k305, 1}}, nullptr},
      {"local media with media forwarding off", false, false, 1, "113001015", nullptr,
       {{K::kLocal, -6, 0, 1, k314, 1}}, nullptr},
      {"local status above 0", true, false, 1, "113001015", nullptr, {{K::kLocal, 2}},
       "invaild event statue"},
      {"local storing, unreadable: waits at 300, fails after", true, false, 1, "113001015", nullptr,
       {{K::kLocalBad, -1}, {K::kLocalBad, -1, 300}, {K::kLocalBad, -1, 1, 3, k305}},
       "LocalStroage Event data Unmarshal failed timeout, Key:m"},
      {"local storing with first alarm", true, true, 1, "113001015", nullptr,
       {{K::kLocal, -1}, {K::kLocal, -1, 0, 0, "", 1}}, "picvideo first alarm send ok, Key:m"},
      {"local stored but unreadable", true, false, 1, "113001015", nullptr,
       {{K::kLocalBad, -6, 0, 3, k305}}, "LocalStroage Event data Unmarshal failed, Key:m"},
  };
  for (const Case& c : cases) Run(c);
}

TEST_F(MediaEventsTest, LocalMediaTaskFetchesTheVideoUrl) {
  Case c{"local", true, false, 1, "113001015", nullptr,
         {{Send::kLocal, -6, 0, 0, "", 0, 0, true}, {Send::kLocal, -6, 0, 1, "", 0, 1}}};
  Run(c);
  ASSERT_FALSE(downloader_->Urls().empty());
  EXPECT_EQ(downloader_->Urls().back(), kVideoUrl);
  EXPECT_EQ(protocol_->picVideoHandler().GetTaskSize(), 0u);
  EXPECT_EQ(plugin_->PicVideoMsgMap.size(), 0u);
  auto media = Kind(*rx_, "media");
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].media, "JPEG bytes");
}

TEST_F(MediaEventsTest, MediaNotDeliveredTheAlarmGoesAlone) {
  struct Sub {
    const char* name;
    const char* script;  // the receiver's answers, packet after packet
    int32_t status;
    const char* reason;
    size_t alarms;
    const char* log;
  };
  const Sub subs[] = {
      {"media refused: the plain alarm is acknowledged", "nak 3, ack", 1, k305, 1,
       "task sending SUCCEED pic to alarm,key:m"},
      // The fourth answer is the link supervisor's probe after the refusals.
      {"the plain alarm, too, is refused", "nak 3, ack, nak", 3,
       "Exceeded the maximum retransmission times.", 3,
       "task sending MAX RETRY,key:m"},
  };
  for (const Sub& sub : subs) {
    SCOPED_TRACE(sub.name);
    Case c{"refused", true, false, 1, "113001015", nullptr, {}};
    Fresh(c);
    sim::AnswerScript script;
    std::string error;
    ASSERT_TRUE(sim::ParseAnswerScript(sub.script, &script, &error)) << error;
    rx_->SetScript(script);
    types::InterEventData e = Make(c, {Send::kOutcome, 1});
    EXPECT_FALSE(NotifyOne(e).Status.has_value());
    PicVideoHandler& worker = protocol_->picVideoHandler();
    ASSERT_TRUE(AdvanceUntil([&] { return worker.GetTask("m").State != TaskState::kWaiting; }));
    types::InterEventData out = NotifyOne(e);
    EXPECT_EQ(out.Status, sub.status);
    EXPECT_EQ(out.Reason, sub.reason);
    EXPECT_EQ(Kind(*rx_, "media").size(), 3u);
    EXPECT_EQ(Kind(*rx_, "alarm").size(), sub.alarms);
    EXPECT_TRUE(log_.Contains(sub.log));
    EXPECT_FALSE(worker.HasKey("m"));
  }
}

TEST_F(MediaEventsTest, StoppedInMidSendTheEventStillGetsItsResult) {
  Case c{"stopped", true, false, 1, "113001015", nullptr, {}};
  Fresh(c);
  rx_->SetAnswer(sim::AnswerMode::kNak);
  types::InterEventData e = Make(c, {Send::kOutcome, 1});
  EXPECT_FALSE(NotifyNow(e).Status.has_value());
  ASSERT_TRUE(AdvanceUntil([&] { return !Kind(*rx_, "media").empty(); }));
  Drive([&] { (void)plugin_->Stop(""); });
  PicVideoHandler& worker = protocol_->picVideoHandler();
  EXPECT_EQ(worker.GetTask("m").State, TaskState::kStopped);
  // While stopped the event is handed back without a result.
  EXPECT_FALSE(NotifyNow(e).Status.has_value());

  rx_->SetAnswer(sim::AnswerMode::kAck);
  StartPlugin();
  ASSERT_TRUE(AdvanceUntil([&] { return worker.GetTask("m").State != TaskState::kWaiting; }));
  EXPECT_EQ(worker.GetTask("m").State, TaskState::kSentWithMedia);
  types::InterEventData out = NotifyNow(e);
  EXPECT_EQ(out.Status, 1);
  EXPECT_EQ(out.Reason.value_or(""), "");
  EXPECT_EQ(out.EventCode, "1130");
  EXPECT_FALSE(worker.HasKey("m"));
  EXPECT_EQ(Kind(*rx_, "alarm").size(), 0u);
}

}  // namespace
}  // namespace manitou::testing
