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
  };
  // Names are matched case by case, so "odd" and the empty string are unknown: they fall back to
  // kNone with the flag set. Stop bits 3 and 0 match no setting and become kOne.
  const Case cases[] = {
      {"None", 1, Parity::kNone, StopBits::kOne, false},
      {"Odd", 2, Parity::kOdd, StopBits::kTwo, false},
      // Asked for as set: a port that cannot send it refuses to open.
      {"Even", 1.5f, Parity::kEven, StopBits::kOnePointFive, false},
      {"Mark", 3, Parity::kMark, StopBits::kOne, false},
      {"Space", 0, Parity::kSpace, StopBits::kOne, false},
      {"odd", 1, Parity::kNone, StopBits::kOne, true},
      {"", 1, Parity::kNone, StopBits::kOne, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parity) + " " + std::to_string(c.stopBits));
    // The config is {name, baud, data bits, stop bits, parity}; the port name is never opened,
    // because the plan is only computed.
    SerialOpenPlan plan = MakeSerialOpenPlan({"p", 9600, 8, c.stopBits, c.parity}, 0);
    EXPECT_EQ(plan.settings.parity, c.wantParity);
    EXPECT_EQ(plan.settings.stopBits, c.wantStop);
    EXPECT_EQ(plan.unknownParity, c.unknownParity);
  }
}

// The names are compared as plain text, not by number: at the fourth character '1' < '2', so
// "COM10" comes before "COM2", and "ttyS10" before "ttyS2".
TEST(SerialPortNames, SortedAsText) {
  EXPECT_EQ(platform::SortPortNames({"COM1", "COM2", "COM10"}),
            (std::vector<std::string>{"COM1", "COM10", "COM2"}));
  EXPECT_EQ(platform::SortPortNames({"/dev/ttyUSB0", "/dev/ttyS2", "/dev/ttyS10", "/dev/ttyACM0"}),
            (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS10", "/dev/ttyS2", "/dev/ttyUSB0"}));
}

}  // namespace
}  // namespace cmslink
