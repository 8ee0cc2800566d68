// The code tables and what a report line says about an event code.
#include <gtest/gtest.h>

#include "sim/contact_id_codes.h"
#include "sim/event_meaning.h"
#include "sim/sia_codes.h"

namespace sim {
namespace {

// Codes from each hundred group are named. Gaps such as 160, codes like 999 and 000, and strings
// that are not exactly three digits give an empty name.
TEST(ContactIdCodes, NamesCodesOfEveryGroupAndNoOthers) {
  struct Case {
    const char* code;
    const char* name;  // "" = not in the table
  };
  const Case cases[] = {
      {"100", "Medical"},
      {"110", "Fire"},
      {"121", "Duress"},
      {"130", "Burglary"},
      {"137", "Tamper"},
      {"162", "Carbon monoxide detected"},
      {"200", "Fire supervisory"},
      {"301", "AC loss"},
      {"302", "Low system battery"},
      {"354", "Failure to communicate event"},
      {"384", "RF low battery"},
      {"401", "Open/close by user"},
      {"441", "Armed stay"},
      {"570", "Zone/sensor bypass"},
      {"602", "Periodic test report"},
      {"627", "Program mode entry"},
      {"654", "System inactivity"},
      // Gaps, codes of the makers' own ranges, and what is not a code at all.
      {"160", ""},
      {"999", ""},
      {"750", ""},
      {"000", ""},
      {"13", ""},
      {"1300", ""},
      {"13A", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ContactIdEventName(c.code), c.name);
  }
}

// A digit and a capital letter name the same qualifier (1/E, 3/R, 6/P). A lower-case letter, 2, an
// empty string or two characters name nothing.
TEST(ContactIdCodes, QualifiersInDigitAndLetterForm) {
  struct Case {
    const char* qualifier;
    const char* name;
  };
  const Case cases[] = {
      {"1", "new event"}, {"E", "new event"}, {"3", "restore"}, {"R", "restore"},
      {"6", "status"},    {"P", "status"},    {"2", ""},        {"e", ""},
      {"", ""},           {"13", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qualifier);
    EXPECT_EQ(ContactIdQualifierName(c.qualifier), c.name);
  }
}

// Only two capital letters found in the table are named. Lower case, one letter or three give "".
TEST(SiaCodes, NamesTheCommonCodesAndNoOthers) {
  struct Case {
    const char* code;
    const char* name;
  };
  const Case cases[] = {
      {"AA", "Alarm, panel substitution"},
      {"BA", "Burglary alarm"},
      {"BR", "Burglary restoral"},
      {"AT", "AC trouble"},
      {"FA", "Fire alarm"},
      {"OP", "Opening report"},
      {"CL", "Closing report"},
      {"RP", "Automatic test"},
      {"YT", "System battery trouble"},
      {"ZU", "Freeze unbypass"},
      {"QQ", ""},
      {"ba", ""},
      {"B", ""},
      {"BAX", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(SiaCodeName(c.code), c.name);
  }
}

// For Contact ID, IsKnown needs both the qualifier and the code known. Describe writes keys in a
// fixed order and "unknown" for a missing name, leaves out an empty area or zone, and gives SIA no
// qualifier keys.
TEST(EventMeaning, DescribesKnownAndUnknownCodes) {
  struct Case {
    const char* name;
    EventCode event;
    bool known;
    const char* json;
  };
  const Case cases[] = {
      {"Contact ID new event", {CodeSystem::kContactId, "1", "130", "01", "015"}, true,
       R"({"type":"contact-id","qualifier":"1","qualifier_name":"new event","code":"130","name":"Burglary","area":"01","zone":"015"})"},
      {"DC-09 restore letter", {CodeSystem::kContactId, "R", "301", "00", "000"}, true,
       R"({"type":"contact-id","qualifier":"R","qualifier_name":"restore","code":"301","name":"AC loss","area":"00","zone":"000"})"},
      {"unknown event code", {CodeSystem::kContactId, "1", "999", "01", "001"}, false,
       R"({"type":"contact-id","qualifier":"1","qualifier_name":"new event","code":"999","name":"unknown","area":"01","zone":"001"})"},
      {"unknown qualifier", {CodeSystem::kContactId, "9", "130", "", ""}, false,
       R"({"type":"contact-id","qualifier":"9","qualifier_name":"unknown","code":"130","name":"Burglary"})"},
      {"SIA with area", {CodeSystem::kSia, "", "BA", "0001", "015"}, true,
       R"({"type":"sia","code":"BA","name":"Burglary alarm","area":"0001","zone":"015"})"},
      {"SIA unknown", {CodeSystem::kSia, "", "QQ", "", "1"}, false,
       R"({"type":"sia","code":"QQ","name":"unknown","zone":"1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsKnown(c.event), c.known);
    // dump() is compared as text, so key order matters as much as the values.
    EXPECT_EQ(Describe(c.event).dump(), c.json);
  }
}

}  // namespace
}  // namespace sim
