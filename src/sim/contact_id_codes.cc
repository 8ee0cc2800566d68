/*
 * Turns the three-character event codes and one-character qualifiers of Contact ID reports into
 * readable names. Event codes are looked up by binary search in a constant table that is sorted by
 * code. A compile-time check proves that order and rejects any duplicated code. Text that is not a
 * known code or qualifier gives an empty view, so callers can test for an unknown value with
 * empty().
 */
#include "sim/contact_id_codes.h"

#include <algorithm>

namespace sim {
namespace {

// One table row, pairing a numeric event code with its readable name.
struct CodeName {
  // The code's numeric value. The table holds values 100 to 654, so the leading digit is never
  // zero there.
  int code;
  // Points at a string literal with static storage, so the views returned by the lookups remain
  // valid for the whole program.
  std::string_view name;
};

// Sorted by code (checked below); lookups are binary searches. Codes a maker
// assigns for itself (the 700s and above) have no common name and are left out.
constexpr CodeName kCodes[] = {
    // Medical alarms
    {100, "Medical"},
    {101, "Personal emergency"},
    {102, "Fail to report in"},
    // Fire alarms
    {110, "Fire"},
    {111, "Smoke"},
    {112, "Combustion"},
    {113, "Water flow"},
    {114, "Heat"},
    {115, "Pull station"},
    {116, "Duct"},
    {117, "Flame"},
    {118, "Near alarm"},
    // Panic alarms
    {120, "Panic"},
    {121, "Duress"},
    {122, "Silent panic"},
    {123, "Audible panic"},
    {124, "Duress, access granted"},
    {125, "Duress, egress granted"},
    {126, "Hold-up suspicion print"},
    {129, "Panic verifier"},
    // Burglar alarms
    {130, "Burglary"},
    {131, "Perimeter"},
    {132, "Interior"},
    {133, "24 hour (safe)"},
    {134, "Entry/exit"},
    {135, "Day/night"},
    {136, "Outdoor"},
    {137, "Tamper"},
    {138, "Near alarm"},
    {139, "Intrusion verifier"},
    // General alarms
    {140, "General alarm"},
    {141, "Polling loop open"},
    {142, "Polling loop short"},
    {143, "Expansion module failure"},
    {144, "Sensor tamper"},
    {145, "Expansion module tamper"},
    {146, "Silent burglary"},
    {147, "Sensor supervision failure"},
    // 24 hour non-burglary
    {150, "24 hour non-burglary"},
    {151, "Gas detected"},
    {152, "Refrigeration"},
    {153, "Loss of heat"},
    {154, "Water leakage"},
    {155, "Foil break"},
    {156, "Day trouble"},
    {157, "Low bottled gas level"},
    {158, "High temperature"},
    {159, "Low temperature"},
    {161, "Loss of air flow"},
    {162, "Carbon monoxide detected"},
    {163, "Tank level"},
    // Fire supervisory
    {200, "Fire supervisory"},
    {201, "Low water pressure"},
    {202, "Low CO2"},
    {203, "Gate valve sensor"},
    {204, "Low water level"},
    {205, "Pump activated"},
    {206, "Pump failure"},
    // System troubles
    {300, "System trouble"},
    {301, "AC loss"},
    {302, "Low system battery"},
    {303, "RAM checksum bad"},
    {304, "ROM checksum bad"},
    {305, "System reset"},
    {306, "Panel programming changed"},
    {307, "Self-test failure"},
    {308, "System shutdown"},
    {309, "Battery test failure"},
    {310, "Ground fault"},
    {311, "Battery missing/dead"},
    {312, "Power supply overcurrent"},
    {313, "Engineer reset"},
    // Sounder and relay troubles
    {320, "Sounder/relay"},
    {321, "Bell 1"},
    {322, "Bell 2"},
    {323, "Alarm relay"},
    {324, "Trouble relay"},
    {325, "Reversing relay"},
    {326, "Notification appliance circuit 3"},
    {327, "Notification appliance circuit 4"},
    // System peripheral troubles
    {330, "System peripheral trouble"},
    {331, "Polling loop open"},
    {332, "Polling loop short"},
    {333, "Expansion module failure"},
    {334, "Repeater failure"},
    {335, "Local printer out of paper"},
    {336, "Local printer failure"},
    {337, "Expansion module DC loss"},
    {338, "Expansion module low battery"},
    {339, "Expansion module reset"},
    {341, "Expansion module tamper"},
    {342, "Expansion module AC loss"},
    {343, "Expansion module self-test failure"},
    {344, "RF receiver jam detected"},
    // Communication troubles
    {350, "Communication trouble"},
    {351, "Telco 1 fault"},
    {352, "Telco 2 fault"},
    {353, "Long range radio transmitter fault"},
    {354, "Failure to communicate event"},
    {355, "Loss of radio supervision"},
    {356, "Loss of central polling"},
    {357, "Long range radio VSWR problem"},
    // Protection loop troubles
    {370, "Protection loop"},
    {371, "Protection loop open"},
    {372, "Protection loop short"},
    {373, "Fire trouble"},
    {374, "Exit error alarm (zone)"},
    {375, "Panic zone trouble"},
    {376, "Hold-up zone trouble"},
    {377, "Swinger trouble"},
    {378, "Cross-zone trouble"},
    // Sensor troubles
    {380, "Sensor trouble"},
    {381, "Loss of supervision, RF"},
    {382, "Loss of supervision, RPM"},
    {383, "Sensor tamper"},
    {384, "RF low battery"},
    {385, "Smoke detector high sensitivity"},
    {386, "Smoke detector low sensitivity"},
    {387, "Intrusion detector high sensitivity"},
    {388, "Intrusion detector low sensitivity"},
    {389, "Sensor self-test failure"},
    {391, "Sensor watch trouble"},
    {392, "Drift compensation error"},
    {393, "Maintenance alert"},
    // Openings and closings
    {400, "Open/close"},
    {401, "Open/close by user"},
    {402, "Group open/close"},
    {403, "Automatic open/close"},
    {404, "Late to open/close"},
    {405, "Deferred open/close"},
    {406, "Cancel"},
    {407, "Remote arm/disarm"},
    {408, "Quick arm"},
    {409, "Keyswitch open/close"},
    // Remote access
    {411, "Callback request made"},
    {412, "Successful download/access"},
    {413, "Unsuccessful access"},
    {414, "System shutdown command received"},
    {415, "Dialer shutdown command received"},
    {416, "Successful upload"},
    // Access control
    {421, "Access denied"},
    {422, "Access report by user"},
    {423, "Forced access"},
    {424, "Egress denied"},
    {425, "Egress granted"},
    {426, "Access door propped open"},
    {427, "Access point door status monitor trouble"},
    {428, "Access point request to exit trouble"},
    {429, "Access program mode entry"},
    {430, "Access program mode exit"},
    {431, "Access threat level change"},
    {432, "Access relay/trigger failure"},
    {433, "Access request to exit shunt"},
    {434, "Access door status monitor shunt"},
    // Arming stay
    {441, "Armed stay"},
    {442, "Keyswitch armed stay"},
    // Exceptions
    {450, "Exception open/close"},
    {451, "Early open/close"},
    {452, "Late open/close"},
    {453, "Failed to open"},
    {454, "Failed to close"},
    {455, "Auto-arm failed"},
    {456, "Partial arm"},
    {457, "Exit error (user)"},
    {458, "User on premises"},
    {459, "Recent close"},
    {461, "Wrong code entry"},
    {462, "Legal code entry"},
    {463, "Re-arm after alarm"},
    {464, "Auto-arm time extended"},
    {465, "Panic alarm reset"},
    {466, "Service on/off premises"},
    // Disables
    {501, "Access reader disable"},
    {520, "Sounder/relay disable"},
    {521, "Bell 1 disable"},
    {522, "Bell 2 disable"},
    {523, "Alarm relay disable"},
    {524, "Trouble relay disable"},
    {525, "Reversing relay disable"},
    {526, "Notification appliance circuit 3 disable"},
    {527, "Notification appliance circuit 4 disable"},
    {531, "Module added"},
    {532, "Module removed"},
    {551, "Dialer disabled"},
    {552, "Radio transmitter disabled"},
    {553, "Remote upload/download disabled"},
    // Bypasses
    {570, "Zone/sensor bypass"},
    {571, "Fire bypass"},
    {572, "24 hour zone bypass"},
    {573, "Burglar bypass"},
    {574, "Group bypass"},
    {575, "Swinger bypass"},
    {576, "Access zone shunt"},
    {577, "Access point bypass"},
    // Tests
    {601, "Manual trigger test report"},
    {602, "Periodic test report"},
    {603, "Periodic RF transmission"},
    {604, "Fire test"},
    {605, "Status report to follow"},
    {606, "Listen-in to follow"},
    {607, "Walk test mode"},
    {608, "Periodic test, system trouble present"},
    {609, "Video transmitter active"},
    {611, "Point tested OK"},
    {612, "Point not tested"},
    {613, "Intrusion zone walk tested"},
    {614, "Fire zone walk tested"},
    {615, "Panic zone walk tested"},
    {616, "Service request"},
    // Event log, time and programming
    {621, "Event log reset"},
    {622, "Event log 50% full"},
    {623, "Event log 90% full"},
    {624, "Event log overflow"},
    {625, "Time/date reset"},
    {626, "Time/date inaccurate"},
    {627, "Program mode entry"},
    {628, "Program mode exit"},
    {629, "32 hour event log marker"},
    {630, "Schedule change"},
    {631, "Exception schedule change"},
    {632, "Access schedule change"},
    // Miscellaneous
    {641, "Senior watch trouble"},
    {642, "Latch-key supervision"},
    {654, "System inactivity"},
};

// Compares each neighbouring pair, and the `>=` test means a repeated code fails just as an
// out-of-order one does.
constexpr bool SortedAndUnique() {
  for (size_t i = 1; i < std::size(kCodes); ++i) {
    if (kCodes[i - 1].code >= kCodes[i].code) return false;
  }
  return true;
}
// std::lower_bound below needs ascending codes; with this assertion, a misplaced or repeated entry
// stops the build instead of quietly giving wrong lookups.
static_assert(SortedAndUnique(), "kCodes must be sorted by code, each code once");

}  // namespace

std::string_view ContactIdEventName(std::string_view code) {
  // Exactly three characters are required, so "1301" and "13" are refused before any digits are
  // read.
  if (code.size() != 3) return {};
  int value = 0;
  for (char c : code) {
    // Signs, spaces and letters are all refused.
    if (c < '0' || c > '9') return {};
    // For example, "131" builds the value 1, then 13, then 131, and that row is named "Perimeter".
    // "037" builds 37, which has no row, so the result is empty.
    value = value * 10 + (c - '0');
  }
  const auto* end = std::end(kCodes);
  // Finds the first row whose code is not below `value`. For 160, which has no row, it lands on
  // 161, the codes differ, and the result is empty.
  const auto* it = std::lower_bound(std::begin(kCodes), end, value,
                                    [](const CodeName& e, int v) { return e.code < v; });
  // The end check covers values above 654, where lower_bound returns the end of the table.
  return it != end && it->code == value ? it->name : std::string_view();
}

std::string_view ContactIdQualifierName(std::string_view qualifier) {
  // The digit form and the letter form give the same name. Only upper-case letters match ("e"
  // gives an empty view).
  if (qualifier == "1" || qualifier == "E") return "new event";
  if (qualifier == "3" || qualifier == "R") return "restore";
  if (qualifier == "6" || qualifier == "P") return "status";
  // Anything else, including an empty or longer text, gives an empty view.
  return {};
}

}  // namespace sim
