#include "testing/free_port.h"

#include <string>

#include "platform/socket.h"

namespace testing_support {

int FreeLoopbackPort() {
  std::string error;
  platform::UniqueFd probe = platform::ListenTcp("127.0.0.1", 0, &error);
  return probe ? platform::LocalPort(probe.Get()) : 0;
}

}  // namespace testing_support
