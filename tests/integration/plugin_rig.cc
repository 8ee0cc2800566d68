/*
 * Puts a plugin object of each kind behind the abstract Rig. One traits struct per kind supplies
 * the config and protocol types, the simulated receiver's protocol, the event code table, the
 * kind's extra link settings and its event id reader. The PluginRig template turns these into
 * Configure, Start, Notify, Stop and the CMS factories, and MakeRig picks the instance by
 * PluginKind. The Rig base collects the status of each notice written while it lives. Calls runs
 * blocking calls on threads of their own and counts the ones still running through a shared
 * counter.
 */
#include "integration/plugin_rig.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/encoding.h"
#include "plugin/manitou/manitou_protocol.h"
#include "plugin/notices.h"
#include "plugin/plugin_object.h"
#include "plugin/pomerin/pomerin_protocol.h"
#include "plugin/tavisk/tavisk_protocol.h"
#include "sim/dc09_receiver.h"
#include "sim/manitou_receiver.h"
#include "sim/surgard_receiver.h"
#include "types/json.h"

namespace faults {

std::string_view ToText(PluginKind kind) {
  switch (kind) {
    case PluginKind::kPomerin: return "pomerin";
    case PluginKind::kManitou: return "manitou";
    case PluginKind::kTavisk: return "tavisk";
  }
  // Reached only for a value outside the three named kinds, for example one made by a cast.
  return "?";
}

// Sends each notice value written while the scope lives to RecordNotice, dropping the first
// argument, with the rig's fake clock handed to the scope.
struct Rig::NoticeScope {
  explicit NoticeScope(Rig* rig)
      : scope([rig](std::string_view, std::string_view value) { rig->RecordNotice(value); },
              &rig->clock_) {}
  plugin::ScopedNoticeOutput scope;
};

// Members are built in declaration order, so clock_, mu_ and noticeStatuses_ already exist when
// the scope takes &clock_ and the callback can fire.
Rig::Rig() : notices_(std::make_unique<NoticeScope>(this)) {}

// Destruction runs in reverse order, so notices_ ends first and no notice can arrive after the
// mutex and vector are gone.
Rig::~Rig() = default;

void Rig::RecordNotice(std::string_view value) {
  // Parsing does not throw: bad JSON gives a discarded value. Anything that is not an object, or
  // has no "status", is stored as 0, which matches no status from 1 to 4; {"status":3} stores 3.
  const auto notice = nlohmann::json::parse(value, nullptr, false);
  std::lock_guard lock(mu_);
  noticeStatuses_.push_back(notice.is_object() ? notice.value("status", int64_t{0}) : 0);
}

int64_t Rig::Notices(int status) const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (int64_t s : noticeStatuses_) n += s == status;
  return n;
}

bool Rig::Until(const std::function<bool()>& done, std::chrono::milliseconds fakeLimit) {
  // The fake clock moves in 100 ms steps until done holds or fakeLimit of fake time has passed.
  return clock_.AdvanceUntil(done, std::chrono::milliseconds(100), fakeLimit);
}

