#pragma once
// PicVideoHandler: the media worker of the Manitou plugin, one per process.
// Two-step alarms put a task (the alarm and the address of its picture or
// video clip) into its table; its task downloads the file once (at most
// common::kMaxMediaFileBytes), sends it Base64 in one media packet over the
// plugin's primary/secondary link, waits for the acknowledgement and leaves
// the outcome in the task's state, which the event's next delivery reports.
// The alarm never waits on its media: when no media packet can be built (file
// type, download, size bound) or the media packet is not delivered within its
// attempts, the plain alarm packet goes instead. A task stopped in the middle
// is taken up again at the next Start. It keeps its own copy of the settings
// and forwarding rules (every Config is passed on to it) and its own
// abnormal-answer counter.
//
// Thread safety: every method may be called from any thread. CacheMutex
// guards the running flag, the link, the settings copy and the counter;
// Lock the task table and the tasks' states; CfgMutex the forwarding rules.
// No lock is held while a packet is built, sent or waited for. The worker
// reads a task's fields without the lock: a task is never changed after
// AddTask except for its state. Start and Stop are meant for the plugin
// object's Start and Stop, which never run concurrently.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "link/tcp_multi_client.h"
#include "plugin/manitou/media_download.h"
#include "plugin/send_loop.h"
#include "types/config_records.h"
#include "types/protocol_config.h"

namespace manitou {

// States of a media task. Values are read by the event handling; never renumber.
enum class TaskState : int {
  kWaiting = 0,           // waiting to be sent
  kFiltered = 1,          // the event no longer passes the worker's forwarding rules
  kStopped = 2,           // the worker was stopped (or the link answered "stopped") in the
                          // middle; waits again from the next Start
  kFailed = 3,            // no packet: code part or Contact ID code missing
  kSentWithMedia = 4,     // media packet acknowledged
  kSentAsAlarm = 5,       // plain alarm packet acknowledged (the media could not be
                          // attached, or the media packet was not delivered)
  kRetriesExhausted = 6,  // the plain alarm packet, too, used up its attempts unacknowledged
};

// Attempts per link a media packet gets when retransmissions are unlimited;
// then the alarm goes without its media.
inline constexpr int64_t kMediaAttemptsUnlimited = 3;

struct PicVideoTask {
  TaskState State = TaskState::kWaiting;
  std::string URL;           // address of the media
  int64_t URLFileType = 0;   // 1 picture, 2 video
  std::string MessageData;   // Contact ID message data of the alarm
  std::string DeviceId;      // the event's device id as received
  std::string EventName;     // the payload's Description
};

// How a media packet came out of makeVideoPicMsg.
enum class MediaBuild : int {
  kMedia = 0,     // media packet with the file
  kFallback = 1,  // plain alarm packet: the media could not be attached
  kFailed = 2,    // nothing: code part or Contact ID code missing
};

class PicVideoHandler {
 public:
  using Config = types::ManitouProtocolConfig;

  // `clock` (waits of the worker) must outlive this object; `downloader`
  // fetches the media (the libcurl one when null).
  explicit PicVideoHandler(common::Clock& clock = common::SystemClock(),
                           std::unique_ptr<MediaDownloader> downloader = nullptr);
  // Ends the worker task if it still runs.
  ~PicVideoHandler();
  PicVideoHandler(const PicVideoHandler&) = delete;
  PicVideoHandler& operator=(const PicVideoHandler&) = delete;

  // Starts the worker task over `link` (which must outlive the task: Stop it
  // first); tasks left stopped by the last Stop wait to be sent again. False,
  // logged "PicVideoHandler aleary Runnig", when it runs.
  bool Start(cmslink::TCPMultiClient& link);
  // Clears the running flag and waits until the worker task has left. False,
  // logged "MsgQueue not Runnig", when it does not run. The table stays.
  bool Stop();
  // Takes a Config message as the plugin object received it: "transConfig"
  // (the forwarding rules) or "cmsDynamicConfig" (the settings copy is
  // updated field by field for the keys the settings text names). False,
  // logged, for an undecodable value or another type.
  bool SetConfig(std::string_view configType, std::string_view value);

