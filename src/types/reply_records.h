#pragma once
// Replies of the plugin object's remote methods that carry a record.
//
// Thread safety: plain data, no internal synchronisation.

#include <cstdint>
#include <string>

#include "types/json_fields.h"

namespace types {

// Reply of GetConStateInfo: 0 the server link has no CMS connection, 1 the
// connection failed, 2 the connection succeeded.
struct StatusData {
  int64_t Status = 0;
  std::string Detail;
};

constexpr auto JsonFields(const StatusData*) {
  return json::Fields("StatusData", json::Field{"status", &StatusData::Status},
                      json::Field{"detail", &StatusData::Detail});
}

// Reply of GetProtocol.
struct GetProtocolRsp {
  std::string Version;
  std::string Type;
};

constexpr auto JsonFields(const GetProtocolRsp*) {
  return json::Fields("GetProtocolRsp", json::Field{"version", &GetProtocolRsp::Version},
                      json::Field{"type", &GetProtocolRsp::Type});
}

// Reply of NeedRestartForParams.
struct NeedRestartForParamsRsp {
  bool NeedRestart = false;
};

constexpr auto JsonFields(const NeedRestartForParamsRsp*) {
  return json::Fields("NeedRestartForParamsRsp",
                      json::Field{"isVaildParams", &NeedRestartForParamsRsp::NeedRestart});
}

// Reply of VerifyProtocolParams: 0 or a verification code.
struct VerifyProtocolParamsRsp {
  int64_t VerifyRet = 0;
};

constexpr auto JsonFields(const VerifyProtocolParamsRsp*) {
  return json::Fields("VerifyProtocolParamsRsp",
                      json::Field{"verifyRet", &VerifyProtocolParamsRsp::VerifyRet});
}

}  // namespace types
