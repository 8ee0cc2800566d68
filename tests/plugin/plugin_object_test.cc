// The plugin object's life cycle and event methods: Start, Stop, GetState,
// Notify, GetProtocol, GetConStateInfo, SetEventCodeInfo, the class filter,
// the code lookups, the abnormal counter and the pending table.
#include "plugin/plugin_object.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/applog.h"
#include "common/clock.h"
#include "common/encoding.h"
#include "types/json.h"
#include "fake_protocol.h"
#include "plugin/event_code_handler.h"

namespace {

using namespace std::chrono_literals;
using Cfg = types::PomerinProtocolConfig;
using Plugin = plugin::PluginObject<Cfg>;
using Fake = plugin_test::FakeProtocol<Cfg>;

// Each test gets a new plugin that owns a new fake protocol. The fixture keeps a raw pointer to
// the fake so the tests can read its counters after ownership has moved into the plugin.
class PluginObjectTest : public ::testing::Test {
 protected:
  PluginObjectTest() {
    auto protocol = std::make_unique<Fake>();
    // The pointer is taken before the move. It stays valid for as long as plugin_ owns the
    // protocol.
    fake_ = protocol.get();
    plugin_ = std::make_unique<Plugin>(std::move(protocol), clock_);
    plugin_->Init();
  }
  // A test that leaves the plugin in any state other than stopped is stopped here. This lets its
  // background threads end before the fake protocol and the clock are destroyed.
  ~PluginObjectTest() override {
    if (plugin_->getCurrentState() != plugin::PluginState::kStopped) StopAndWait();
  }

  // Runs Stop while moving fake time on in one-second steps.
  rilko::CallResult StopAndWait() {
    // Stop runs on its own thread because it sleeps on the fake clock. This thread moves fake time
    // on in one-second steps until the future is ready, and gives up after 120 seconds of fake
    // time.
    auto stop = std::async(std::launch::async, [this] { return plugin_->Stop(""); });
    EXPECT_TRUE(clock_.AdvanceUntil(
        [&] { return stop.wait_for(0s) == std::future_status::ready; }, 1s, 120s));
    return stop.get();
  }

