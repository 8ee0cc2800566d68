// Alarms whose media follow in a second step or lie in local storage.
#include "pomerin_fixture.h"

namespace pomerin::testing {
namespace {

using std::chrono::seconds;

std::vector<sim::Dc09Message> Alarms(const sim::Dc09Receiver& rx) {
  std::vector<sim::Dc09Message> out;
  for (auto& m : rx.Messages()) {
    if (m.id != "NULL") out.push_back(m);
  }
  return out;
}

// Step 1 of a media alarm (its content), optionally with the media address.
std::string StepOne(const std::string& url = "") {
  std::string info = R"(,"URLInfo":{"Step":1,"AlarmId":"A1")";
  if (!url.empty()) info += R"(,"URL":")" + url + "\"";
  return AlarmContent("113001015", info + "}");
}
std::string StepTwo(int urlState) {
  return R"({"Format":1,"MessageData":"113001015","URLInfo":{"Step":2,"AlarmId":"A1","URLState":)" +
         std::to_string(urlState) + "}}";
}

class MediaTest : public PomerinTest {
 protected:
  void SetUpPlugin(bool videoReview, bool forwardImmediately) {
    rx_ = &AddReceiver();
    Configure(rx_->Port(), {}, videoReview, forwardImmediately);
    StartPlugin();
  }
  sim::Dc09Receiver* rx_ = nullptr;
};

TEST_F(MediaTest, StepOneWaitsThenStepTwoSendsWithMedia) {
  SetUpPlugin(/*videoReview=*/true, /*forwardImmediately=*/false);
  types::InterEventData first = Event("m1", "ABCD", StepOne());
  EXPECT_FALSE(NotifyOne(first).Status.has_value());
  clock_.Advance(seconds(10));
  EXPECT_FALSE(NotifyOne(first).Status.has_value());
  EXPECT_TRUE(Alarms(*rx_).empty());

  types::InterEventData second = Event("m1", "ABCD", StepOne("http://cam:pw0rd@cloud:80/p.jpg"));
  second.AlarmId = StepTwo(1);
  types::InterEventData out = NotifyOne(second);
  EXPECT_EQ(out.Status, 1);
  EXPECT_EQ(out.Reason, "");
  auto alarms = Alarms(*rx_);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].data, "[#ABCD|E130 01 015][Vhttp://cam:pw0rd@cloud:80/p.jpg]");
  EXPECT_EQ(plugin_->PicVideoMsgMap.size(), 0u);
  // A frame with a media block is logged in Base64, the address's user and
  // password hidden.
  int frames = 0;
  for (const applog::Capture::Record& r : log_.Records()) {
    if (r.text.rfind("AlarmMsg:", 0) != 0) continue;
    std::string frame;
    ASSERT_TRUE(common::Base64Decode(r.text.substr(9), &frame)) << r.text;
    EXPECT_NE(frame.find("[Vhttp://***:***@cloud:80/p.jpg]"), std::string::npos) << frame;
    EXPECT_EQ(frame.find("pw0rd"), std::string::npos) << frame;
    ++frames;
  }
  EXPECT_EQ(frames, 1);
}

TEST_F(MediaTest, FirstAlarmGoesAtOnceAndFailedMediaEndsWithoutNewMessage) {
  SetUpPlugin(/*videoReview=*/true, /*forwardImmediately=*/true);
  types::InterEventData first = Event("m2", "ABCD", StepOne());
  EXPECT_FALSE(NotifyOne(first).Status.has_value());
  EXPECT_TRUE(Alarms(*rx_).empty());

  types::InterEventData repeated = NotifyOne(first);
  EXPECT_FALSE(repeated.Status.has_value());
  EXPECT_EQ(repeated.Other, "FirstAlarmSent");
  ASSERT_EQ(Alarms(*rx_).size(), 1u);
  EXPECT_EQ(Alarms(*rx_)[0].data, "[#ABCD|E130 01 015]");

  types::InterEventData second = Event("m2", "ABCD", StepOne("http://cloud:80/p.jpg"));
  second.AlarmId = StepTwo(0);
  second.Other = repeated.Other;
  types::InterEventData out = NotifyOne(second);
  EXPECT_EQ(out.Status, 1);
  EXPECT_EQ(out.Reason, "Incorrect alarm event data.");
  EXPECT_EQ(out.EventCode, "E130");
  EXPECT_EQ(Alarms(*rx_).size(), 1u);  // no further message
}

