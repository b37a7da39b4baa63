#pragma once

// Power assertions: while one is held, the system does not go to sleep for
// the reason the assertion names. And display power: putting the displays
// to sleep at once.
//
// Threads: called on the main executor, where `createAndAwait` answers;
// `unavailableReason` from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/Expected.h"

namespace vesk::platform {

using PowerAssertionID = std::uint32_t;

inline constexpr std::string_view preventUserIdleSystemSleep = "PreventUserIdleSystemSleep";
inline constexpr std::uint32_t powerAssertionLevelOn = 255;
// The service's name where people read of it (its line at start, "Keep
// Awake is not available: ...").
inline constexpr std::string_view keepAwakeService = "Keep Awake";

class PowerAssertions {
public:
  virtual ~PowerAssertions() = default;

  // A new assertion of `type` at `level`, named for people who inspect the
  // system; none when the system refuses.
  virtual std::optional<PowerAssertionID> create(std::string_view type, std::uint32_t level,
                                                 std::string_view name) = 0;
  // True when the system released the assertion.
  virtual bool release(PowerAssertionID assertion) = 0;

  // As `create`, for a caller that waits for the system's answer:
  // `answered` runs once, on the main executor, with the assertion once the
  // system holds it, or with why not (refused, an answer of another kind,
  // none within the bound, the desktop gone); an assertion refused so is
  // not held and needs no release. By default at once, as `create`
  // answers.
  using Answered = std::function<void(core::Expected<PowerAssertionID, std::string> answer)>;
  virtual void createAndAwait(std::string_view type, std::uint32_t level, std::string_view name, Answered answered) {
    if (auto assertion = create(type, level, name))
      answered(*assertion);
    else
      answered(core::Unexpected(std::string(refusedSentence)));
  }
  static constexpr const char *refusedSentence = "The system refused to keep the computer awake";

  // Why no assertion can be held now, in the host's words ("the session
  // bus went away"), for `core::notAvailableSentence` with
  // `keepAwakeService`; none when one can. Any thread.
  virtual std::optional<std::string> unavailableReason() const { return std::nullopt; }
};

class DisplayPower {
public:
  virtual ~DisplayPower() = default;

  // Puts the displays to sleep now, as the power button's short press does;
  // true when the system did.
  virtual bool sleepDisplays() = 0;
};

} // namespace vesk::platform
