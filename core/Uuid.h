#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::core {

// A UUID, written in its canonical upper-case form and read in either case.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A random (version 4) UUID from the system's secure random source.
  static Uuid random();
  static std::optional<Uuid> parse(std::string_view text);
  std::string string() const;

  friend auto operator<=>(const Uuid &, const Uuid &) = default;
};

} // namespace vesk::core
