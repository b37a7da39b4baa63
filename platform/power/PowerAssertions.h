#pragma once

// Power assertions: while one is held, the system does not go to sleep for
// the reason the assertion names. And display power: putting the displays
// to sleep at once.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::platform {

using PowerAssertionID = std::uint32_t;

inline constexpr std::string_view preventUserIdleSystemSleep = "PreventUserIdleSystemSleep";
inline constexpr std::uint32_t powerAssertionLevelOn = 255;

class PowerAssertions {
public:
  virtual ~PowerAssertions() = default;

  // A new assertion of `type` at `level`, named for people who inspect the
  // system; none when the system refuses.
  virtual std::optional<PowerAssertionID> create(std::string_view type, std::uint32_t level,
                                                 std::string_view name) = 0;
  // True when the system released the assertion.
  virtual bool release(PowerAssertionID assertion) = 0;
};

class DisplayPower {
public:
  virtual ~DisplayPower() = default;

  // Puts the displays to sleep now, as the power button's short press does;
  // true when the system did.
  virtual bool sleepDisplays() = 0;
};

} // namespace vesk::platform