TEST_F(MediaTest, StepOneTimesOutAtThreeHundredSeconds) {
  SetUpPlugin(/*videoReview=*/true, /*forwardImmediately=*/false);
  types::InterEventData first = Event("m3", "ABCD", StepOne("http://cloud:80/p.jpg"));
  EXPECT_FALSE(HandleOne(first).Status.has_value());
  clock_.Advance(seconds(299));
  EXPECT_FALSE(HandleOne(first).Status.has_value());
  EXPECT_TRUE(Alarms(*rx_).empty());
  clock_.Advance(seconds(1));
  types::InterEventData out = HandleOne(first);
  EXPECT_EQ(out.Status, 1);
  EXPECT_EQ(out.Reason, "Alarm event timed out.");
  auto alarms = Alarms(*rx_);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].data, "[#ABCD|E130 01 015]");  // sent without media
  EXPECT_EQ(plugin_->PicVideoMsgMap.size(), 0u);
}

TEST_F(MediaTest, ForwardingOffSendsTheRepetitionWithoutMedia) {
  SetUpPlugin(/*videoReview=*/false, /*forwardImmediately=*/false);
  types::InterEventData first = Event("m4", "ABCD", StepOne("http://cloud:80/p.jpg"));
  EXPECT_FALSE(NotifyOne(first).Status.has_value());
  types::InterEventData out = NotifyOne(first);
  EXPECT_EQ(out.Status, 1);
  EXPECT_EQ(out.Reason, "The video verification is not enabled.");
  ASSERT_EQ(Alarms(*rx_).size(), 1u);
  EXPECT_EQ(Alarms(*rx_)[0].data, "[#ABCD|E130 01 015]");
}

TEST_F(MediaTest, StepTwoBeforeStepOneIsKeptThenTimesOut) {
  SetUpPlugin(/*videoReview=*/true, /*forwardImmediately=*/false);
  types::InterEventData early = Event("m5", "ABCD", std::nullopt);
  early.AlarmId = StepTwo(1);
  EXPECT_FALSE(HandleOne(early).Status.has_value());
  EXPECT_EQ(plugin_->PicVideoMsgMap.size(), 1u);
  clock_.Advance(seconds(299));
  EXPECT_FALSE(HandleOne(early).Status.has_value());
  clock_.Advance(seconds(1));
  types::InterEventData out = HandleOne(early);
  EXPECT_EQ(out.Status, 3);
  EXPECT_EQ(out.Reason, "Incorrect alarm event data.");
  EXPECT_TRUE(log_.Contains("picvideo stp2 wait step1 timout"));
  EXPECT_TRUE(Alarms(*rx_).empty());
}

TEST_F(MediaTest, StepTwoThatIsNotStepTwoFails) {
  SetUpPlugin(/*videoReview=*/true, /*forwardImmediately=*/false);
  struct Case {
    const char* name;
    std::string alarmId;
    const char* log;
  };
  const Case cases[] = {
      {"undecodable", "{x", "Event data Unmarshal failed, Key:m6"},
      {"step 1 given as step 2", R"({"URLInfo":{"Step":1}})", "Event step2 data invaild, Key:m6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::InterEventData e = Event("m6", "ABCD", StepOne());
    e.AlarmId = c.alarmId;
    types::InterEventData out = NotifyOne(e);
    EXPECT_EQ(out.Status, 3);
    EXPECT_EQ(out.Reason, "Incorrect alarm event data.");
    EXPECT_TRUE(log_.Contains(applog::Category::kError, c.log));
  }
  EXPECT_TRUE(Alarms(*rx_).empty());
}

TEST_F(MediaTest, LocalVideoAddressIsRewrittenToTheLinkAddress) {
  SetUpPlugin(/*videoReview=*/true, /*forwardImmediately=*/false);
  types::InterEventData e = Event("m7", "ABCD", AlarmContent());
  e.LocalStatus = -6;
  e.VideoUrl = "http://10.9.8.7:8080/v1/storage/local/media/a.mp4?t=1";
  types::InterEventData out = NotifyOne(e);
  EXPECT_EQ(out.Status, 1);
  auto alarms = Alarms(*rx_);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].data,
            "[#ABCD|E130 01 015][Vhttp://127.0.0.1:8080/v1/storage/local/media/a.mp4?t=1]");
}

