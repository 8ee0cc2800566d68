/*
 * Starts, stops and configures the one CMS link the settings select, checks a submitted server
 * port and reports the connection state as text. SelectLink maps mode and transforwardMode to a
 * LinkKind. StartLinks records the kind and mode it started in atomics, and StopLinks stops that
 * recorded link rather than the one the settings now name, then resets it to none. ConfigureLinks
 * writes the current settings into both the server and the serial configuration, and every method
 * reads the settings as a fresh copy per call.
 */
#include "plugin/tavisk/tavisk_protocol.h"

#include <chrono>
#include <climits>

#include "common/applog.h"
#include "platform/serial_port.h"

namespace tavisk {

LinkKind SelectLink(const Config& settings) {
  // Example: mode 1 with transforwardMode 2 gives the server, and mode 5 gives none.
  if (settings.Mode == 0) return LinkKind::kSerial;
  if (settings.Mode == 1) return settings.TransforwardMode != 0 ? LinkKind::kServer : LinkKind::kClient;
  return LinkKind::kNone;
}

namespace {

// Out-of-range values become -1 instead of wrapping, e.g. a port of 4294967296 gives -1.
int ToInt(int64_t value) { return value < INT_MIN || value > INT_MAX ? -1 : static_cast<int>(value); }

}  // namespace

int64_t getInterval(const Config& settings) {
  // Example: heartbeat on with interval -5 gives 0, the same as heartbeat off.
  return settings.HeartbeatEnable && settings.Interval > 0 ? settings.Interval : 0;
}

bool isMainAndBackConfiged(const Config& settings) {
  // All three conditions are needed; a secondary address with the switch off does not count.
  return !settings.Address.empty() && settings.SecondaryEnable && !settings.SecondaryAddress.empty();
}

void TaviskProtocol::StartLinks(Plugin& plugin) {
  const Config settings = plugin.getCurrentConfig();
  const LinkKind link = SelectLink(settings);
  // Recorded before the start is tried, so Stop targets this link even when the start fails or the
  // settings change.
  startedLink_ = link;
  startedMode_ = settings.Mode;
  switch (link) {
    case LinkKind::kSerial:
      // The serial timeout is applied before the port is opened; a timeout outside the int range
      // becomes -1.
      ComClient.InitSerialTimeout(ToInt(settings.ResponseTimeout));
      if (!ComClient.Start()) applog::Error("plugin ComClient Start fail");
      return;
    case LinkKind::kServer:
      if (!TCPServer.Start()) applog::Error("plugin TCPServer Start fail");
      return;
    case LinkKind::kClient:
      if (!plugin.MultiTCPClient.Start()) applog::Error("plugin TCPClient Start fail");
      return;
    case LinkKind::kNone:
      applog::Error("unknown type:{}", settings.Mode);
      return;
  }
}

std::string TaviskProtocol::StopLinks(Plugin& plugin) {
  std::string reply;
  // Reads the recorded link, not the settings.
  switch (startedLink_.load()) {
    case LinkKind::kSerial:
      if (!ComClient.Stop()) reply = "plugin ComClient Stop fail";
      break;
    case LinkKind::kServer:
      if (!TCPServer.Stop()) reply = "plugin TCPServer Stop fail";
      break;
    case LinkKind::kClient:
      if (!plugin.MultiTCPClient.Stop()) reply = "plugin TCPClient Stop fail";
      break;
    case LinkKind::kNone:
      applog::Error("unknown type:{}", startedMode_.load());
      reply = "plugin mode unknown";
      break;
  }
  // The unknown-mode case was already logged above, so it is not logged twice; every other failure
  // is logged once here.
  if (!reply.empty() && reply != "plugin mode unknown") applog::Error("{}", reply);
  // Reset even after a failed stop, so a second Stop replies "plugin mode unknown".
  startedLink_ = LinkKind::kNone;
  applog::Slow("plugin wait C/S over");
  return reply;
}

// Both the server and the serial configuration are set regardless of the mode.
void TaviskProtocol::ConfigureLinks(Plugin&, const Config& current) {
  cmslink::TCPServerConfig server;
  server.ListenAddr = current.Address;
  server.ListenPort = ToInt(current.Port);
  TCPServer.SetConfig(server);
  cmslink::SerialClientConfig serial;
  serial.SerialPort = current.SerialPort;
  serial.SerialBaudRate = ToInt(current.SerialBaudRate);
  serial.SerialDataBits = ToInt(current.SerialDataBits);
  serial.SerialStopBits = current.SerialStopBits;
  serial.SerialParity = current.SerialParity;
  ComClient.SetConfig(serial);
  // Only a warning: the configuration above is still applied.
  if (current.Mode == 0 && current.SerialStopBits == 1.5f && !platform::SupportsOnePointFiveStopBits()) {
    applog::Error("serialStopBits 1.5 is not available on this system: the serial port will not open, use 1 or 2");
  }
}

int TaviskProtocol::PostCheckProtocolParams(Plugin&, const Config& submitted, const Config& current) {
  // Only server submissions are checked: the link must be the server and transforwardMode exactly
  // 1, so transforwardMode 2 skips the check.
  if (SelectLink(submitted) != LinkKind::kServer || submitted.TransforwardMode != 1) return 0;
  // When the running settings are already a server on the same port, that port is in use by this
  // plugin's own server, so it is not checked.
  if (current.Mode == 1 && current.TransforwardMode == 1 && current.Port == submitted.Port) {
    applog::Slow("no need to check server:{}, {}", submitted.Address, submitted.Port);
    return 0;
  }
  applog::Slow("check server:{}, {}", submitted.Address, submitted.Port);
  // 303 reports the port as taken; an out-of-range port reaches the check as -1.
  return portUsed_(ToInt(submitted.Port)) ? 303 : 0;
}

types::StatusData TaviskProtocol::GetConStateInfo(Plugin& plugin) {
  const Config settings = plugin.getCurrentConfig();
  types::StatusData status;
  // Any mode other than 0 is read as network here, server or client by
  // transforwardMode.
  const LinkKind link = settings.Mode == 0               ? LinkKind::kSerial
                        : settings.TransforwardMode != 0 ? LinkKind::kServer
                                                         : LinkKind::kClient;
  switch (link) {
    case LinkKind::kSerial:
      if (ComClient.IsConnected()) {
        status.Status = 2;
        status.Detail = fmt::format("Connection to {} succeeded.", settings.SerialPort);
      } else {
        status.Status = 1;
        status.Detail = fmt::format("Connection to {} failed.", settings.SerialPort);
      }
      return status;
    case LinkKind::kNone:
    case LinkKind::kServer: {
      const int portState = TCPServer.GetPortState();
      // Port state 2 maps to status 2 and any other state to 0; a detail text is set only for
      // states 0 and 2.
      status.Status = portState == 2 ? 2 : 0;
      if (portState == 2) {
        status.Detail = fmt::format("Connection to {} succeeded", TCPServer.GetRemoteConAddr());
      } else if (portState == 0) {
        status.Detail = "Fail to start the server.Please check if the Port is occupied";
      }
      return status;
    }
    case LinkKind::kClient: {
      const cmslink::CurrentConInfo info = plugin.MultiTCPClient.GetCurrentConInfo();
      if (info.connected) {
        status.Status = 2;
        status.Detail = fmt::format("Connection to {}:{} succeeded.", info.address, info.port);
      } else {
        status.Status = 1;
        status.Detail = fmt::format("Connection to {}:{} failed.Please check Address and Port.",
                                    info.address, info.port);
      }
      return status;
    }
  }
  // Reached only if the switch matches no case; the status then stays default.
  return status;
}

}  // namespace tavisk
