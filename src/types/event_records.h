#pragma once
// Event records: what the converter service hands to a plugin (InterEventData
// with its SIAEventData payload), the plugins' working copies of an event and
// the forward-result notice. Plain values; fields are written in the order
// listed, under the key of their table entry.
//
// Thread safety: plain data, no internal synchronisation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/json_fields.h"

namespace types {

// One event as the converter service hands it over; Notify takes and returns
// an array of them. Fields the plugins do not use are carried through.
struct InterEventData {
  std::optional<int64_t> Id;
  std::string EventName;
  std::string DeviceName;
  std::string DeviceId;  // empty or a pseudo-device name: use the account number
  std::string OriginalCode;
  std::string EventCode;  // replaced by the forwarded code on success
  std::string EventTime;
  std::optional<std::string> SendTime;  // local time of a successful forward
  int32_t HasPicOrVideo = 0;
  std::optional<int32_t> Status;  // 1 forwarded, 3 not forwarded
  std::string DeviceSn;
  std::string PicUrl;
  std::string VideoUrl;  // locally stored media file
  std::optional<std::string> Content;  // JSON text of a SIAEventData
  std::optional<std::string> Key;      // identity of the event
  std::optional<std::string> AlarmId;  // JSON text of the media step's SIAEventData
  std::optional<std::string> Reason;
  std::optional<std::string> MessageData;
  std::optional<std::string> Step;
  std::optional<int64_t> FileSize;
  std::optional<std::string> Other;       // "FirstAlarmSent" once the alarm went out
  std::optional<int64_t> LocalStatus;     // < 0: media stored locally (-1 storing, -6 stored)
};

constexpr auto JsonFields(const InterEventData*) {
  using T = InterEventData;
  return json::Fields("InterEventData",  //
                      json::Field{"id", &T::Id}, json::Field{"eventName", &T::EventName},
                      json::Field{"deviceName", &T::DeviceName}, json::Field{"deviceId", &T::DeviceId},
                      json::Field{"originalCode", &T::OriginalCode},
                      json::Field{"eventCode", &T::EventCode}, json::Field{"eventTime", &T::EventTime},
                      json::Field{"sendTime", &T::SendTime},
                      json::Field{"hasPicOrVideo", &T::HasPicOrVideo},
                      json::Field{"status", &T::Status}, json::Field{"deviceSn", &T::DeviceSn},
                      json::Field{"picUrl", &T::PicUrl}, json::Field{"videoUrl", &T::VideoUrl},
                      json::Field{"content", &T::Content}, json::Field{"key", &T::Key},
                      json::Field{"alarmId", &T::AlarmId}, json::Field{"reason", &T::Reason},
                      json::Field{"messageData", &T::MessageData}, json::Field{"step", &T::Step},
                      json::Field{"fileSize", &T::FileSize}, json::Field{"other", &T::Other},
                      json::Field{"localStatus", &T::LocalStatus});
}

// Media step of an event: Step 1 first step, 2 media step; URLState 1 the
// media is available; FileType 1 picture, 2 video.
struct SIAEventURLInfo {
  std::optional<int64_t> Step;
  std::optional<std::string> URL;
  std::optional<int64_t> URLState;
  std::optional<int64_t> FileType;
  std::optional<std::string> AlarmId;  // non-empty for a two-step alarm
};

constexpr auto JsonFields(const SIAEventURLInfo*) {
  using T = SIAEventURLInfo;
  return json::Fields("SIAEventURLInfo", json::Field{"Step", &T::Step}, json::Field{"URL", &T::URL},
                      json::Field{"URLState", &T::URLState}, json::Field{"FileType", &T::FileType},
                      json::Field{"AlarmId", &T::AlarmId});
}

struct SIAEventDeviceInfo {
  std::optional<std::string> MachineName;
  std::optional<std::string> DevUUID;
};

constexpr auto JsonFields(const SIAEventDeviceInfo*) {
  using T = SIAEventDeviceInfo;
  return json::Fields("SIAEventDeviceInfo", json::Field{"MachineName", &T::MachineName},
                      json::Field{"DevUUID", &T::DevUUID});
}

struct SIAEventAreaInfo {
  std::optional<int64_t> Index;
  std::optional<std::string> Name;
};

constexpr auto JsonFields(const SIAEventAreaInfo*) {
  using T = SIAEventAreaInfo;
  return json::Fields("SIAEventAreaInfo", json::Field{"Index", &T::Index}, json::Field{"Name", &T::Name});
}

struct SIAEventUserInfo {
  std::optional<std::string> ID;
  std::optional<std::string> Name;
};

constexpr auto JsonFields(const SIAEventUserInfo*) {
  using T = SIAEventUserInfo;
  return json::Fields("SIAEventUserInfo", json::Field{"ID", &T::ID}, json::Field{"Name", &T::Name});
}

struct SIAEventChannelInfo {
  std::optional<int64_t> Index;
  std::optional<std::string> Name;
};

constexpr auto JsonFields(const SIAEventChannelInfo*) {
  using T = SIAEventChannelInfo;
  return json::Fields("SIAEventChannelInfo", json::Field{"Index", &T::Index},
                      json::Field{"Name", &T::Name});
}

// The device event payload, carried as JSON text in `content` and `alarmId`.
struct SIAEventData {
  int64_t UTC = 0;                  // device time stamp
  std::optional<int64_t> RealUTC;   // event time in seconds, 0 when unknown
  int64_t Format = 0;               // 0: not forwarded
  std::string MessageData;          // Contact ID digits
  std::optional<SIAEventURLInfo> URLInfo;
  std::optional<SIAEventDeviceInfo> DeviceInfo;
  std::optional<std::vector<SIAEventAreaInfo>> AreaInfo;
  std::optional<SIAEventUserInfo> UserInfo;
  std::optional<SIAEventChannelInfo> ChannelInfo;
  std::optional<std::string> EventType;
  std::optional<std::string> Description;  // event name of the progress notices
  std::optional<uint64_t> ACK;
  std::optional<std::string> RelatedAlarmId;
};

constexpr auto JsonFields(const SIAEventData*) {
  using T = SIAEventData;
  return json::Fields("SIAEventData",  //
                      json::Field{"UTC", &T::UTC}, json::Field{"RealUTC", &T::RealUTC},
                      json::Field{"Format", &T::Format}, json::Field{"MessageData", &T::MessageData},
                      json::Field{"URLInfo", &T::URLInfo}, json::Field{"DeviceInfo", &T::DeviceInfo},
                      json::Field{"AreaInfo", &T::AreaInfo}, json::Field{"UserInfo", &T::UserInfo},
                      json::Field{"ChannelInfo", &T::ChannelInfo},
                      json::Field{"EventType", &T::EventType},
                      json::Field{"Description", &T::Description}, json::Field{"ACK", &T::ACK},
                      json::Field{"RelatedAlarmId", &T::RelatedAlarmId});
}

// A plugin's working copy of one event; never exchanged with the service.
struct PluginEventData {
  int64_t InitTime = 0;  // seconds; pending copies age out by it
  SIAEventData SIAEvent;
  std::string DeviceId;
  std::string EventCode;  // the code forwarded
  bool LocalStorageEnable = false;
  std::string LocalStotageUri;
};

constexpr auto JsonFields(const PluginEventData*) {
  using T = PluginEventData;
  return json::Fields("PluginEventData", json::Field{"InitTime", &T::InitTime},
                      json::Field{"SIAEvent", &T::SIAEvent}, json::Field{"DeviceId", &T::DeviceId},
                      json::Field{"EventCode", &T::EventCode},
                      json::Field{"LocalStorageEnable", &T::LocalStorageEnable},
                      json::Field{"LocalStorageUri", &T::LocalStotageUri});
}

// The code part of a Contact ID event.
struct CIDEvent {
  std::string CIDCode;
  std::string Area;  // 2 characters
  std::string Zone;  // 3 characters
};

constexpr auto JsonFields(const CIDEvent*) {
  using T = CIDEvent;
  return json::Fields("CIDEvent", json::Field{"CIDCode", &T::CIDCode}, json::Field{"Area", &T::Area},
                      json::Field{"Zone", &T::Zone});
}

// The code part of a SIA DCS event.
struct DCSEvent {
  std::string EventAction;
  std::string DCSCode;
  std::string Area;
  std::string Zone;
};

constexpr auto JsonFields(const DCSEvent*) {
  using T = DCSEvent;
  return json::Fields("DCSEvent", json::Field{"EventAction", &T::EventAction},
                      json::Field{"DCSCode", &T::DCSCode}, json::Field{"Area", &T::Area},
                      json::Field{"Zone", &T::Zone});
}

// One forward-result notice, written on standard output.
struct InterRealTimeEventNotify {
  int64_t Status = 0;
  std::string SendTime;
  std::string DeviceID;
  std::string EventName;
  std::string EventCode;  // forwarded code or "-"
  std::string Content;
};

constexpr auto JsonFields(const InterRealTimeEventNotify*) {
  using T = InterRealTimeEventNotify;
  return json::Fields("InterRealTimeEventNotify", json::Field{"status", &T::Status},
                      json::Field{"sendTime", &T::SendTime}, json::Field{"deviceID", &T::DeviceID},
                      json::Field{"eventName", &T::EventName},
                      json::Field{"eventCode", &T::EventCode}, json::Field{"content", &T::Content});
}

// One row of the event-code table.
struct EventCodeData {
  std::string EventName;
  std::string OriginalCode;
  int64_t EventType = 0;  // class 0 to 4
  std::string CIDCode;
  std::string DSCCode;
  int64_t Enable = 0;  // 1 enabled
};

constexpr auto JsonFields(const EventCodeData*) {
  using T = EventCodeData;
  return json::Fields("EventCodeData", json::Field{"eventName", &T::EventName},
                      json::Field{"originalCode", &T::OriginalCode},
                      json::Field{"eventType", &T::EventType}, json::Field{"cidCode", &T::CIDCode},
                      json::Field{"dscCode", &T::DSCCode}, json::Field{"enable", &T::Enable});
}

}  // namespace types