TEST_F(MediaTest, LocalStorageStatuses) {
  SetUpPlugin(/*videoReview=*/true, /*forwardImmediately=*/false);
  types::InterEventData positive = Event("m8", "ABCD", AlarmContent());
  positive.LocalStatus = 3;
  EXPECT_FALSE(NotifyOne(positive).Status.has_value());
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "invaild local event statue"));

  // -1 twice keeps the alarm waiting; a failed storage (-2) then sends it
  // without media and reason 305.
  types::InterEventData storing = Event("m9", "ABCD", AlarmContent());
  storing.LocalStatus = -1;
  EXPECT_FALSE(NotifyOne(storing).Status.has_value());
  EXPECT_FALSE(NotifyOne(storing).Status.has_value());
  EXPECT_TRUE(Alarms(*rx_).empty());
  types::InterEventData failed = storing;
  failed.LocalStatus = -2;
  types::InterEventData out = NotifyOne(failed);
  EXPECT_EQ(out.Status, 1);
  EXPECT_EQ(out.Reason, "Incorrect alarm event data.");
  EXPECT_EQ(Alarms(*rx_).size(), 1u);
  EXPECT_EQ(plugin_->PicVideoMsgMap.size(), 0u);
}

TEST_F(MediaTest, LocalStoringWithUnreadableContentTimesOutAfterMoreThan300Seconds) {
  SetUpPlugin(/*videoReview=*/true, /*forwardImmediately=*/false);
  types::InterEventData storing = Event("m10", "ABCD", "not json");
  storing.LocalStatus = -1;
  EXPECT_FALSE(HandleOne(storing).Status.has_value());
  clock_.Advance(seconds(300));
  EXPECT_FALSE(HandleOne(storing).Status.has_value());
  clock_.Advance(seconds(1));
  types::InterEventData out = HandleOne(storing);
  EXPECT_EQ(out.Status, 3);
  EXPECT_EQ(out.Reason, "Incorrect alarm event data.");
  EXPECT_TRUE(log_.Contains("LocalStroage Event data Unmarshal failed timeout, Key:m10"));
}

TEST(MediaUri, LocalStorageAddressRewrite) {
  struct Case {
    const char* name;
    const char* uri;
    const char* localIp;
    const char* want;
    bool error;
  };
  const Case cases[] = {
      {"IPv4 authority", "http://127.0.0.1:8080/v1/storage/local/media/a.mp4?x=1#f", "192.168.1.20",
       "http://192.168.1.20:8080/v1/storage/local/media/a.mp4?x=1#f", false},
      {"IPv6 authority and local address", "https://[::1]:8443/v1/storage/local/media/a", "[fe80::1]",
       "https://[fe80::1]:8443/v1/storage/local/media/a", false},
      {"no port", "http://host/v1/storage/local/media/a", "10.0.0.1",
       "http://host/v1/storage/local/media/a", true},
      {"storage path at position 0", "/v1/storage/local/media/a", "10.0.0.1",
       "/v1/storage/local/media/a", false},
      {"no scheme", "host:80/v1/storage/local/media/a", "10.0.0.1",
       "host:80/v1/storage/local/media/a", false},
      {"scheme after the path", "x/v1/storage/local/media/http://a:1", "10.0.0.1",
       "x/v1/storage/local/media/http://a:1", false},
      {"not local storage", "http://h:1/other/a.jpg", "10.0.0.1", "http://h:1/other/a.jpg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(RewriteLocalMediaUri(c.uri, c.localIp, &error), c.want);
    EXPECT_EQ(!error.empty(), c.error) << error;
  }
  std::string error;
  RewriteLocalMediaUri("http://host/v1/storage/local/media/a", "10.0.0.1", &error);
  EXPECT_EQ(error, "invaild addr:host, from uri:http://host/v1/storage/local/media/a");
}

}  // namespace
}  // namespace pomerin::testing
