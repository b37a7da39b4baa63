#pragma once

// Power assertions: while one is held, the system does not go to sleep for
// the reason the assertion names. And display power: putting the displays
// to sleep at once.
//
// Threads: called on the main executor, where a request's later answer
// comes; `unavailableReason` from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

  // The system's answer to a request for an assertion: the assertion, or
  // why none is held.
  using Answer = core::Expected<PowerAssertionID, std::string>;
  using Answered = std::function<void(Answer answer)>;
  static constexpr const char *refusedSentence = "The system refused to keep the computer awake";

  // A new assertion of `type` at `level`, named for people who inspect the
  // system, answered as a desktop request is (DesktopAnswer.h): at once,
  // with the assertion (held, or on its way to the service that holds it),
  // or with why none can be, after which nothing more is said. A caller
  // that waits for the service passes `answered`: after an assertion it
  // hears once more, on the main executor, with the assertion once the
  // service holds it, or with why not (refused, an answer of another kind,
  // none within the bound, the desktop gone); an assertion refused so is
  // not held and needs no release. Where nothing is left to wait for, that
  // is at once, before the request returns. A caller that does not wait
  // passes none, and a refusal the service gives later goes to the
  // desktop's later failures, with the assertion.
  virtual Answer create(std::string_view type, std::uint32_t level, std::string_view name,
                        Answered answered = {}) = 0;
  // True when the system released the assertion.
  virtual bool release(PowerAssertionID assertion) = 0;

  // Why no assertion can be held now, in the host's words ("the session
  // bus went away"), for `core::notAvailableSentence` with
  // `keepAwakeService`; none when one can. Any thread.
  virtual std::optional<std::string> unavailableReason() const { return std::nullopt; }
};

// A request's one outcome for a caller that waits: its refusal at once, or
// what the service says later.
inline void awaitPowerAssertion(PowerAssertions &power, std::string_view type, std::uint32_t level,
                                std::string_view name, PowerAssertions::Answered answered) {
  auto waiting = std::make_shared<PowerAssertions::Answered>(std::move(answered));
  auto sent = power.create(type, level, name, [waiting](PowerAssertions::Answer answer) { (*waiting)(std::move(answer)); });
  if (!sent)
    (*waiting)(std::move(sent));
}

class DisplayPower {
public:
  virtual ~DisplayPower() = default;

  // Puts the displays to sleep now, as the power button's short press does;
  // true when the system did.
  virtual bool sleepDisplays() = 0;
};

} // namespace vesk::platform
