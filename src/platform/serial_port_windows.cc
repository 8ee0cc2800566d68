/*
 * Opens a Windows COM port through the device namespace, sets its line format through a DCB, and
 * offers blocking writes and timed reads on the one handle kept in SerialPort::Impl. Open checks
 * baud rate and data bits before touching the device, then applies the settings on top of the
 * driver's current state. Write and Read each rewrite the port's COMMTIMEOUTS before their I/O,
 * touching only their own fields, so one does not disturb the other. Close marks the handle
 * invalid so the destructor never closes it again. ListSerialPorts reads port names from the
 * registry's device map and returns them sorted.
 */
#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/serial_port.h"
#include "platform/socket.h"
#include "platform/wide_text.h"

namespace platform {
namespace {

// Longest time a write waits for the line to take its bytes.
constexpr DWORD kWriteStallMs = 5000;

// Must run right after the failing call, before any other call can replace the thread's last error
// code.
std::string LastErrorText() { return SystemErrorText(static_cast<int>(GetLastError())); }

// "COM3" -> "\\.\COM3": the device namespace also reaches COM10 and above.
std::string DevicePath(const std::string& name) {
  // A name that already starts with the prefix comes back unchanged, so "\\.\COM3" is not prefixed
  // twice.
  if (name.rfind("\\\\.\\", 0) == 0) return name;
  return "\\\\.\\" + name;
}

}  // namespace

bool SupportsOnePointFiveStopBits() { return true; }

struct SerialPort::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

SerialPort::SerialPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// After Close() the handle is INVALID_HANDLE_VALUE, so nothing is closed a second time here.
SerialPort::~SerialPort() {
  if (impl_->handle != INVALID_HANDLE_VALUE) CloseHandle(impl_->handle);
}

std::unique_ptr<SerialPort> SerialPort::Open(const std::string& name, const SerialSettings& settings,
                                             std::string* error) {
  // Both checks run before CreateFileW, so a bad setting never opens the device: baudRate 0 gives
  // "open COM3: unsupported baud rate 0".
  if (settings.baudRate <= 0) {
    *error = "open " + name + ": unsupported baud rate " + std::to_string(settings.baudRate);
    return nullptr;
  }
  if (settings.dataBits < 5 || settings.dataBits > 8) {
    *error = "open " + name + ": unsupported data bits " + std::to_string(settings.dataBits);
    return nullptr;
  }
  HANDLE h = CreateFileW(Widen(DevicePath(name)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // The port is opened without sharing: a port someone holds is refused.
    *error = GetLastError() == ERROR_ACCESS_DENIED ? "open " + name + ": the line is held by another program"
                                                   : "open " + name + ": " + LastErrorText();
    return nullptr;
  }
  // The port object owns the handle from here, so each later return nullptr closes the device
  // through the destructor.
  auto impl = std::make_unique<Impl>();
  impl->handle = h;
  std::unique_ptr<SerialPort> port(new SerialPort(std::move(impl)));

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // Reading the current state first keeps every DCB field not set below at the driver's value.
  if (!GetCommState(h, &dcb)) {
    *error = "open " + name + ": " + LastErrorText();
    return nullptr;
  }
  dcb.BaudRate = static_cast<DWORD>(settings.baudRate);
  dcb.ByteSize = static_cast<BYTE>(settings.dataBits);
  switch (settings.parity) {
    case Parity::kNone: dcb.Parity = NOPARITY; break;
    case Parity::kOdd: dcb.Parity = ODDPARITY; break;
    case Parity::kEven: dcb.Parity = EVENPARITY; break;
    case Parity::kMark: dcb.Parity = MARKPARITY; break;
    case Parity::kSpace: dcb.Parity = SPACEPARITY; break;
  }
  // Parity checking is switched on only when some parity bit is sent.
  dcb.fParity = settings.parity != Parity::kNone;
  switch (settings.stopBits) {
    case StopBits::kOne: dcb.StopBits = ONESTOPBIT; break;
    case StopBits::kOnePointFive: dcb.StopBits = ONE5STOPBITS; break;
    case StopBits::kTwo: dcb.StopBits = TWOSTOPBITS; break;
  }
  // Raw bytes, no flow control, the modem lines up as a terminal keeps them.
  dcb.fBinary = TRUE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  if (!SetCommState(h, &dcb)) {
    *error = "open " + name + ": " + LastErrorText();
    return nullptr;
  }
  return port;
}

bool SerialPort::Flush(std::string* error) {
  // Drops queued input and unsent output and aborts pending operations; bytes not yet on the wire
  // are discarded, not sent.
  if (!PurgeComm(impl_->handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR)) {
    *error = LastErrorText();
    return false;
  }
  return true;
}

bool SerialPort::Write(std::span<const char> data, std::string* error) {
  COMMTIMEOUTS timeouts{};
  if (!GetCommTimeouts(impl_->handle, &timeouts)) {
    *error = LastErrorText();
    return false;
  }
  // Multiplier 0 and constant 5000 give each WriteFile call at most 5 s in all, whatever its
  // length; a call that runs out reports fewer bytes and the loop goes on with the rest.
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = kWriteStallMs;
  if (!SetCommTimeouts(impl_->handle, &timeouts)) {
    *error = LastErrorText();
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    // Each call takes at most 1 << 20 (1,048,576) bytes so the count fits a DWORD; a 3 MB write
    // needs at least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20));
    if (!WriteFile(impl_->handle, data.data() + done, chunk, &n, nullptr)) {
      *error = LastErrorText();
      return false;
    }
    // WriteFile succeeding with 0 bytes means the line took nothing within the time limit.
    if (n == 0) {
      *error = "write timeout";
      return false;
    }
    done += n;
  }
  return true;
}

size_t SerialPort::Read(std::span<char> buffer, int timeoutMs, std::string* error) {
  // Cleared so the caller can tell a timeout (0 with empty error) from a failure (0 with text).
  error->clear();
  // MAXDWORD, MAXDWORD, n: return at once with what is there, else wait up
  // to n ms for the first byte and return with it.
  COMMTIMEOUTS timeouts{};
  if (!GetCommTimeouts(impl_->handle, &timeouts)) {
    *error = LastErrorText();
    return 0;
  }
  timeouts.ReadIntervalTimeout = MAXDWORD;
  // With timeoutMs 0 or less, interval MAXDWORD and both totals 0 make ReadFile return at once
  // with whatever is buffered, possibly nothing.
  if (timeoutMs > 0) {
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(std::min<int>(timeoutMs, MAXDWORD - 1));
  } else {
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
  }
  if (!SetCommTimeouts(impl_->handle, &timeouts)) {
    *error = LastErrorText();
    return 0;
  }
  DWORD size = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1 << 20));
  // A driver that returns empty before the limit (some do not wait for the
  // first byte with these settings) is asked again until the limit passes.
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(std::max(timeoutMs, 0));
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(impl_->handle, buffer.data(), size, &n, nullptr)) {
      *error = LastErrorText();
      return 0;
    }
    // Polls about every 10 ms: with timeoutMs 100 and a driver that returns empty at once, roughly
    // ten reads run before 0 comes back.
    if (n > 0 || GetTickCount64() >= end) return n;  // 0: the time limit passed
    Sleep(10);
  }
}

