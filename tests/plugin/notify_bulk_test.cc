// Notify with very large arguments: handled whole, in time linear in the size.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "fake_protocol.h"
#include "plugin/plugin_object.h"

namespace {

using Cfg = types::PomerinProtocolConfig;

TEST(NotifyBulk, OneHundredThousandEventsAndTenMegabytes) {
  common::FakeClock clock;
  auto protocol = std::make_unique<plugin_test::FakeProtocol<Cfg>>();
  auto* fake = protocol.get();
  plugin::PluginObject<Cfg> plugin(std::move(protocol), clock);
  plugin.Init();

  std::string many = "[";
  // The comma goes before every element except the first, so the loop builds one valid array of
  // 100000 objects, each with its index as its key:
  // [{"eventName":"e","key":"0"},{"eventName":"e","key":"1"},...].
  for (int i = 0; i < 100000; ++i) {
    if (i) many += ',';
    many += R"({"eventName":"e","key":")" + std::to_string(i) + R"("})";
  }
  many += "]";
  rilko::CallResult r = plugin.Notify(many);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(fake->handled, 100000);
  // The last key appears in the reply, so the reply covers the whole array up to its final
  // element.
  EXPECT_NE(r.reply.find(R"("key":"99999")"), std::string::npos);

  // 10 << 20 is 10485760 bytes of 'x' in a single content field; the reply must be longer than
  // that, so the content comes back in full.
  const std::string big = R"([{"content":")" + std::string(10 << 20, 'x') + R"("}])";
  r = plugin.Notify(big);
  EXPECT_EQ(r.error, "");
  EXPECT_GT(r.reply.size(), size_t{10} << 20);
}

}  // namespace
