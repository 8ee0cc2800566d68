#include "plugin/manitou/pic_video_handler.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "common/applog.h"
#include "common/encoding.h"
#include "plugin/config_intake.h"
#include "plugin/manitou/manitou_events.h"
#include "plugin/manitou/manitou_packet.h"
#include "plugin/notices.h"
#include "types/json.h"

namespace manitou {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kIdlePoll{2000};
constexpr milliseconds kNoTaskPause{1000};
constexpr milliseconds kStep{1000};

// The steps of one media run over the plugin's link.
class MediaRun final : public plugin::SendRun {
 public:
  MediaRun(PicVideoHandler& worker, cmslink::TCPMultiClient& link, common::Clock& clock,
           const PicVideoTask& task, std::stop_token stop)
      : worker_(worker), link_(link), clock_(clock), task_(task), stop_(std::move(stop)) {}

  bool Stopped() override { return !worker_.IsRunnig(); }
  bool Filtered() override { return MessageFiltered(task_.MessageData, worker_.getTransInfo()); }
  Built Build(std::string* message, std::string* code) override {
    // The last pass's packet goes before the file is fetched again.
    std::string().swap(*message);
    types::CIDEvent cid;
    if (CidEventInfo(task_.MessageData, &cid)) *code = cid.CIDCode;
    last_ = worker_.makeVideoPicMsg(task_, message, stop_);
    return last_ == MediaBuild::kFailed ? Built::kInvalid : Built::kBuilt;
  }
  bool LinkReady() override { return link_.GetCurrentConInfo().connected; }
  plugin::LinkExchange Exchange(std::string_view message, std::span<char> buffer,
                                int64_t timeoutSeconds, cmslink::MessageId id) override {
    const cmslink::MultiExchange r = link_.SendAndRecv(message, buffer, static_cast<int>(timeoutSeconds), id);
    return {r.code, r.bytes, r.linkType};
  }
  void Notice(plugin::NoticeStatus status, std::string_view code, std::string_view content) override {
    plugin::MakeRealtimeMsg(status, task_.DeviceId, task_.EventName, code, content);
  }
  bool IsAck(std::span<const char> buffer) override { return IsManitouAck(buffer); }
  void AddAbnormal() override { worker_.addMsgAbnormalCount(); }
  bool Wait(milliseconds duration) override {
    for (milliseconds left = duration;;) {
      if (!worker_.IsRunnig()) return false;
      if (left <= milliseconds::zero()) return true;
      const milliseconds step = left < kStep ? left : kStep;
      // A stop request only shortens the sleep; the running flag decides.
      (void)clock_.SleepFor(step, stop_);
      left -= step;
    }
  }

  MediaBuild last() const { return last_; }

 private:
  PicVideoHandler& worker_;
  cmslink::TCPMultiClient& link_;
  common::Clock& clock_;
  const PicVideoTask& task_;
  std::stop_token stop_;
  MediaBuild last_ = MediaBuild::kFailed;
};

}  // namespace

PicVideoHandler::PicVideoHandler(common::Clock& clock, std::unique_ptr<MediaDownloader> downloader)
    : clock_(clock), downloader_(downloader ? std::move(downloader) : MakeCurlDownloader()) {}

