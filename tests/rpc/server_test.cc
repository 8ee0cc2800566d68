// rilko's server: registration is closed once Run started serving.

#include "rpc/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace rilko {
namespace {

TEST(ServerDeathTest, RegisterAfterRunStopsTheProcess) {
  char dir[] = "/tmp/rilko_server_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  EXPECT_DEATH(
      {
        if (::chdir(dir) != 0) std::abort();
        std::thread([] {
          char name[] = "plugin";
          char* argv[] = {name, nullptr};
          (void)rilko::Run(1, argv);
        }).detach();
        // The socket file appears only after Run has closed registration.
        while (std::filesystem::is_empty(dir)) std::this_thread::yield();
        rilko::Register("Late", {});
      },
      "Do not call Register after Run");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rilko
