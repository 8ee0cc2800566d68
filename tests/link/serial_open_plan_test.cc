// The serial link's settings translation and port-name order: pure, the
// same on every system.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/serial_client.h"
#include "platform/serial_port.h"

namespace cmslink {
namespace {

TEST(SerialOpenPlan, TranslatesParityAndStopBits) {
  using platform::Parity;
  using platform::StopBits;
  struct Case {
    const char* parity;
    float stopBits;
    Parity wantParity;
    StopBits wantStop;
    bool unknownParity;
    bool rounded;
  };
  const bool oneAndAHalf = platform::SupportsOnePointFiveStopBits();
  const Case cases[] = {
      {"None", 1, Parity::kNone, StopBits::kOne, false, false},
      {"Odd", 2, Parity::kOdd, StopBits::kTwo, false, false},
      // Where the driver has no 1.5 setting the nearest, two, is used and logged.
      {"Even", 1.5f, Parity::kEven, oneAndAHalf ? StopBits::kOnePointFive : StopBits::kTwo, false,
       !oneAndAHalf},
      {"Mark", 3, Parity::kMark, StopBits::kOne, false, false},
      {"Space", 0, Parity::kSpace, StopBits::kOne, false, false},
      {"odd", 1, Parity::kNone, StopBits::kOne, true, false},
      {"", 1, Parity::kNone, StopBits::kOne, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parity) + " " + std::to_string(c.stopBits));
    SerialOpenPlan plan = MakeSerialOpenPlan({"p", 9600, 8, c.stopBits, c.parity}, 0);
    EXPECT_EQ(plan.settings.parity, c.wantParity);
    EXPECT_EQ(plan.settings.stopBits, c.wantStop);
    EXPECT_EQ(plan.unknownParity, c.unknownParity);
    EXPECT_EQ(plan.stopBitsRounded, c.rounded);
  }
}

TEST(SerialPortNames, SortedAsText) {
  EXPECT_EQ(platform::SortPortNames({"COM1", "COM2", "COM10"}),
            (std::vector<std::string>{"COM1", "COM10", "COM2"}));
  EXPECT_EQ(platform::SortPortNames({"/dev/ttyUSB0", "/dev/ttyS2", "/dev/ttyS10", "/dev/ttyACM0"}),
            (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS10", "/dev/ttyS2", "/dev/ttyUSB0"}));
}

}  // namespace
}  // namespace cmslink
