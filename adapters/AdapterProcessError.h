#pragma once

// Why an adapter operation failed. Every kind has one fixed text; a launch
// failure adds the system's text, an error response is the adapter's own
// message, and `failed` (a write or coding failure) carries its own text.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/AdapterRPCMessage.h"
#include "core/EnumNames.h"
#include "core/Error.h"

namespace vesk::adapters {

enum class AdapterProcessFailure {
  launchFailed,
  remote, // the adapter answered with an error; it runs on
  notApproved,
  alreadyRunning,
  notRunning,
  timeout,
  malformedMessage,
  messageTooLarge, // also a message the host refuses to send
  terminated,
  cancelled, // the caller stopped waiting
  failed,    // a write or a coding failure, whose text is the detail
};

constexpr auto enumNames(AdapterProcessFailure) {
  using F = AdapterProcessFailure;
  using N = core::EnumName<F>;
  return std::array{N{F::launchFailed, "launchFailed"},       N{F::remote, "remote"},
                    N{F::notApproved, "notApproved"},         N{F::alreadyRunning, "alreadyRunning"},
                    N{F::notRunning, "notRunning"},           N{F::timeout, "timeout"},
                    N{F::malformedMessage, "malformedMessage"}, N{F::messageTooLarge, "messageTooLarge"},
                    N{F::terminated, "terminated"},           N{F::cancelled, "cancelled"},
                    N{F::failed, "failed"}};
}

std::string_view describe(AdapterProcessFailure failure);

struct AdapterProcessError : core::Error<AdapterProcessFailure> {
  AdapterProcessError() = default;
  AdapterProcessError(AdapterProcessFailure failure, std::string detail = {})
      : core::Error<AdapterProcessFailure>(failure, std::move(detail)) {}
  static AdapterProcessError fromRemote(AdapterRPCError error) {
    AdapterProcessError made(AdapterProcessFailure::remote, error.message);
    made.remote = std::move(error);
    return made;
  }

  std::optional<AdapterRPCError> remote; // for `remote`
  // For a time-out or a protocol fault: the method, and the key the fault
  // was found at ("adapter.state.behaviorStates.stamp.options"), as the
  // journal may hold it; empty where unknown.
  std::string where;

  // The text for people: "The adapter could not launch: " and the system's
  // text, the adapter's message, a write's own text, or the kind's sentence
  // (for a time-out or a protocol fault followed by ": " and the method and
  // what was wrong, when known).
  std::string description() const;

  friend bool operator==(const AdapterProcessError &, const AdapterProcessError &) = default;
};

template <class T>
using AdapterProcessResult = core::Expected<T, AdapterProcessError>;

} // namespace vesk::adapters
