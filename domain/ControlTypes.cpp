/*
 * Answers questions about a control from its id alone: its name, kind, size, position and title.
 * controlType is the base that index builds on, and title uses both. No state is kept.
 */
#include "domain/ControlTypes.h"

#include "core/JsonCoding.h"

namespace vesk::domain {

VESK_JSON_FIELDS(ControlFootprint, columns, rows)

std::string_view rawValue(ControlID id) { return core::enumName(id); }

std::optional<ControlID> controlIDFromRawValue(std::string_view text) {
  return core::enumFromName<ControlID>(text);
}

ControlType controlType(ControlID id) {
  switch (id) {
  case ControlID::acrylic0:
  case ControlID::acrylic1:
  case ControlID::acrylic2:
  case ControlID::acrylic3:
  case ControlID::acrylic4:
  case ControlID::acrylic5:
    return ControlType::acrylicKey;
  case ControlID::command0:
  case ControlID::command1:
  case ControlID::command2:
  case ControlID::command3:
  case ControlID::command4:
    return ControlType::commandKey;
  case ControlID::wide0:
    return ControlType::wideBar;
  case ControlID::dial0:
    return ControlType::dial;
  case ControlID::joystick0:
    return ControlType::joystick;
  case ControlID::touch0:
    return ControlType::touchPanel;
  }
  // Reached only by a value outside the enumerators, which then counts as an acrylic key.
  return ControlType::acrylicKey;
}

ControlFootprint footprint(ControlID id) {
  return id == ControlID::wide0 ? ControlFootprint::wide() : ControlFootprint::single();
}

// Subtracts the first enumerator of the kind, so each group of keys must stay contiguous and in
// order in ControlID. For command2 that is 8 - 6 = 2.
std::optional<std::int64_t> index(ControlID id) {
  auto position = static_cast<std::int64_t>(id);
  switch (controlType(id)) {
  case ControlType::acrylicKey:
    return position - static_cast<std::int64_t>(ControlID::acrylic0);
  case ControlType::commandKey:
    return position - static_cast<std::int64_t>(ControlID::command0);
  default:
    return std::nullopt;
  }
}

std::string title(ControlID id) {
  auto position = index(id);
  switch (controlType(id)) {
  case ControlType::acrylicKey:
    // index has a value for exactly the two key kinds, so only these cases may dereference it.
    // Titles count from one: command2 has index 2 and reads "Command key 3".
    return "Acrylic key " + std::to_string(*position + 1);
  case ControlType::commandKey:
    return "Command key " + std::to_string(*position + 1);
  case ControlType::wideBar:
    return "Wide bar";
  case ControlType::dial:
    return "Dial";
  case ControlType::joystick:
    return "Joystick";
  case ControlType::touchPanel:
    return "Touch panel";
  }
  return {};
}

} // namespace vesk::domain
