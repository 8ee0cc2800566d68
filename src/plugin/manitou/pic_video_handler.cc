/*
 * Runs the worker that sends alarm media: a thread started by Start takes the first task in
 * kWaiting from the task table, downloads its file, packs it into a media packet and sends it
 * through RunSendLoop with a MediaRun, falling back to the plain alarm packet when the media is
 * refused or cannot be built. The final state is written back into the table, where the event
 * handlers read it and delete the task. CacheMutex guards the running flag, link, protocol config
 * and abnormal count, CfgMutex the forwarding rules, Lock the task table and taskMutex_ the
 * thread.
 */
#include "plugin/manitou/pic_video_handler.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "common/applog.h"
#include "common/encoding.h"
#include "common/log_text.h"
#include "common/media_limits.h"
#include "plugin/config_intake.h"
#include "plugin/manitou/manitou_events.h"
#include "plugin/manitou/manitou_packet.h"
#include "plugin/manitou/media_file.h"
#include "plugin/notices.h"
#include "types/json.h"

namespace manitou {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Sleep when no task is queued or the link is absent or down; a stop request cuts it short.
constexpr milliseconds kIdlePoll{2000};
// Pause when tasks exist but none is in kWaiting, so the loop does not spin over tasks waiting to
// be read back.
constexpr milliseconds kNoTaskPause{1000};
// Longest slice of MediaRun::Wait, so a stopped worker ends a wait within about a second.
constexpr milliseconds kStep{1000};

// The steps of one run of a packet built before the run (a media packet or
// the plain alarm packet of a task) over the plugin's link.
//
// `breaks` > 0 ends the run (as refused) once the connection has broken under
// the packet that often: a receiver that cannot take a media packet may
// close its connection instead of answering, and the engine does not count
// broken exchanges. Breaks in a row count once, until the link has been
// found down or unusable in between, so the exchanges a dying connection
// fails one after the other cost the packet one break, not all of them.
class MediaRun final : public plugin::SendRun {
 public:
  // Holds references to the task and the packet, so both must outlive the run; sendPacket's caller
  // keeps them. The CID code is read once here; when the message data yields none, the code stays
  // empty.
  MediaRun(PicVideoHandler& worker, cmslink::TCPMultiClient& link, common::Clock& clock,
           const PicVideoTask& task, const std::string& packet, int64_t breaks, std::stop_token stop)
      : worker_(worker),
        link_(link),
        clock_(clock),
        task_(task),
        packet_(packet),
        breakLimit_(breaks),
        stop_(std::move(stop)) {
    types::CIDEvent cid;
    if (CidEventInfo(task_.MessageData, &cid)) code_ = cid.CIDCode;
  }

  // Only the running flag ends a run, not the stop token.
  bool Stopped() override { return !worker_.IsRunnig(); }
  bool Filtered() override { return MessageFiltered(task_.MessageData, worker_.getTransInfo()); }
  Built Build(std::string*, std::string* code) override {
    // With breakLimit_ 0 there is no limit; with 3, the third separate break refuses the next
    // build.
    if (breakLimit_ > 0 && breaks_ >= breakLimit_) return Built::kRefused;
    *code = code_;
    return Built::kBuilt;
  }
  // Every pass sends the packet built once: the file is fetched once per task.
  const std::string* HeldMessage() override { return &packet_; }
  // A link found down ends a run of breaks, so the next break counts anew.
  bool LinkReady() override {
    const bool ready = link_.GetCurrentConInfo().connected;
    if (!ready) brokeLast_ = false;
    return ready;
  }
  plugin::LinkExchange Exchange(std::string_view message, std::span<char> buffer,
                                int64_t timeoutSeconds, cmslink::MessageId id) override {
    const cmslink::MultiExchange r = link_.SendAndRecv(message, buffer, static_cast<int>(timeoutSeconds), id);
    const bool broke = r.code == cmslink::LinkResult::kWriteFailed ||
                       r.code == cmslink::LinkResult::kPartialRead;
    // Only a failed write or a partial read counts as broken, and one right after another adds
    // nothing: fail, fail, link found down, fail gives two breaks.
    if (broke && !brokeLast_) ++breaks_;
    brokeLast_ = broke;
    return {r.code, r.bytes, r.linkType};
  }
  void Notice(plugin::NoticeStatus status, std::string_view code, std::string_view content) override {
    plugin::MakeRealtimeMsg(status, task_.DeviceId, task_.EventName, code, content);
  }
  bool IsAck(std::span<const char> buffer) override { return IsManitouAck(buffer); }
  void AddAbnormal() override { worker_.addMsgAbnormalCount(); }
  // Returns false as soon as the worker stops, checked before each slice; a zero duration returns
  // true at once while running.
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