namespace {

// The Contact ID digits of event `id`: burglary, its area and zone.
std::string MessageData(int id) { return "1130" + AreaOf(id) + ZoneOf(id); }

// Settings shared by every kind. The address is always loopback, the secondary is enabled only for
// a non-zero secondaryPort, and interval falls back to 60 when heartbeats are off. With
// heartbeatInterval 0 this gives heartbeatEnable false and interval 60.
nlohmann::json LinkSettings(const LinkSetup& link) {
  nlohmann::json s = {{"mode", 1},
                      {"transforwardMode", 0},
                      {"connectionType", 0},
                      {"address", "127.0.0.1"},
                      {"port", link.port},
                      {"secondaryEnable", link.secondaryPort != 0},
                      {"secondaryAddress", link.secondaryPort != 0 ? "127.0.0.1" : ""},
                      {"secondaryPort", link.secondaryPort},
                      {"retransmissionTimes", link.retransmissions},
                      {"responseTimeout", link.responseTimeout},
                      {"heartbeatEnable", link.heartbeatInterval > 0},
                      {"interval", link.heartbeatInterval > 0 ? link.heartbeatInterval : 60}};
  // Client mode keeps mode 1 and transforwardMode 0; server mode changes only transforwardMode and
  // serial mode only mode.
  if (link.mode == LinkMode::kServer) s["transforwardMode"] = 1;
  if (link.mode == LinkMode::kSerial) s["mode"] = 0;
  return s;
}

// DC-09 kind: its code table maps "1130" to cid "E130", while the other two kinds keep "1130". Its
// protocol takes no clock, and it has no server mode to report.
struct PomerinTraits {
  using Config = pomerin::Config;
  using Protocol = pomerin::PomerinProtocol;
  using RxProtocol = sim::Dc09Protocol;
  static constexpr const char* kProtocolName = "SIA DC-09";
  static constexpr const char* kCodeTable =
      R"({"1130":{"eventName":"Burglary","originalCode":"","eventType":0,"cidCode":"E130","dscCode":"BA","enable":1}})";
  static std::unique_ptr<Protocol> Make(common::Clock&) { return std::make_unique<Protocol>(); }
  static void AddSettings(nlohmann::json& s) {
    s.update({{"idToken", "ContactID"}, {"encryptionType", "None"}, {"encryptionKey", ""},
              {"reciverNum", "0"}, {"reciverNumEnable", false}, {"lineNum", "0"}});
  }
  static IdReader Ids() { return Dc09Id; }
  static bool ServerHasCms(Protocol&) { return false; }
};

struct ManitouTraits {
  using Config = manitou::Config;
  using Protocol = manitou::ManitouProtocol;
  using RxProtocol = sim::ManitouProtocol;
  static constexpr const char* kProtocolName = "Manitou";
  static constexpr const char* kCodeTable =
      R"({"1130":{"eventName":"Burglary","originalCode":"","eventType":0,"cidCode":"1130","dscCode":"BA","enable":1}})";
  // Only this protocol is built with the rig's fake clock.
  static std::unique_ptr<Protocol> Make(common::Clock& clock) { return std::make_unique<Protocol>(clock); }
  static void AddSettings(nlohmann::json& s) { s["lineNum"] = "1"; }
  static IdReader Ids() { return ManitouId; }
  static bool ServerHasCms(Protocol&) { return false; }
};

struct TaviskTraits {
  using Config = tavisk::Config;
  using Protocol = tavisk::TaviskProtocol;
  using RxProtocol = sim::SurgardProtocol;
  static constexpr const char* kProtocolName = "Sur-Gard";
  static constexpr const char* kCodeTable =
      R"({"1130":{"eventName":"Burglary","originalCode":"","eventType":0,"cidCode":"1130","dscCode":"BA","enable":1}})";
  static std::unique_ptr<Protocol> Make(common::Clock&) { return std::make_unique<Protocol>(); }
  static void AddSettings(nlohmann::json& s) {
    // update overwrites keys that are already present, so these values replace any earlier ones.
    s.update({{"compatibility", "MLR2"}, {"reciverNum", "01"}, {"lineNum", "1"},
              {"serialBaudRate", 9600}, {"serialDataBits", 8}, {"serialStopBits", 1},
              {"serialParity", "None"}});
    // Configure sets these two keys before AddSettings in serial mode, so the serial values
    // survive and the other modes get defaults.
    if (!s.contains("recvComHeartbeatAck")) s["recvComHeartbeatAck"] = false;
    if (!s.contains("serialPort")) s["serialPort"] = "";
  }
  static IdReader Ids() { return SurgardId; }
  static bool ServerHasCms(Protocol& p) { return p.TCPServer.GetPortState() == 2; }
};

template <typename T>
class PluginRig final : public Rig {
  using Plugin = plugin::PluginObject<typename T::Config>;

 public:
  PluginRig() {
    auto protocol = T::Make(clock_);
    // The raw pointer is taken before the move, because `protocol` is empty afterwards.
    protocol_ = protocol.get();
    plugin_ = std::make_unique<Plugin>(std::move(protocol), clock_);
    plugin_->Init();
    EXPECT_EQ(plugin_->SetEventCodeInfo(T::kCodeTable).error, "");
  }

  ~PluginRig() override {
    // Stop blocks on waits that run on the fake clock, so it runs on its own thread while this
    // thread advances the clock, allowing up to one hour of fake time.
    if (plugin_->getCurrentState() != plugin::PluginState::kStopped) {
      std::atomic<bool> done{false};
      std::thread stop([&] {
        Stop();
        done = true;
      });
      clock_.AdvanceUntil([&] { return done.load(); }, std::chrono::milliseconds(100), std::chrono::hours(1));
      stop.join();
    }
    plugin_.reset();
  }

  void Configure(const LinkSetup& link) override {
    nlohmann::json settings = LinkSettings(link);
    // These keys are set before AddSettings, whose checks for existing keys then leave them in
    // place.
    if (link.mode == LinkMode::kSerial) {
      settings["serialPort"] = link.serialPath;
      settings["recvComHeartbeatAck"] = link.recvComHeartbeatAck;
    }
    T::AddSettings(settings);
    const nlohmann::json trans = {{"alarm", true},          {"fault", true},
                                  {"operation", true},      {"armingDisArming", true},
                                  {"videoReview", false},   {"alarmForwardImmediately", false}};
    const nlohmann::json cms = {{"enable", true},
                                {"accountID", "1234"},
                                {"protocol", T::kProtocolName},
                                {"pluginConfigValue", common::Base64Encode(settings.dump())}};
    // Each Config call carries JSON text whose "Value" is itself JSON text.
    EXPECT_EQ(plugin_->Config(nlohmann::json{{"ConfigType", "transConfig"}, {"Value", trans.dump()}}.dump()).error, "");
    EXPECT_EQ(plugin_->Config(nlohmann::json{{"ConfigType", "cmsDynamicConfig"}, {"Value", cms.dump()}}.dump()).error, "");
  }