bool SerialPort::Close(std::string* error) {
  HANDLE h = impl_->handle;
  // The handle is given up before CloseHandle, so it counts as released even when closing fails,
  // and a second Close returns true.
  impl_->handle = INVALID_HANDLE_VALUE;
  if (h != INVALID_HANDLE_VALUE && !CloseHandle(h)) {
    *error = LastErrorText();
    return false;
  }
  return true;
}

std::vector<std::string> SortPortNames(std::vector<std::string> names) {
  // Plain byte order: "COM10" sorts before "COM2".
  std::sort(names.begin(), names.end());
  return names;
}

bool ListSerialPorts(std::vector<std::string>* names, std::string* error) {
  names->clear();
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key);
  // The key exists only while some serial port does.
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS) {
    *error = "open HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM: " + SystemErrorText(static_cast<int>(rc));
    return false;
  }
  for (DWORD i = 0;; ++i) {
    wchar_t valueName[256];
    // Both sizes are reset each pass because RegEnumValueW overwrites them with the lengths it
    // returned.
    DWORD nameSize = 256;
    wchar_t data[256];
    DWORD dataSize = sizeof data;
    DWORD type = 0;
    rc = RegEnumValueW(key, i, valueName, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataSize);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      // A value name or data longer than the buffers is skipped, not treated as a failure.
      if (rc == ERROR_MORE_DATA) continue;  // not a port name
      RegCloseKey(key);
      *error = "read HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM: " + SystemErrorText(static_cast<int>(rc));
      return false;
    }
    if (type != REG_SZ) continue;
    // dataSize is in bytes, so it is divided to get wide characters; trailing NULs the stored text
    // may carry are then stripped and empty names dropped.
    std::wstring port(data, dataSize / sizeof(wchar_t));
    while (!port.empty() && port.back() == L'\0') port.pop_back();
    if (!port.empty()) names->push_back(Narrow(port));
  }
  // The error path closes the key itself before returning.
  RegCloseKey(key);
  *names = SortPortNames(std::move(*names));
  return true;
}

}  // namespace platform