 private:
  PicVideoHandler& worker_;
  cmslink::TCPMultiClient& link_;
  common::Clock& clock_;
  const PicVideoTask& task_;
  const std::string& packet_;
  const int64_t breakLimit_;
  std::stop_token stop_;
  std::string code_;
  int64_t breaks_ = 0;
  bool brokeLast_ = false;
};

}  // namespace

// Without a downloader given, MakeCurlDownloader supplies one.
PicVideoHandler::PicVideoHandler(common::Clock& clock, std::unique_ptr<MediaDownloader> downloader)
    : clock_(clock), downloader_(downloader ? std::move(downloader) : MakeCurlDownloader()) {}

// The flag is cleared first so the thread's loops see it and leave; then the thread is stopped and
// joined.
PicVideoHandler::~PicVideoHandler() {
  {
    std::unique_lock lock(CacheMutex);
    IsRunnig_ = false;
  }
  std::lock_guard lock(taskMutex_);
  common::StopAndJoin(task_);
}

// Refuses a second start; stores the link the worker sends over before the thread begins.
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
    // A task the last Stop cut off is sent again (its event is still waiting).
    std::unique_lock lock(Lock);
    for (auto& [key, task] : PicVideoTaskMap) {
      if (task.State != TaskState::kStopped) continue;
      task.State = TaskState::kWaiting;
      applog::Slow("PicVideoHandler task taken up again, key:{}", key);
    }
  }
  {
    std::lock_guard lock(taskMutex_);
    if (task_.joinable()) task_.join();  // a task that left by itself
    // An exception from proc ends the thread with a log line instead of ending the process.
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

// Clears the flag, then stops and joins the thread. A send under way that ends as kStopped is
// written back as such, and Start later turns it back into kWaiting.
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
    common::StopAndJoin(task_);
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

// A copy, so callers read settings without holding the lock.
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

// The value is Base64 text of JSON, decoded fully before the lock is taken, so a bad value leaves
// the current config as it was; MergeQuotedKeys then writes from the text and decoded config into
// CurrentCmsDynamicCfg.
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
  // A task with the same key is replaced.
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
  // A key not in the table gives a default task.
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
    // Work only with at least one task and a connected link; otherwise wait kIdlePoll.
    if (GetTaskSize() > 0 && current != nullptr && current->IsConnected()) {
      HandleTask(stop);
    } else {
      (void)clock_.SleepFor(kIdlePoll, stop);
    }
  }
  applog::Slow("PicVideoHandler proc over");
}

void PicVideoHandler::HandleTask(std::stop_token stop) {
  // Copies the first kWaiting task in the table's order under a shared lock and sends with no lock
  // held, so the event handlers can read and add tasks meanwhile; the task stays kWaiting until
  // its result is written.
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
  // The handler may have deleted the task during the send; the result is then dropped.
  if (it != PicVideoTaskMap.end()) it->second.State = result;
}

// Counts exchanges that went wrong; at the limit (RetransmissionTimes, or 3 when that is zero or
// less) the count restarts and a connected link is told its connection is abnormal. With limit 3,
// the third call notifies.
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
  // The link is used outside the lock, so a slow call does not hold up other users of CacheMutex.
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
  // Retransmissions below zero mean unlimited attempts; zero or more is a limit per link.
  const bool unlimited = config.RetransmissionTimes < 0;
  plan.budget = unlimited ? plugin::Budget::kUnlimited : plugin::Budget::kPerLink;
  plan.limit = config.RetransmissionTimes;
  // Main and backup only with a primary address and an enabled, non-empty secondary address.
  plan.mainAndBack =
      !config.Address.empty() && config.SecondaryEnable && !config.SecondaryAddress.empty();
  plan.timeoutSeconds = config.ResponseTimeout;
  // Room for the receiver's answer, which IsAck then checks.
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

plugin::SendPlan PicVideoHandler::MediaPlanFor(const Config& config) {
  plugin::SendPlan plan = SendPlanFor(config);
  // A receiver that cannot take the media answers without an acknowledgement
  // or stays silent, and each uses up an attempt, so that the alarm is not
  // held back by its media for ever, also when retransmissions are unlimited.
  if (plan.budget == plugin::Budget::kUnlimited) {
    plan.budget = plugin::Budget::kPerLink;
    plan.limit = kMediaAttemptsUnlimited;
  }
  return plan;
}

