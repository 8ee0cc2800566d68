#include "platform/processor_id.h"

#include <cstdio>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {

// One instruction of the processor, so both systems of one machine give the
// same id (the form the system's processor inventory reports).
std::optional<std::string> ReadProcessorId(std::string* error) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    *error = "processor identification leaf 1 not supported";
    return std::nullopt;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%08X%08X", edx, eax);
  return std::string(text);
#else
  *error = "processor identification not supported on this architecture";
  return std::nullopt;
#endif
}

}  // namespace platform
