#include "types/json.h"

#include <gtest/gtest.h>

#include "types/event_records.h"

namespace types {
namespace {

TEST(JsonSmoke, RoundTrip) {
  InterEventData e;
  std::string err;
  ASSERT_TRUE(json::Decode(R"({"id":5,"eventName":"a<b"})", &e, &err)) << err;
  EXPECT_EQ(json::Encode(e),
            R"({"id":5,"eventName":"a\u003cb","deviceName":"","deviceId":"","originalCode":"",)"
            R"("eventCode":"","eventTime":"","sendTime":null,"hasPicOrVideo":0,"status":null,)"
            R"("deviceSn":"","picUrl":"","videoUrl":"","content":null,"key":null,"alarmId":null,)"
            R"("reason":null,"messageData":null,"step":null,"fileSize":null,"other":null,)"
            R"("localStatus":null})");
}

}  // namespace
}  // namespace types