  // ---- task table ----
  void AddTask(const std::string& key, const PicVideoTask& task);
  void DelTask(const std::string& key);
  [[nodiscard]] bool HasKey(const std::string& key);
  // REQUIRES: HasKey(key). A copy of the task.
  [[nodiscard]] PicVideoTask GetTask(const std::string& key);
  [[nodiscard]] size_t GetTaskSize();

  // ---- one task (the worker task's steps; tests call them directly) ----
  // Sends `task` until acknowledged, judged, out of attempts or stopped;
  // returns the final state. The packet is built once: the media packet
  // (with MediaPlanFor) and, when it cannot be built or is not delivered, the
  // plain alarm packet (with SendPlanFor). REQUIRES: Start was called (the
  // link is kept).
  [[nodiscard]] TaskState sendPicMsgAndWaitAck(const PicVideoTask& task, std::stop_token stop = {});
  // Builds the media packet of `task` into `*packet`, or the plain alarm
  // packet when the media cannot be attached (unsupported type, failed
  // download, a file above the size bound). Each call downloads the file;
  // the file's memory is given back before it returns.
  [[nodiscard]] MediaBuild makeVideoPicMsg(const PicVideoTask& task, std::string* packet,
                                           std::stop_token stop = {});
  // How a run of the plain alarm packet goes under `config` (budget,
  // reactions, log lines).
  [[nodiscard]] static plugin::SendPlan SendPlanFor(const Config& config);
  // How a run of the media packet goes: as SendPlanFor, but unlimited
  // retransmissions become kMediaAttemptsUnlimited per link. The run also
  // ends after as many connections broke under the packet (write failed,
  // answer cut off), each loss of the connection counted once.
  [[nodiscard]] static plugin::SendPlan MediaPlanFor(const Config& config);

  // ---- state (copies under the locks) ----
  [[nodiscard]] bool IsRunnig();
  [[nodiscard]] Config getCurrentConfig();
  [[nodiscard]] types::TransConfig getTransInfo();
  [[nodiscard]] int64_t getMsgAbnormalCount();
  // Adds one abnormal answer; at the limit (retransmissions above 0, else 3)
  // resets the counter, writes "client msg abnormal over max, ..." and, when
  // a link is current, reports the link abnormal.
  void addMsgAbnormalCount();

 private:
  void proc(std::stop_token stop);
  void HandleTask(std::stop_token stop);
  [[nodiscard]] bool updateCurrentConfig(const types::CmsDynamicConfig& config);
  // The plain alarm packet of `task`; false (logged) without code part or
  // Contact ID code.
  [[nodiscard]] bool makeFallbackMsg(const PicVideoTask& task, std::string* packet);
  // Runs `packet` with `plan` to its end; `breaks` > 0 ends it as refused
  // once the connection broke under the packet that often.
  [[nodiscard]] plugin::SendResult sendPacket(const plugin::SendPlan& plan, const PicVideoTask& task,
                                              const std::string& packet, int64_t breaks,
                                              std::stop_token stop);
  [[nodiscard]] cmslink::TCPMultiClient* link();

  // Constant after construction.
  common::Clock& clock_;
  const std::unique_ptr<MediaDownloader> downloader_;

  std::shared_mutex CacheMutex;
  // Guarded by CacheMutex.
  bool IsRunnig_ = false;
  cmslink::TCPMultiClient* MultiTCPClient = nullptr;
  Config CurrentCmsDynamicCfg{};  // all zero until the first settings arrive
  int64_t msgAbnormalCount = 0;

  std::shared_mutex Lock;
  // Guarded by Lock.
  std::map<std::string, PicVideoTask, std::less<>> PicVideoTaskMap;

  std::shared_mutex CfgMutex;
  // Guarded by CfgMutex.
  types::TransConfig TransInfo;  // every class off until the first rules arrive

  // Guards task_ (Start, Stop, destructor).
  std::mutex taskMutex_;
  std::jthread task_;
};

}  // namespace manitou