  // Polls in real time, 1 ms at a time, up to 5000 times (about five seconds). The ASSERT only
  // leaves this helper; the calling test goes on running.
  void WaitForState(plugin::PluginState state) {
    for (int i = 0; i < 5000 && plugin_->getCurrentState() != state; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(plugin_->getCurrentState(), state);
  }

  // clock_ is declared before plugin_, so it is built first and destroyed last, and it outlives
  // the plugin that holds it by reference.
  common::FakeClock clock_;
  Fake* fake_ = nullptr;
  std::unique_ptr<Plugin> plugin_;
};

TEST_F(PluginObjectTest, StartTwiceAndStopTwiceOnlyLog) {
  applog::Capture log;
  EXPECT_EQ(plugin_->GetState("").reply, "not runnig");
  auto r = plugin_->Start("");
  EXPECT_EQ(r.reply, "");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(plugin_->GetState("").reply, "running");
  r = plugin_->Start("");
  EXPECT_EQ(r.error, "");
  // Each Start call logs "plugin Start!", but only the first gets as far as "Start ok!". The
  // second is refused with a log record only, and its error stays empty.
  EXPECT_EQ(log.Count("plugin Start!"), 2);
  EXPECT_EQ(log.Count("plugin already working"), 1);
  EXPECT_EQ(log.Count("plugin Start ok!"), 1);
  // The link has no address: the failure is logged and the plugin still works.
  EXPECT_TRUE(log.Contains(applog::Category::kError, "plugin Start, Client connect fail"));

  r = StopAndWait();
  EXPECT_EQ(r.reply, "");
  EXPECT_EQ(r.error, "");
  // Each record once, in the order of the steps.
  const std::vector<std::string> steps = {"plugin Start!", "plugin Start, Client connect fail",
                                          "plugin Start ok!", "plugin Stop!", "plugin wait HB over",
                                          "plugin wait client over", "plugin wait looping over",
                                          "plugin Stop ok!"};
  // Only records whose text equals one of the steps are kept, in log order, so unrelated records
  // don't affect the comparison.
  std::vector<std::string> seen;
  for (const applog::Capture::Record& record : log.Records()) {
    for (const std::string& step : steps) {
      if (record.text == step) seen.push_back(step);
    }
  }
  std::vector<std::string> expected = steps;
  // Index 3 falls after the first Start's three records. The expected order is Start!, connect
  // fail, Start ok!, Start!, Stop!, then the wait and Stop ok! records.
  expected.insert(expected.begin() + 3, "plugin Start!");  // the second Start
  EXPECT_EQ(seen, expected);
  // A second Stop is called directly and only logs "already stoped". Stop ok! is still counted
  // once.
  r = plugin_->Stop("");
  EXPECT_EQ(r.reply, "");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(log.Count("plugin already stoped"), 1);
  EXPECT_EQ(log.Count("plugin Stop ok!"), 1);
  EXPECT_EQ(plugin_->GetState("").reply, "not runnig");
}

TEST_F(PluginObjectTest, HeartbeatRunsWhileWorkingAndStopWaitsForIt) {
  (void)plugin_->Start("");
  // Waits up to about five seconds of real time for the heartbeat thread to run once.
  for (int i = 0; i < 5000 && fake_->heartbeats == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fake_->heartbeats, 1);
  // The running heartbeat is the one entry counted in WG.
  EXPECT_EQ(plugin_->WG.Count(), 1);
  (void)StopAndWait();
  // The fake counts a heartbeat that has returned, so after Stop the one heartbeat that ran has
  // ended and WG is back to zero.
  EXPECT_EQ(fake_->heartbeatsLeft, 1);
  EXPECT_EQ(plugin_->WG.Count(), 0);

  // A second cycle starts a fresh heartbeat.
  (void)plugin_->Start("");
  (void)StopAndWait();
  // The fake's counters are never reset, so the second cycle brings both counters to 2.
  EXPECT_EQ(fake_->heartbeats, 2);
  EXPECT_EQ(fake_->heartbeatsLeft, 2);
}

TEST_F(PluginObjectTest, HeartbeatIsNotStartedOutsideTheWorkingState) {
  applog::Capture log;
  // Called right after Init, without Start. It logs the numeric state and registers nothing in WG.
  plugin_->startHeartBeat();
  EXPECT_TRUE(log.Contains(applog::Category::kError, "plugin cannot start HB,state:0"));
  EXPECT_EQ(plugin_->WG.Count(), 0);
}

// Stop sleeps one second at a time for as long as a send loop runs, and the
// state reads "not runnig" meanwhile.
TEST_F(PluginObjectTest, StopWaitsInOneSecondStepsWhileASendLoopRuns) {
  applog::Capture log;
  (void)plugin_->Start("");
  // Registers a send loop that Stop must wait for before it can finish.
  plugin_->startLooping();
  const int64_t startMs = clock_.NowMonotonicMs();
  auto stop = std::async(std::launch::async, [this] { return plugin_->Stop(""); });
  // Stop sets kStopping before it begins waiting. From then on GetState reports not running, even
  // though Stop has not returned.
  WaitForState(plugin::PluginState::kStopping);
  EXPECT_EQ(plugin_->GetState("").reply, "not runnig");
  EXPECT_TRUE(plugin_->isCurrentStateStopOrRest());
  // Five seconds of fake time pass in one-second steps: Stop keeps waiting.
  for (int i = 0; i < 5; ++i) {
    // Each step first waits until a thread sleeps on the fake clock, so every Advance lands on a
    // sleep that has begun instead of being used up before it.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(1s);
  }
  // Five seconds of fake time have passed and the loop still runs, so Stop must not have returned.
  EXPECT_EQ(stop.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(log.Contains("plugin wait looping over"));
  EXPECT_EQ(plugin_->GetState("").reply, "not runnig");

  // Once the loop ends, Stop sees this the next time it wakes.
  plugin_->stopLooping();
  // One second at a time, each once Stop sleeps again, however slowly it runs.
  for (int steps = 0; steps < 10 && stop.wait_for(0s) != std::future_status::ready;) {
    if (clock_.WaitForSleepers(1, 50ms)) {
      clock_.Advance(1s);
      ++steps;
    }
  }
  ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stop.get().error, "");
  EXPECT_EQ(plugin_->getCurrentState(), plugin::PluginState::kStopped);
  // Five seconds passed before stopLooping. At least one more step is needed for Stop to notice,
  // so at least 6000 ms have elapsed. The upper bound of 8000 allows up to three steps after that.
  const int64_t waitedMs = clock_.NowMonotonicMs() - startMs;
  EXPECT_GE(waitedMs, 6000);
  EXPECT_LE(waitedMs, 8000);
  EXPECT_TRUE(log.Contains("plugin wait looping over"));
}

TEST_F(PluginObjectTest, WaitWhileWorkingEndsWithTheWorkingState) {
  // Not working: returns at once.
  EXPECT_FALSE(plugin_->waitWhileWorking(5s));
  (void)plugin_->Start("");
  // A 3 s wait that runs out while the plugin is still working returns true. Fake time moves in
  // 500 ms steps until it is done.
  auto wait = std::async(std::launch::async, [this] { return plugin_->waitWhileWorking(3s); });
  EXPECT_TRUE(clock_.AdvanceUntil([&] { return wait.wait_for(0s) == std::future_status::ready; },
                                  500ms, 10s));
  EXPECT_TRUE(wait.get());
  // A long wait ends within a second of the plugin leaving the working state.
  auto longWait = std::async(std::launch::async, [this] { return plugin_->waitWhileWorking(3600s); });
  ASSERT_TRUE(clock_.WaitForSleepers(2));  // heartbeat and this wait
  // The state is set directly, without Stop, so the heartbeat is not joined here.
  plugin_->setCurrentState(plugin::PluginState::kStopping);
  const int64_t before = clock_.NowMonotonicMs();
  EXPECT_TRUE(clock_.AdvanceUntil(
      [&] { return longWait.wait_for(0s) == std::future_status::ready; }, 100ms, 5s));
  EXPECT_FALSE(longWait.get());
  // The wait ends within 1000 ms of fake time after the state change.
  EXPECT_LE(clock_.NowMonotonicMs() - before, 1000);
  // Put back to working so the fixture's destructor stops the plugin with Stop from the working
  // state.
  plugin_->setCurrentState(plugin::PluginState::kWorking);
}

TEST_F(PluginObjectTest, NotifyHandlesEachEventInOrderAndRepliesTheArray) {
  struct Case {
    const char* name;
    bool working;
    const char* in;
    const char* reply;
    const char* error;
    int handled;
  };
  const char* event = R"({"eventName":"Fire","key":"k1"})";
  // Encoding of one event with only eventName and key set: the other string fields come out as "",
  // hasPicOrVideo as 0, and the rest as null.
  const std::string encodedUnhandled =
      R"({"id":null,"eventName":"Fire","deviceName":"","deviceId":"","originalCode":"","eventCode":"",)"
      R"("eventTime":"","sendTime":null,"hasPicOrVideo":0,"status":null,"deviceSn":"","picUrl":"",)"
      R"("videoUrl":"","content":null,"key":"k1","alarmId":null,"reason":null,"messageData":null,)"
      R"("step":null,"fileSize":null,"other":null,"localStatus":null})";
  std::string encodedHandled = encodedUnhandled;
  // 13 is the length of "status":null. A handled event differs from an unhandled one only in
  // "status":1.
  encodedHandled.replace(encodedHandled.find(R"("status":null)"), 13, R"("status":1)");
  const std::string both = std::string("[") + event + "," + event + "]";
  const std::string withNull = std::string("[null,") + event + ",null]";
  const std::string replyStopped = "[" + encodedUnhandled + "," + encodedUnhandled + "]";
  const std::string replyWorking = "[" + encodedHandled + "," + encodedHandled + "]";
  const std::string replyNull = "[null," + encodedHandled + ",null]";
  const Case cases[] = {
      {"empty array replies an empty array", true, "[]", "[]", "", 0},
      {"null replies null", true, "null", "null", "", 0},
      {"stopped: events come back without status", false, both.c_str(), replyStopped.c_str(), "", 2},
      {"working: each event handled", true, both.c_str(), replyWorking.c_str(), "", 2},
      {"null elements are skipped and kept", true, withNull.c_str(), replyNull.c_str(), "", 1},
      {"an object is not an array", true, "{}", "", "Unmarshal EventList fail", 0},
      {"not JSON", true, "[{", "", "Unmarshal EventList fail", 0},
      {"a field of the wrong type", true, R"([{"status":"1"}])", "", "Unmarshal EventList fail", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is set directly for each case, so Notify is tested without the Start and Stop
    // threads.
    plugin_->setCurrentState(c.working ? plugin::PluginState::kWorking : plugin::PluginState::kStopped);
    // The fake counts an event in both states (the stopped case expects 2). Only in the working
    // state does the reply carry status 1.
    fake_->handled = 0;
    applog::Capture log;
    const rilko::CallResult r = plugin_->Notify(c.in);
    EXPECT_EQ(r.reply, c.reply);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(fake_->handled, c.handled);
    // *c.error != '\0' is true exactly for the cases that expect an error. The error log record
    // must appear in those cases and in no others.
    EXPECT_EQ(log.Contains(applog::Category::kError, "Unmarshal EventList err:"), *c.error != '\0');
  }
  // Left stopped so the fixture's destructor skips StopAndWait.
  plugin_->setCurrentState(plugin::PluginState::kStopped);
}

TEST_F(PluginObjectTest, GetProtocolRepliesTheIdentity) {
  applog::Capture log;
  // The argument is not used. The reply is the fake protocol's version and type, and it is also
  // logged in the slow category.
  const rilko::CallResult r = plugin_->GetProtocol("anything");
  EXPECT_EQ(r.reply, R"({"version":"V1.004.0000000.0","type":"Fake"})");
  EXPECT_TRUE(log.Contains(applog::Category::kSlow,
                           R"(GetProtocol out:{"version":"V1.004.0000000.0","type":"Fake"})"));
  // KeepAlive answers with an empty reply and no error.
  EXPECT_EQ(plugin_->KeepAlive("x").reply, "");
  EXPECT_EQ(plugin_->KeepAlive("x").error, "");
}

TEST_F(PluginObjectTest, GetConStateInfoReportsTheCurrentClientLink) {
  cmslink::TCPMultiClientConfig link;
  link.FirstAddress = "127.0.0.1";
  link.FirstPort = 1;  // refused at once
  link.SecondEnable = true;
  link.SecondAddress = "192.0.2.8";
  link.SecondPort = 9001;
  // The link config is set without Start.
  plugin_->MultiTCPClient.SetConfig(link);
  // Before any Start the supervisor's current link is not the primary.
  EXPECT_EQ(plugin_->GetConStateInfo("").reply,
            R"({"status":1,"detail":"Connection to 192.0.2.8:9001 failed.Please check Address and Port."})");
  // Started against an unreachable primary: the primary is current, not connected.
  (void)plugin_->Start("");
  // The detail names the address and port of the current link.
  EXPECT_EQ(plugin_->GetConStateInfo("").reply,
            R"({"status":1,"detail":"Connection to 127.0.0.1:1 failed.Please check Address and Port."})");
}

// Methods that may wait run on worker threads; the others are answered on the
// connection's reading thread and must never wait.
TEST_F(PluginObjectTest, RemoteMethodTableIsCompleteWithEachMethodsKind) {
  // Maps each remote method name to an entry that holds its kind and can be called.
  const auto methods = plugin_->Methods();
  using rilko::MethodKind;
  const std::pair<const char*, MethodKind> expected[] = {
      {"GetProtocol", MethodKind::kInline},
      {"KeepAlive", MethodKind::kInline},
      {"Start", MethodKind::kBlocking},
      {"Stop", MethodKind::kBlocking},
      {"Config", MethodKind::kBlocking},
      {"GetProtocolParams", MethodKind::kInline},
      {"ParseNewProtocolCfgFromOldCfg", MethodKind::kInline},
      {"NeedRestartForParams", MethodKind::kInline},
      {"VerifyProtocolParams", MethodKind::kInline},
      {"Notify", MethodKind::kBlocking},
      {"GetState", MethodKind::kInline},
      {"SetEventCodeInfo", MethodKind::kInline},
      {"GetConStateInfo", MethodKind::kInline},
  };
  for (const auto& [name, kind] : expected) {
    SCOPED_TRACE(name);
    // count of 1 proves each name is present. The size check after the loop proves there are no
    // names beyond these thirteen.
    ASSERT_EQ(methods.count(name), 1u);
    EXPECT_EQ(methods.at(name).kind, kind);
  }
  EXPECT_EQ(methods.size(), std::size(expected));
  // Calling an entry runs the same method: GetState's reply comes back.
  EXPECT_EQ(methods.at("GetState")("").reply, "not runnig");
}

// The event code handler is a process-wide instance. It is reset before and after each test so one
// test's table never reaches another.
class EventCodeTest : public PluginObjectTest {
 protected:
  void SetUp() override { plugin::GetEventCodeHandlerInstance().Init(); }
  void TearDown() override { plugin::GetEventCodeHandlerInstance().Init(); }
};

TEST_F(EventCodeTest, SetEventCodeInfoFeedsTheLookups) {
  // The table maps the four-character code 1130. In "18113001005" that code follows the first two
  // characters, then come area 01 and zone 005. In "113001005" it comes first.
  EXPECT_EQ(plugin_->SetEventCodeInfo(R"({"1130":{"cidCode":"E130","eventType":0}})").error, "");
  types::CIDEvent cid;
  ASSERT_TRUE(plugin_->getCIDEventInfo("18113001005", &cid));
  EXPECT_EQ(cid.CIDCode, "E130");
  EXPECT_EQ(cid.Area, "01");
  EXPECT_EQ(cid.Zone, "005");
  std::string code;
  EXPECT_TRUE(plugin_->getEventCID("113001005", &code));
  EXPECT_EQ(code, "E130");

  applog::Capture log;
  EXPECT_FALSE(plugin_->getEventCID("140101005", &code));
  // On a miss the output code is cleared to an empty string.
  EXPECT_EQ(code, "");
  EXPECT_TRUE(log.Contains(applog::Category::kError, "get CID fail, 1401, not in map"));
  // Ten characters are refused as invalid message data before any lookup.
  EXPECT_FALSE(plugin_->getCIDEventInfo("1130010050", &cid));
  EXPECT_TRUE(log.Contains(applog::Category::kError, "invaild message data:1130010050"));

  // A JSON array is not a valid table. The call fails and the previous table stays. An empty
  // object is valid and replaces the table with an empty one.
  EXPECT_EQ(plugin_->SetEventCodeInfo("[]").error, "Unmarshal fail");
  EXPECT_TRUE(plugin_->getEventCID("113001005", &code));  // old table kept
  EXPECT_EQ(plugin_->SetEventCodeInfo("{}").error, "");
  EXPECT_FALSE(plugin_->getEventCID("113001005", &code));
}

TEST_F(PluginObjectTest, ClassFilterFollowsTheForwardingRules) {
  struct Case {
    const char* name;
    const char* rules;
    int64_t eventClass;
    bool filtered;
    bool logged;
  };
  const Case cases[] = {
      {"alarm off filters class 0", R"({"alarm":false,"fault":true,"operation":true,"armingDisArming":true})", 0, true, false},
      {"alarm on passes class 0", R"({"alarm":true})", 0, false, false},
      {"fault on passes class 1", R"({"fault":true})", 1, false, false},
      {"fault off filters class 1", R"({"alarm":true})", 1, true, false},
      {"arming/disarming is class 2", R"({"armingDisArming":true})", 2, false, false},
      {"operation is class 3", R"({"operation":true})", 3, false, false},
      {"operation off filters class 3", R"({"armingDisArming":true})", 3, true, false},
      {"test class 4 always passes", "{}", 4, false, false},
      {"class 7 is filtered and logged", R"({"alarm":true,"fault":true,"operation":true,"armingDisArming":true})", 7, true, true},
      {"negative class is filtered", R"({"alarm":true})", -1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rules object is quoted into a JSON string and sent as the Value of a transConfig
    // request.
    const std::string request =
        std::string(R"({"ConfigType":"transConfig","Value":)") + types::json::Quote(c.rules) + "}";
    ASSERT_EQ(plugin_->Config(request).error, "");
    applog::Capture log;
    // Class 0 follows alarm, 1 fault, 2 armingDisArming and 3 operation, and a flag left out of
    // the rules counts as off. Class 4 passes whatever the rules say. Classes 7 and -1 are
    // filtered and logged.
    EXPECT_EQ(plugin_->isEventTypeFiltered(c.eventClass), c.filtered);
    EXPECT_EQ(log.Contains(applog::Category::kError,
                           "unknown event type:" + std::to_string(c.eventClass)),
              c.logged);
  }
}

TEST_F(PluginObjectTest, AbnormalCounterTriggersAtTheRetransmissionLimit) {
  struct Case {
    const char* name;
    int64_t retransmissions;
    int limit;
  };
  const Case cases[] = {{"unlimited counts to 3", -1, 3}, {"zero counts to 3", 0, 3}, {"five", 5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // retransmissionTimes of -1 or 0 gives a limit of 3; any other value is the limit itself.
    const std::string settings = R"({"retransmissionTimes":)" + std::to_string(c.retransmissions) + "}";
    // The settings are Base64-encoded inside pluginConfigValue, and that object is then quoted
    // again as the cmsDynamicConfig Value.
    const std::string value = R"({"pluginConfigValue":")" + common::Base64Encode(settings) + R"("})";
    ASSERT_EQ(plugin_->Config(R"({"ConfigType":"cmsDynamicConfig","Value":)" + types::json::Quote(value) + "}").error, "");
    // Two rounds show that the counter drops back to 0 when it reaches the limit, so the limit is
    // reached again on every limit-th call.
    for (int round = 0; round < 2; ++round) {
      for (int i = 1; i < c.limit; ++i) EXPECT_FALSE(plugin_->addMsgAbnormalCountReachedLimit());
      EXPECT_TRUE(plugin_->addMsgAbnormalCountReachedLimit());
      EXPECT_EQ(plugin_->getMsgAbnormalCount(), 0);
    }
  }
  // The client form logs the current link (before any Start the supervisor
  // reports the secondary's settings); it is not connected, so nothing is
  // stopped.
  applog::Capture log;
  // The last case left the limit at 5, so five calls reach it.
  for (int i = 0; i < 5; ++i) plugin_->addMsgAbnormalCount();
  EXPECT_TRUE(log.Contains(applog::Category::kSlow,
                           "client msg abnormal over max, current online:false, addr:, port:2024,type:2"));
}

TEST_F(PluginObjectTest, PendingTableAgesOutAfter300Seconds) {
  applog::Capture log;
  const int64_t now = clock_.NowUnix();
  types::PluginEventData fresh;
  // An entry exactly 300 s old is kept; one at 301 s is cleared, so only entries older than 300 s
  // go.
  fresh.InitTime = now - 300;
  types::PluginEventData stale;
  stale.InitTime = now - 301;
  plugin_->insertMsg("fresh", fresh);
  plugin_->insertMsg("stale", stale);
  // Inserting an existing key replaces the entry, and the size stays at 2.
  plugin_->insertMsg("stale", stale);
  EXPECT_TRUE(log.Contains(applog::Category::kSlow, "insert key:fresh, map size[0]->[1]"));
  EXPECT_TRUE(log.Contains(applog::Category::kSlow, "insert key:stale, map size[2]->[2]"));
  ASSERT_TRUE(plugin_->getMsg("fresh").has_value());
  EXPECT_EQ(plugin_->getMsg("fresh")->InitTime, now - 300);
  // A missing key yields an empty optional and an error log record.
  EXPECT_FALSE(plugin_->getMsg("missing").has_value());
  EXPECT_TRUE(log.Contains(applog::Category::kError, "not in map,key:missing"));

  // Start of a plugin that clears stale entries.
  fake_->clearsPending = true;
  (void)plugin_->Start("");
  EXPECT_TRUE(log.Contains(applog::Category::kSlow, "clear msg:stale"));
  EXPECT_FALSE(log.Contains("clear msg:fresh"));
  EXPECT_TRUE(log.Contains(applog::Category::kSlow, "clear msg map over"));
  EXPECT_EQ(plugin_->PicVideoMsgMap.size(), 1u);
  (void)StopAndWait();

  plugin_->deleteMsg("fresh");
  // Deleting an absent key changes nothing and is logged with size [0]->[0].
  plugin_->deleteMsg("fresh");
  EXPECT_TRUE(log.Contains(applog::Category::kSlow, "delete key:fresh, map size[1]->[0]"));
  EXPECT_TRUE(log.Contains(applog::Category::kSlow, "delete key:fresh, map size[0]->[0]"));
}

TEST_F(PluginObjectTest, StartWithoutClearingKeepsStaleEntries) {
  types::PluginEventData stale;
  stale.InitTime = clock_.NowUnix() - 1000;
  plugin_->insertMsg("stale", stale);
  applog::Capture log;
  (void)plugin_->Start("");
  // Without clearsPending, Start leaves even a 1000-second-old entry in place.
  EXPECT_FALSE(log.Contains("clear msg map over"));
  EXPECT_EQ(plugin_->PicVideoMsgMap.size(), 1u);
}

}  // namespace