  void Start() override { EXPECT_EQ(plugin_->Start("").error, ""); }

  std::vector<types::InterEventData> Notify(const std::vector<int>& ids) override {
    std::vector<std::optional<types::InterEventData>> in;
    for (int id : ids) {
      types::InterEventData e;
      e.Key = "e" + std::to_string(id);
      e.DeviceId = "ABCD";
      e.EventName = "Burglary";
      // MessageData is "1130" followed by the id's area and zone, matching the "1130" entry of
      // every code table.
      e.Content = R"({"UTC":1,"RealUTC":1711029909,"Format":1,"MessageData":")" + MessageData(id) +
                  R"(","Description":"Burglary"})";
      in.emplace_back(std::move(e));
    }
    // Events go in as a JSON list of optionals, and the reply is decoded the same way.
    const rilko::CallResult result = plugin_->Notify(types::json::Encode(in));
    std::vector<std::optional<types::InterEventData>> out;
    std::string error;
    EXPECT_TRUE(types::json::Decode(result.reply, &out, &error)) << error << result.reply;
    std::vector<types::InterEventData> events;
    // A null reply entry becomes a default event, so the result has one element for each reply
    // entry.
    for (auto& e : out) events.push_back(e.value_or(types::InterEventData{}));
    EXPECT_EQ(events.size(), ids.size());
    return events;
  }

  void Stop() override { (void)plugin_->Stop(""); }

  cmslink::CurrentConInfo CurrentLink() override { return plugin_->MultiTCPClient.GetCurrentConInfo(); }

  bool ServerHasCms() override { return T::ServerHasCms(*protocol_); }

  // The three factories fill ReceiverOptions with the same Always(mode, delayMs) script and differ
  // only in transport and endpoint. The listening one keeps the default transport.
  std::unique_ptr<Cms> ListeningCms(sim::AnswerMode mode, int64_t delayMs, int port) override {
    sim::ReceiverOptions o;
    o.port = port;
    o.script = Always(mode, delayMs);
    return StartCms(o);
  }

  std::unique_ptr<Cms> DialingCms(int port, sim::AnswerMode mode, int64_t delayMs) override {
    sim::ReceiverOptions o;
    o.transport = sim::Transport::kConnect;
    o.port = port;
    o.script = Always(mode, delayMs);
    return StartCms(o);
  }

  std::unique_ptr<Cms> SerialCms(const std::string& path, sim::AnswerMode mode, int64_t delayMs) override {
    sim::ReceiverOptions o;
    o.transport = sim::Transport::kSerial;
    o.serial.path = path;
    o.script = Always(mode, delayMs);
    return StartCms(o);
  }

 private:
  // The receiver speaks the kind's RxProtocol and reads ids with its reader. On failure it records
  // a non-fatal failure and returns null, so callers must check the result.
  std::unique_ptr<Cms> StartCms(const sim::ReceiverOptions& o) {
    auto cms = std::make_unique<ReceiverCms<typename T::RxProtocol>>(o, T::Ids());
    std::string error;
    if (!cms->Start(&error)) {
      ADD_FAILURE() << "CMS does not start: " << error;
      return nullptr;
    }
    return cms;
  }

  typename T::Protocol* protocol_ = nullptr;
  std::unique_ptr<Plugin> plugin_;
};

}  // namespace

std::unique_ptr<Rig> MakeRig(PluginKind kind) {
  switch (kind) {
    case PluginKind::kPomerin: return std::make_unique<PluginRig<PomerinTraits>>();
    case PluginKind::kManitou: return std::make_unique<PluginRig<ManitouTraits>>();
    case PluginKind::kTavisk: return std::make_unique<PluginRig<TaviskTraits>>();
  }
  // Reached only for a value outside the enum.
  return nullptr;
}

// Joining here keeps any call thread from outliving the Calls object.
Calls::~Calls() { Join(); }

void Calls::Run(std::function<void()> call) {
  // The count rises before the thread starts, so AllDone cannot read zero between Run and the
  // start of the call.
  ++*running_;
  // The lambda holds its own copy of the shared counter, so the counter stays alive for the whole
  // thread.
  threads_.emplace_back([running = running_, call = std::move(call)] {
    call();
    --*running;
  });
}

bool Calls::AllDone() const { return running_->load() == 0; }

void Calls::Join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Clearing the list makes a later Join, or the destructor, do nothing for threads already
  // joined.
  threads_.clear();
}

}  // namespace faults