PicVideoHandler::~PicVideoHandler() {
  {
    std::unique_lock lock(CacheMutex);
    IsRunnig_ = false;
  }
  std::lock_guard lock(taskMutex_);
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

bool PicVideoHandler::Start(cmslink::TCPMultiClient& link) {
  {
    std::unique_lock lock(CacheMutex);
    if (IsRunnig_) {
      lock.unlock();
      applog::Error("PicVideoHandler aleary Runnig");
      return false;
    }
    IsRunnig_ = true;
    MultiTCPClient = &link;
  }
  {
    std::lock_guard lock(taskMutex_);
    if (task_.joinable()) task_.join();  // a task that left by itself
    task_ = std::jthread([this](std::stop_token stop) {
      try {
        proc(stop);
      } catch (const std::exception& e) {
        applog::Error("PicVideoHandler proc failed:{}", e.what());
      } catch (...) {
        applog::Error("PicVideoHandler proc failed: unknown failure");
      }
    });
  }
  applog::Slow("PicVideoHandler Start ok");
  return true;
}

bool PicVideoHandler::Stop() {
  {
    std::unique_lock lock(CacheMutex);
    if (!IsRunnig_) {
      lock.unlock();
      applog::Error("MsgQueue not Runnig");
      return false;
    }
    IsRunnig_ = false;
  }
  {
    std::lock_guard lock(taskMutex_);
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
  }
  applog::Slow("PicVideoHandler Stop ok");
  return true;
}

bool PicVideoHandler::IsRunnig() {
  std::shared_lock lock(CacheMutex);
  return IsRunnig_;
}

cmslink::TCPMultiClient* PicVideoHandler::link() {
  std::shared_lock lock(CacheMutex);
  return MultiTCPClient;
}

PicVideoHandler::Config PicVideoHandler::getCurrentConfig() {
  std::shared_lock lock(CacheMutex);
  return CurrentCmsDynamicCfg;
}

types::TransConfig PicVideoHandler::getTransInfo() {
  std::shared_lock lock(CfgMutex);
  return TransInfo;
}

int64_t PicVideoHandler::getMsgAbnormalCount() {
  std::shared_lock lock(CacheMutex);
  return msgAbnormalCount;
}

// ---------------------------------------------------------------------------
// Settings

bool PicVideoHandler::SetConfig(std::string_view configType, std::string_view value) {
  std::string error;
  if (configType == "transConfig") {
    types::TransConfig rules;
    if (!types::json::Decode(value, &rules, &error)) {
      applog::Error("Unmarshal TransConfig err:{}", error);
      return false;
    }
    std::unique_lock lock(CfgMutex);
    TransInfo = rules;
    return true;
  }
  if (configType == "cmsDynamicConfig") {
    types::CmsDynamicConfig cms;
    if (!types::json::Decode(value, &cms, &error)) {
      applog::Error("Unmarshal CmsDynamicConfig err:{}", error);
      return false;
    }
    if (!updateCurrentConfig(cms)) {
      applog::Error("update CmsDynamicConfig fail");
      return false;
    }
    return true;
  }
  applog::Error("unknown type:{}", configType);
  return false;
}

bool PicVideoHandler::updateCurrentConfig(const types::CmsDynamicConfig& config) {
  std::string text;
  if (!common::Base64Decode(config.PluginConfigValue, &text)) {
    applog::Error("decodeString err:{}", "illegal base64 data");
    return false;
  }
  Config decoded{};
  std::string error;
  if (!types::json::Decode(text, &decoded, &error)) {
    applog::Error("unmarshal ProtocolConfig err:{}", error);
    return false;
  }
  std::unique_lock lock(CacheMutex);
  plugin::MergeQuotedKeys(text, decoded, &CurrentCmsDynamicCfg);
  return true;
}

// ---------------------------------------------------------------------------
// Task table

void PicVideoHandler::AddTask(const std::string& key, const PicVideoTask& task) {
  std::unique_lock lock(Lock);
  PicVideoTaskMap[key] = task;
}

void PicVideoHandler::DelTask(const std::string& key) {
  std::unique_lock lock(Lock);
  PicVideoTaskMap.erase(key);
}

bool PicVideoHandler::HasKey(const std::string& key) {
  std::shared_lock lock(Lock);
  return PicVideoTaskMap.contains(key);
}

PicVideoTask PicVideoHandler::GetTask(const std::string& key) {
  std::shared_lock lock(Lock);
  auto it = PicVideoTaskMap.find(key);
  return it == PicVideoTaskMap.end() ? PicVideoTask{} : it->second;
}

size_t PicVideoHandler::GetTaskSize() {
  std::shared_lock lock(Lock);
  return PicVideoTaskMap.size();
}

// ---------------------------------------------------------------------------
// The worker task

void PicVideoHandler::proc(std::stop_token stop) {
  applog::Slow("PicVideoHandler proc enter");
  while (IsRunnig()) {
    cmslink::TCPMultiClient* current = link();
    if (GetTaskSize() > 0 && current != nullptr && current->IsConnected()) {
      HandleTask(stop);
    } else {
      (void)clock_.SleepFor(kIdlePoll, stop);
    }
  }
  applog::Slow("PicVideoHandler proc over");
}

void PicVideoHandler::HandleTask(std::stop_token stop) {
  std::optional<std::pair<std::string, PicVideoTask>> next;
  {
    std::shared_lock lock(Lock);
    for (const auto& [key, task] : PicVideoTaskMap) {
      if (task.State == TaskState::kWaiting) {
        next.emplace(key, task);
        break;
      }
    }
  }
  if (!next) {
    applog::Error("no init task");
    (void)clock_.SleepFor(kNoTaskPause, stop);
    return;
  }
  const TaskState result = sendPicMsgAndWaitAck(next->second, stop);
  std::unique_lock lock(Lock);
  auto it = PicVideoTaskMap.find(next->first);
  if (it != PicVideoTaskMap.end()) it->second.State = result;
}

void PicVideoHandler::addMsgAbnormalCount() {
  cmslink::TCPMultiClient* current = nullptr;
  {
    std::unique_lock lock(CacheMutex);
    ++msgAbnormalCount;
    const int64_t retransmissions = CurrentCmsDynamicCfg.RetransmissionTimes;
    const int64_t limit = retransmissions > 0 ? retransmissions : 3;
    if (msgAbnormalCount < limit) return;
    msgAbnormalCount = 0;
    current = MultiTCPClient;
  }
  if (current == nullptr) return;
  const cmslink::CurrentConInfo info = current->GetCurrentConInfo();
  applog::Slow("client msg abnormal over max, current online:{}, addr:{}, port:{},type:{}",
               info.connected, info.address, info.port, info.linkType);
  if (info.connected) current->NotifyConAbnormal();
}

// ---------------------------------------------------------------------------
// One task

plugin::SendPlan PicVideoHandler::SendPlanFor(const Config& config) {
  using applog::Category;
  plugin::SendPlan plan;
  const bool unlimited = config.RetransmissionTimes < 0;
  plan.budget = unlimited ? plugin::Budget::kUnlimited : plugin::Budget::kPerLink;
  plan.limit = config.RetransmissionTimes;
  plan.mainAndBack =
      !config.Address.empty() && config.SecondaryEnable && !config.SecondaryAddress.empty();
  plan.timeoutSeconds = config.ResponseTimeout;
  plan.bufferSize = 128;
  plan.waitForLink = true;
  plan.reactions.noAck = {.abnormal = true, .counted = true};
  plan.reactions.noAnswer = {.abnormal = true, .pause = plugin::Pause::kShort, .counted = true,
                             .failLines = false};
  plan.reactions.broken = {.abnormal = true};
  plan.reactions.others = {};
  plan.voice.linkStopped = {Category::kSlow, "SendRecvAckWithTimout BUSINESS STOP"};
  plan.voice.noAckBefore = {Category::kSlow, "Ack invaild, mock waiting begin"};
  plan.voice.noAckAfter = {Category::kSlow, "Ack invaild, mock waiting end"};
  plan.voice.failBefore = {Category::kSlow, "forward fail, mock waiting begin"};
  plan.voice.failAfter = {unlimited ? Category::kError : Category::kSlow,
                          "forward fail, mock waiting end,ret:{}"};
  return plan;
}

TaskState PicVideoHandler::sendPicMsgAndWaitAck(const PicVideoTask& task, std::stop_token stop) {
  const plugin::SendPlan plan = SendPlanFor(getCurrentConfig());
  cmslink::TCPMultiClient* current = link();
  if (current == nullptr) return TaskState::kStopped;
  MediaRun run(*this, *current, clock_, task, std::move(stop));
  switch (plugin::RunSendLoop(plan, run)) {
    case plugin::SendResult::kAcked:
      return run.last() == MediaBuild::kMedia ? TaskState::kSentWithMedia : TaskState::kSentAsAlarm;
    case plugin::SendResult::kFiltered: return TaskState::kFiltered;
    case plugin::SendResult::kInvalidData:
    case plugin::SendResult::kRefused: return TaskState::kFailed;
    case plugin::SendResult::kMaxRetry: return TaskState::kRetriesExhausted;
    case plugin::SendResult::kStopped: return TaskState::kStopped;
  }
  return TaskState::kStopped;
}

MediaBuild PicVideoHandler::makeVideoPicMsg(const PicVideoTask& task, std::string* packet,
                                            std::stop_token stop) {
  types::CIDEvent cid;
  if (!CidEventInfo(task.MessageData, &cid)) {
    applog::Error("getCIDEventInfo fail from msgdata:{}", task.MessageData);
    return MediaBuild::kFailed;
  }
  const std::string line = getCurrentConfig().LineNum;
  const SignalData signal = SignalOf(cid, "");
  auto fallback = [&] {
    *packet = AlarmPacket(task.DeviceId, line, signal);
    return MediaBuild::kFallback;
  };

  const std::string_view extension = MediaExtension(task.URLFileType);
  if (extension.empty()) {
    applog::Error("invaild file type:{}", task.URLFileType);
    applog::Error("getFileType fail");
    return fallback();
  }
  // The address may hold anything; the log shows it in URL-safe Base64.
  const std::string logUrl = common::Base64UrlEncode(task.URL);
  std::string file;
  if (downloader_->Download(task.URL, &file, std::move(stop)) != DownloadResult::kOk) {
    applog::Error("DownloadFile fail, url:{}", logUrl);
    return fallback();
  }
  applog::Slow("DownloadFile ok, datalen:{}, srcurl:{}", file.size(), logUrl);
  *packet = MediaPacket(task.DeviceId, line, signal, extension, file);
  return MediaBuild::kMedia;
}

}  // namespace manitou
