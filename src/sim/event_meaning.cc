/*
 * Looks up event codes in the Contact ID or SIA name tables and turns them into report objects; an
 * empty name from a table means the code is not known.
 */
#include "sim/event_meaning.h"

#include "sim/contact_id_codes.h"
#include "sim/sia_codes.h"

namespace sim {
namespace {

std::string_view NameOf(const EventCode& e) {
  return e.system == CodeSystem::kContactId ? ContactIdEventName(e.code) : SiaCodeName(e.code);
}

std::string OrUnknown(std::string_view name) { return name.empty() ? "unknown" : std::string(name); }

}  // namespace

bool IsKnown(const EventCode& e) {
  if (NameOf(e).empty()) return false;
  // SIA codes carry no qualifier, so only Contact ID also needs a named qualifier.
  return e.system != CodeSystem::kContactId || !ContactIdQualifierName(e.qualifier).empty();
}

nlohmann::ordered_json Describe(const EventCode& e) {
  nlohmann::ordered_json j;
  if (e.system == CodeSystem::kContactId) {
    j["type"] = "contact-id";
    j["qualifier"] = e.qualifier;
    j["qualifier_name"] = OrUnknown(ContactIdQualifierName(e.qualifier));
  } else {
    j["type"] = "sia";
  }
  j["code"] = e.code;
  j["name"] = OrUnknown(NameOf(e));
  if (!e.area.empty()) j["area"] = e.area;
  if (!e.zone.empty()) j["zone"] = e.zone;
  return j;
}

}  // namespace sim
