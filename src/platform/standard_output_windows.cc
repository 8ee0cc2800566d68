#include "platform/standard_output.h"

#include <windows.h>

#include <algorithm>
#include <string>

namespace platform {

bool WriteStandardOutput(std::string_view bytes) {
  // WriteFile on the handle itself: the C runtime's text mode would turn
  // every "\n" into "\r\n".
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 30));
    if (!WriteFile(out, bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) return false;
    done += wrote;
  }
  return true;
}

bool WriteStandardOutputParts(std::span<const std::string_view> parts) {
  // The console and pipe handles have no gathering write: the parts are
  // joined in a per-thread buffer and go out with one WriteFile.
  thread_local std::string joined;
  joined.clear();
  for (std::string_view part : parts) joined.append(part);
  return WriteStandardOutput(joined);
}

}  // namespace platform