plugin::SendResult PicVideoHandler::sendPacket(const plugin::SendPlan& plan, const PicVideoTask& task,
                                               const std::string& packet, int64_t breaks,
                                               std::stop_token stop) {
  cmslink::TCPMultiClient* current = link();
  // Without a link there is nothing to send over, so the task reports kStopped.
  if (current == nullptr) return plugin::SendResult::kStopped;
  MediaRun run(*this, *current, clock_, task, packet, breaks, std::move(stop));
  return plugin::RunSendLoop(plan, run);
}

TaskState PicVideoHandler::sendPicMsgAndWaitAck(const PicVideoTask& task, std::stop_token stop) {
  // Maps a send result to the task state the event handlers read; an ack maps to the state given,
  // so media and plain alarm acks differ.
  auto stateOf = [](plugin::SendResult result, TaskState acked) {
    switch (result) {
      case plugin::SendResult::kAcked: return acked;
      case plugin::SendResult::kFiltered: return TaskState::kFiltered;
      case plugin::SendResult::kInvalidData:
      case plugin::SendResult::kRefused: return TaskState::kFailed;
      case plugin::SendResult::kMaxRetry: return TaskState::kRetriesExhausted;
      case plugin::SendResult::kStopped: return TaskState::kStopped;
    }
    return TaskState::kStopped;
  };
  // What a pass checks before it builds: a stopped worker or a filtered
  // event fetches nothing.
  if (!IsRunnig() || link() == nullptr) return TaskState::kStopped;
  if (MessageFiltered(task.MessageData, getTransInfo())) return TaskState::kFiltered;

  std::string packet;
  const MediaBuild built = makeVideoPicMsg(task, &packet, stop);
  if (built == MediaBuild::kFailed) return TaskState::kFailed;
  if (built == MediaBuild::kMedia) {
    const plugin::SendPlan plan = MediaPlanFor(getCurrentConfig());
    // The media packet gets a break limit equal to its attempt limit: with limit 3, three separate
    // connection breaks end it as refused.
    const plugin::SendResult result = sendPacket(plan, task, packet, plan.limit, stop);
    // Only exhausted retries or a refusal fall back to the plain alarm; any other result is final.
    if (result != plugin::SendResult::kMaxRetry && result != plugin::SendResult::kRefused) {
      return stateOf(result, TaskState::kSentWithMedia);
    }
    applog::Error("media packet not delivered, the alarm goes without it, device:{}", task.DeviceId);
    // The media packet's memory is given back before the plain packet is built.
    std::string().swap(packet);
    if (!makeFallbackMsg(task, &packet)) return TaskState::kFailed;
  }
  // Reached with the plain alarm packet, built here or by makeVideoPicMsg; it goes with the
  // ordinary plan and no break limit.
  return stateOf(sendPacket(SendPlanFor(getCurrentConfig()), task, packet, 0, std::move(stop)),
                 TaskState::kSentAsAlarm);
}

bool PicVideoHandler::makeFallbackMsg(const PicVideoTask& task, std::string* packet) {
  types::CIDEvent cid;
  if (!CidEventInfo(task.MessageData, &cid)) {
    applog::Error("getCIDEventInfo fail from msgdata:{}", task.MessageData);
    return false;
  }
  *packet = AlarmPacket(task.DeviceId, getCurrentConfig().LineNum, SignalOf(cid, ""));
  return true;
}

// Builds the media packet, or the plain alarm packet when the file type is unknown, the download
// fails or the packet grows past its bound; kFailed only when the message data yields no CID
// event.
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
  // The address may hold anything; the log shows it in URL-safe Base64,
  // with its user and password hidden.
  const std::string logUrl = common::Base64UrlEncode(common::HideUrlCredentials(task.URL));
  // The file is bounded by the media file limit; a download that does not end in kOk sends the
  // alarm without media.
  MediaFile file(common::kMaxMediaFileBytes);
  if (downloader_->Download(task.URL, &file, std::move(stop)) != DownloadResult::kOk) {
    applog::Error("DownloadFile fail, url:{}", logUrl);
    return fallback();
  }
  applog::Slow("DownloadFile ok, datalen:{}, srcurl:{}", file.size(), logUrl);
  *packet = MediaPacket(task.DeviceId, line, signal, extension, file.Parts());
  file.Clear();
  if (packet->size() > common::kMaxMediaPacketBytes) {
    // Only an absurdly long device id or line gets here.
    applog::Error("media packet of {} bytes is above the bound of {} bytes, the alarm goes without it",
                  packet->size(), common::kMaxMediaPacketBytes);
    std::string().swap(*packet);
    return fallback();
  }
  return MediaBuild::kMedia;
}

}  // namespace manitou
