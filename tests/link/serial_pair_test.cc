// The serial link over a pair of named ports joined like a null-modem cable:
// on Windows two COM ports (under wine, two pseudo-terminals joined by socat
// and mapped as COM7 and COM8). The pair comes from CMS_TEST_SERIAL_PAIR
// ("COM7,COM8"); `make test-windows` sets it up. Without it the cases are
// skipped, and say so.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <future>
#include <string>

#include "common/applog.h"
#include "link/serial_client.h"
#include "platform/serial_port.h"

namespace cmslink {
namespace {

class SerialPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* pair = std::getenv("CMS_TEST_SERIAL_PAIR");
    std::string text = pair != nullptr ? pair : "";
    size_t comma = text.find(',');
    if (comma == std::string::npos) {
      GTEST_SKIP() << "no serial port pair (CMS_TEST_SERIAL_PAIR=PORT_A,PORT_B); make test-windows maps one";
    }
    plugin_ = text.substr(0, comma);
    cmsName_ = text.substr(comma + 1);
  }

  // The CMS end of the cable, opened with the same line settings.
  void OpenCms(platform::SerialSettings settings) {
    std::string error;
    cms_ = platform::SerialPort::Open(cmsName_, settings, &error);
    ASSERT_NE(cms_, nullptr) << error;
  }

  // Reads on the CMS end until `size` bytes came or 2 s passed.
  std::string CmsRead(size_t size) {
    std::string got;
    std::array<char, 256> buf{};
    for (int i = 0; i < 20 && got.size() < size; ++i) {
      std::string error;
      size_t n = cms_->Read(buf, 100, &error);
      if (!error.empty()) break;
      got.append(buf.data(), n);
    }
    return got;
  }

  std::string plugin_;
  std::string cmsName_;
  std::unique_ptr<platform::SerialPort> cms_;
  applog::Capture log_;
};

TEST_F(SerialPairTest, ExchangeCarriesTheMessageAndBringsBackTheAnswer) {
  struct Case {
    const char* parity;
    float stopBits;
    platform::Parity cmsParity;
    platform::StopBits cmsStopBits;
  } cases[] = {
      {"None", 1, platform::Parity::kNone, platform::StopBits::kOne},
      {"Even", 2, platform::Parity::kEven, platform::StopBits::kTwo},
      {"Mark", 1, platform::Parity::kMark, platform::StopBits::kOne},
      {"Space", 1.5f, platform::Parity::kSpace, platform::StopBits::kOnePointFive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parity);
    OpenCms({9600, 8, c.cmsParity, c.cmsStopBits});
    SerialClient link;
    link.SetConfig({plugin_, 9600, 8, c.stopBits, c.parity});
    link.InitSerialTimeout(2);
    ASSERT_TRUE(link.Start());
    EXPECT_TRUE(link.IsConnected());
    const std::string line = "5012 181130010150\x14";
    auto cms = std::async(std::launch::async, [&] {
      std::string got = CmsRead(line.size());
      std::string error;
      EXPECT_TRUE(cms_->Write(std::string_view("\x06"), &error)) << error;
      return got;
    });
    std::array<char, 64> buffer{};
    Exchange ex = link.SendRecvAckWithTimout(line, buffer, 0);
    EXPECT_EQ(cms.get(), line);
    EXPECT_EQ(ex.code, LinkResult::kAnswer);
    EXPECT_EQ(std::string(buffer.data(), ex.bytes), "\x06");
    EXPECT_TRUE(link.Stop());
    std::string error;
    EXPECT_TRUE(cms_->Close(&error)) << error;
  }
}

TEST_F(SerialPairTest, SilentCmsGivesNoAnswerAfterTheReadLimit) {
  OpenCms({9600, 8, platform::Parity::kNone, platform::StopBits::kOne});
  SerialClient link;
  link.SetConfig({plugin_, 9600, 8, 1, "None"});
  link.InitSerialTimeout(1);
  ASSERT_TRUE(link.Start());
  std::array<char, 64> buffer{};
  Exchange ex = link.SendRecvAckWithTimout("ping\x14", buffer, 0);
  EXPECT_EQ(ex.code, LinkResult::kNoAnswer);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin read timout"));
  EXPECT_EQ(CmsRead(5), "ping\x14");
}

TEST_F(SerialPairTest, PortListIsSortedAsText) {
  std::string error;
  std::vector<std::string> ports = GetSerialPorts(&error);
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_EQ(ports, platform::SortPortNames(ports));
}

}  // namespace
}  // namespace cmslink
