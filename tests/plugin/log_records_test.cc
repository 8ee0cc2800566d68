/*
 * Checks that WriteJoined and WriteEventRecord write records identical in text and category to the
 * matching applog format calls. Each helper call is followed by its format-call twin, so the
 * records pair up at even and odd indexes. The long frame checks the path for text too big for the
 * joined record's stack room.
 */
#include "plugin/log_records.h"

#include <gtest/gtest.h>

#include <string>

#include "common/applog.h"
#include "plugin/event_text.h"

namespace plugin {
namespace {

// Each record must be the text the format call it stands for writes.
TEST(LogRecords, SameTextAsTheFormatCall) {
  types::PluginEventData event;
  event.DeviceId = "ABCD";
  event.InitTime = 1711029909;
  event.SIAEvent.MessageData = "18113001015";
  const std::string frame = "\n62E4003B\"ADM-CID\"0002L0#1234[#1234|E130 01 015]_14:05:09,03-21-2024\r";
  const std::string longFrame(3000, 'f');  // beyond the joined record's stack room

  applog::Capture log;
  WriteJoined(applog::Category::kSlow, {"AlarmMsg:", frame});
  applog::Slow("AlarmMsg:{}", frame);
  WriteJoined(applog::Category::kError, {"AlarmMsg:", longFrame});
  applog::Error("AlarmMsg:{}", longFrame);
  WriteEventRecord(applog::Category::kSlow, "pic or video upCloud ok, msg sendLoop OK, Key:", "k1",
                   event);
  applog::Slow("pic or video upCloud ok, msg sendLoop OK, Key:{}, data:{}", "k1",
               EventSummary(event));
  WriteEventRecord(applog::Category::kError, "Event data filtered, Key:", "", event);
  applog::Error("Event data filtered, Key:{}, data:{}", "", EventSummary(event));

  const std::vector<applog::Capture::Record> records = log.Records();
  ASSERT_EQ(records.size(), 8u);
  // Steps by two: record i is the helper's and record i+1 the format call's.
  for (size_t i = 0; i < records.size(); i += 2) {
    SCOPED_TRACE(records[i + 1].text);
    EXPECT_EQ(records[i].category, records[i + 1].category);
    EXPECT_EQ(records[i].text, records[i + 1].text);
  }
  // The third record must be an error, so the pairing cannot pass with every record in one
  // category.
  EXPECT_EQ(records[2].category, applog::Category::kError);
}

}  // namespace
}  // namespace plugin
