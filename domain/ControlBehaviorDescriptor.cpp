/*
 * Supplies the headings of the command categories and the JSON forms of behaviour descriptors and
 * control assignments. The assignment map is converted through a map keyed by text in both
 * directions.
 */
#include "domain/ControlBehaviorDescriptor.h"

#include "core/JsonCoding.h"

namespace vesk::domain {

std::string_view title(CommandCategory category) {
  switch (category) {
  case CommandCategory::chat:
    return "Chat";
  case CommandCategory::navigation:
    return "Navigation";
  case CommandCategory::panels:
    return "Panels";
  case CommandCategory::workspace:
    return "Workspace";
  case CommandCategory::skills:
    return "Skill actions";
  case CommandCategory::settings:
    return "Settings";
  case CommandCategory::app:
    return "App";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn about an unhandled category.
  return {};
}

VESK_JSON_FIELDS(ControlBehaviorDescriptor, id, title, description, category, availability, symbol,
                 compatibleControlTypes, interactionStyle, liveStatePresentation, keycap,
                 isAvailable)

VESK_JSON_FIELDS(ControlBehaviorAssignment, behaviorID, symbolOverride)

void encodeJson(json::Value &out, const ControlAssignmentMap &value) {
  // Keying by raw value makes the entries follow text order, not the order of ControlID.
  std::map<std::string, ControlBehaviorAssignment> byRawValue;
  for (const auto &[control, assignment] : value)
    byRawValue.emplace(std::string(rawValue(control)), assignment);
  json::write(out, byRawValue);
}

void decodeJson(const json::Value &in, ControlAssignmentMap &value) {
  // The assignments are read first, so a malformed one is reported before
  // an unknown key.
  std::map<std::string, ControlBehaviorAssignment> byRawValue;
  json::read(in, byRawValue);
  ControlAssignmentMap result;
  for (auto &[key, assignment] : byRawValue) {
    // The fail call must not return, since the emplace below dereferences control.
    auto control = controlIDFromRawValue(key);
    if (!control)
      json::fail(json::CodingFailure::dataCorrupted, "Unknown control ID " + key);
    result.emplace(*control, std::move(assignment));
  }
  // Assigned last, so a refused key leaves the caller's map as it was.
  value = std::move(result);
}

} // namespace vesk::domain
