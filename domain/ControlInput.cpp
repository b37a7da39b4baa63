/*
 * Computes one hash from a gesture's variant index and its payload, so that inputs which compare
 * equal hash equally.
 */
#include "domain/ControlInput.h"

#include <type_traits>

namespace vesk::domain {

namespace {

void combine(std::size_t &seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Adding 0.0 turns -0 into +0, so equal coordinates hash alike.
std::size_t hashCoordinate(double value) { return std::hash<double>()(value + 0.0); }

} // namespace

std::size_t ControlInput::hashValue() const {
  std::size_t seed = 0;
  // The index goes in first, so Turn 1 and Swipe 1 start from different seeds, and a case without
  // a payload still contributes something.
  combine(seed, gesture.index());
  std::visit(
      [&seed](const auto &value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Turn> || std::is_same_v<T, Swipe>) {
          combine(seed, std::hash<std::int64_t>()(value._0));
        } else if constexpr (std::is_same_v<T, Joystick>) {
          // Hashes the direction's text name, not its enumerator number.
          combine(seed, std::hash<std::string_view>()(core::enumName(value._0)));
        } else if constexpr (std::is_same_v<T, JoystickMove>) {
          combine(seed, hashCoordinate(value.x));
          combine(seed, hashCoordinate(value.y));
        }
      },
      gesture);
  return seed;
}

} // namespace vesk::domain
