/*
 * Checks how message data splits into key, area and zone, how the event code table loads from a
 * JSON object and answers lookups, and how it behaves across whole-table replacements and
 * concurrent reads. Each case installs an applog::Capture so that only the log records of the call
 * under test are checked. Replacement cases first load kTable, which has two rows, and then assert
 * how many rows remain, so a refused text must leave both old rows in place. The last test runs a
 * writer thread against lookups to show that a reader never sees a row mixed from two tables.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/applog.h"
#include "plugin/event_code_handler.h"
#include "plugin/message_data.h"

namespace {

// An eleven-character input such as "18113001005" drops its first two characters to become
// "113001005". That text splits into a four-character key "1130", a two-character area "01" and a
// three-character zone "005". Any other length is refused.
TEST(MessageData, SplitsNineOrElevenCharacters) {
  struct Case {
    const char* name;
    const char* in;
    bool ok;
    const char* key;
    const char* area;
    const char* zone;
  };
  const Case cases[] = {
      {"eleven drops the two-character prefix", "18113001005", true, "1130", "01", "005"},
      {"nine used as is", "113001005", true, "1130", "01", "005"},
      {"ten refused", "1113001005", false, "", "", ""},
      {"eight refused", "11300100", false, "", "", ""},
      {"twelve refused", "181130010050", false, "", "", ""},
      {"empty refused", "", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    applog::Capture log;
    plugin::MessageDataParts parts;
    ASSERT_EQ(plugin::ParseMessageData(c.in, &parts), c.ok);
    if (c.ok) {
      EXPECT_EQ(parts.key, c.key);
      EXPECT_EQ(parts.area, c.area);
      EXPECT_EQ(parts.zone, c.zone);
      // A successful split writes no log records at all.
      EXPECT_TRUE(log.Records().empty());
    } else {
      // A refusal logs an error whose text ends with the whole input, including the empty one.
      EXPECT_TRUE(log.Contains(applog::Category::kError, std::string("invaild message data:") + c.in));
    }
  }
}

// Row "1401" has no originalCode and enable 0, so a row may leave fields out and still load.
constexpr const char* kTable =
    R"({"1130":{"eventName":"Burglary","originalCode":"x","eventType":0,"cidCode":"E130","dscCode":"BA","enable":1},)"
    R"("1401":{"eventName":"Disarm","eventType":2,"cidCode":"E401","dscCode":"OP","enable":0}})";

TEST(EventCodeHandler, LooksUpRowsAndCodes) {
  plugin::EventCodeHandler table;
  ASSERT_TRUE(table.SetEventCodeInfo(kTable));
  types::EventCodeData row;
  ASSERT_EQ(table.GetEventCodeDetail("1401", &row), plugin::CodeLookup::kFound);
  EXPECT_EQ(row.EventName, "Disarm");
  EXPECT_EQ(row.EventType, 2);
  EXPECT_EQ(row.Enable, 0);
  std::string code;
  EXPECT_EQ(table.GetEventForCIDCode("1130", &code), plugin::CodeLookup::kFound);
  EXPECT_EQ(code, "E130");
  EXPECT_EQ(table.GetEventForDCSCode("1130", &code), plugin::CodeLookup::kFound);
  EXPECT_EQ(code, "BA");

  // A missing key: "not in map", code emptied, row untouched.
  EXPECT_EQ(table.GetEventForCIDCode("9999", &code), plugin::CodeLookup::kNotInMap);
  EXPECT_EQ(code, "");
  EXPECT_EQ(plugin::ToText(plugin::CodeLookup::kNotInMap), "not in map");
  EXPECT_EQ(table.GetEventCodeDetail("9999", &row), plugin::CodeLookup::kNotInMap);
  // The failed lookup leaves the row from the earlier "1401" lookup, so its EventName is still
  // "Disarm".
  EXPECT_EQ(row.EventName, "Disarm");
}

TEST(EventCodeHandler, ReplacementIsWholeAndFailuresKeepTheOldTable) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    size_t rowsAfter;
  };
  const Case cases[] = {
      {"a new table drops rows it does not name", R"({"1130":{"cidCode":"E999"}})", true, 1},
      {"an empty object empties", "{}", true, 0},
      {"null empties as an empty object does", "null", true, 0},
      {"an array is refused", "[1,2]", false, 2},
      {"not JSON is refused", "1130=E130", false, 2},
      {"a row of the wrong type is refused", R"({"1130":{"eventType":"0"}})", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plugin::EventCodeHandler table;
    ASSERT_TRUE(table.SetEventCodeInfo(kTable));
    // The capture starts after the first load, so only records of the replacement are checked.
    applog::Capture log;
    EXPECT_EQ(table.SetEventCodeInfo(c.text), c.ok);
    EXPECT_EQ(table.Size(), c.rowsAfter);
    if (!c.ok) {
      EXPECT_TRUE(log.Contains(applog::Category::kError, "Unmarshal err:"));
      EXPECT_TRUE(log.Contains(std::string(", in:") + c.text));
    }
  }
  plugin::EventCodeHandler table;
  ASSERT_TRUE(table.SetEventCodeInfo(R"({"1130":{"cidCode":"E999"}})"));
  std::string code;
  EXPECT_EQ(table.GetEventForCIDCode("1130", &code), plugin::CodeLookup::kFound);
  EXPECT_EQ(code, "E999");
  EXPECT_EQ(table.GetEventForCIDCode("1401", &code), plugin::CodeLookup::kNotInMap);
  // Init empties the table just as loading "{}" does.
  table.Init();
  EXPECT_EQ(table.Size(), 0u);
}

// A reader racing whole-table replacements sees one table or the other,
// never a row of one with the code of the other.
TEST(EventCodeHandler, LookupsSeeOneWholeTable) {
  plugin::EventCodeHandler table;
  ASSERT_TRUE(table.SetEventCodeInfo(R"({"1130":{"cidCode":"A","dscCode":"A"}})"));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      (void)table.SetEventCodeInfo(i % 2 ? R"({"1130":{"cidCode":"B","dscCode":"B"}})"
                                         : R"({"1130":{"cidCode":"A","dscCode":"A"}})");
    }
    done = true;
  });
  while (!done) {
    types::EventCodeData row;
    ASSERT_EQ(table.GetEventCodeDetail("1130", &row), plugin::CodeLookup::kFound);
    // Every table the writer installs gives both codes the same letter, so unequal codes would
    // mean a row mixed from two tables.
    ASSERT_EQ(row.CIDCode, row.DSCCode);
  }
  writer.join();
  // The accessor hands back the same object on each call.
  EXPECT_EQ(&plugin::GetEventCodeHandlerInstance(), &plugin::GetEventCodeHandlerInstance());
}

}  // namespace
