#pragma once

// The board's vocabulary: the kinds of control, the cells a control takes,
// and the fifteen controls themselves. Manifests key their default
// assignments by control id and descriptors list the kinds they fit.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/EnumNames.h"
#include "core/JsonFwd.h"

namespace vesk::domain {

enum class ControlType { acrylicKey, commandKey, wideBar, dial, joystick, touchPanel };

constexpr auto enumNames(ControlType) {
  using N = core::EnumName<ControlType>;
  return std::array{N{ControlType::acrylicKey, "acrylicKey"}, N{ControlType::commandKey, "commandKey"},
                    N{ControlType::wideBar, "wideBar"},       N{ControlType::dial, "dial"},
                    N{ControlType::joystick, "joystick"},     N{ControlType::touchPanel, "touchPanel"}};
}

constexpr std::array<ControlType, 6> allControlTypes = {
    ControlType::acrylicKey, ControlType::commandKey, ControlType::wideBar,
    ControlType::dial,       ControlType::joystick,   ControlType::touchPanel};

struct ControlFootprint {
  std::int64_t columns = 1; // consecutive cells in the control's row
  std::int64_t rows = 1;

  static constexpr ControlFootprint single() { return {1, 1}; }
  static constexpr ControlFootprint wide() { return {2, 1}; }

  friend constexpr bool operator==(const ControlFootprint &, const ControlFootprint &) = default;
};
VESK_JSON_CODABLE(ControlFootprint);

enum class ControlID {
  acrylic0,
  acrylic1,
  acrylic2,
  acrylic3,
  acrylic4,
  acrylic5,
  command0,
  command1,
  command2,
  command3,
  command4,
  wide0,
  dial0,
  joystick0,
  touch0,
};

constexpr auto enumNames(ControlID) {
  using N = core::EnumName<ControlID>;
  return std::array{N{ControlID::acrylic0, "acrylic0"},   N{ControlID::acrylic1, "acrylic1"},
                    N{ControlID::acrylic2, "acrylic2"},   N{ControlID::acrylic3, "acrylic3"},
                    N{ControlID::acrylic4, "acrylic4"},   N{ControlID::acrylic5, "acrylic5"},
                    N{ControlID::command0, "command0"},   N{ControlID::command1, "command1"},
                    N{ControlID::command2, "command2"},   N{ControlID::command3, "command3"},
                    N{ControlID::command4, "command4"},   N{ControlID::wide0, "wide0"},
                    N{ControlID::dial0, "dial0"},         N{ControlID::joystick0, "joystick0"},
                    N{ControlID::touch0, "touch0"}};
}

constexpr std::array<ControlID, 15> allControlIDs = {
    ControlID::acrylic0, ControlID::acrylic1, ControlID::acrylic2, ControlID::acrylic3,
    ControlID::acrylic4, ControlID::acrylic5, ControlID::command0, ControlID::command1,
    ControlID::command2, ControlID::command3, ControlID::command4, ControlID::wide0,
    ControlID::dial0,    ControlID::joystick0, ControlID::touch0};

// The raw value, which is also the control's identity.
std::string_view rawValue(ControlID id);
std::optional<ControlID> controlIDFromRawValue(std::string_view text);

ControlType controlType(ControlID id);
ControlFootprint footprint(ControlID id);
// The position among the controls of its kind; only the keys have one.
std::optional<std::int64_t> index(ControlID id);
// The text that names the control to the user ("Acrylic key 1", "Wide bar").
std::string title(ControlID id);

} // namespace vesk::domain
