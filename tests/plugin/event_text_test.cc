/*
 * Checks that EventSummary renders an event as twelve comma-separated values. The order is device
 * id, init time, real UTC, format, message data, event type, description, channel info as JSON,
 * area list as JSON, and three values taken from the URL info. AppendEventSummary must write the
 * same text after whatever the string already holds. Absent channel or area info prints null,
 * while an empty area list prints [].
 */
#include "plugin/event_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace plugin {
namespace {

types::PluginEventData PlainEvent() {
  types::PluginEventData e;
  e.DeviceId = "ABCD";
  e.InitTime = 1711029909;
  e.SIAEvent.Format = 1;
  e.SIAEvent.MessageData = "18113001015";
  e.SIAEvent.Description = "Burglary";
  return e;
}

// The summary is written field by field into room reserved up front: every
// field must land in its place, whatever its length or sign.
TEST(EventSummary, TwelveValuesJoinedByCommas) {
  types::PluginEventData full = PlainEvent();
  // Negative and extreme 64-bit values must print with their full sign and digits, such as
  // -9223372036854775808 for the minimum.
  full.InitTime = -1;
  full.SIAEvent.RealUTC = std::numeric_limits<int64_t>::min();
  full.SIAEvent.Format = std::numeric_limits<int64_t>::max();
  full.SIAEvent.EventType = "0";
  full.SIAEvent.ChannelInfo = types::SIAEventChannelInfo{2, "Cam \"1\""};
  full.SIAEvent.AreaInfo = std::vector<types::SIAEventAreaInfo>{{1, "Hall"}, {2, std::nullopt}};
  full.SIAEvent.URLInfo = types::SIAEventURLInfo{1, "http://h/a.jpg", 1, 2, "a-1"};

  types::PluginEventData empty;
  empty.SIAEvent.AreaInfo = std::vector<types::SIAEventAreaInfo>{};
  empty.SIAEvent.URLInfo = types::SIAEventURLInfo{};

  types::PluginEventData longText = PlainEvent();
  // Texts of 300 and 1000 characters check that long fields are written whole.
  longText.DeviceId = std::string(300, 'd');
  longText.SIAEvent.Description = std::string(1000, 'n');

  struct Case {
    const char* name;
    types::PluginEventData event;
    std::string want;
  };
  const Case cases[] = {
      {"plain event", PlainEvent(), "ABCD,1711029909,0,1,18113001015,,Burglary,null,null,,0,0"},
      {"every field, extreme numbers", full,
       "ABCD,-1,-9223372036854775808,9223372036854775807,18113001015,0,Burglary,"
       R"({"Index":2,"Name":"Cam \"1\""},[{"Index":1,"Name":"Hall"},{"Index":2,"Name":null}],)"
       "a-1,1,1"},
      {"empty texts and an empty area list", empty, ",0,0,0,,,,null,[],,0,0"},
      {"long texts", longText,
       std::string(300, 'd') + ",1711029909,0,1,18113001015,," + std::string(1000, 'n') +
           ",null,null,,0,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EventSummary(c.event), c.want);
    // The existing "head:" prefix must survive ahead of the summary.
    std::string appended = "head:";
    AppendEventSummary(appended, c.event);
    EXPECT_EQ(appended, "head:" + c.want);
  }
}

}  // namespace
}  // namespace plugin
