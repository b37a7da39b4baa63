#pragma once

// The outcome of a Mac control or a pairing request, the resources that
// only one controller at a time may use, and the notice that one is taken.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/EnumNames.h"
#include "core/Error.h"
#include "core/JsonFwd.h"
#include "core/Uuid.h"
#include "domain/ClientAction.h"
#include "domain/MacStateSnapshot.h"

namespace vesk::domain {

// The failure codes of the Mac controls and of pairing, and the error that
// the Mac controls raise.
enum class ControllerActionFailure {
  applicationMissing,
  focusedApplicationUnavailable,
  keyEventUnavailable,
  unsupportedOutput,
  permissionDenied,
  timeout,
  incompatibleVersion,
  unauthorized,
  pairingUnavailable,
  controllerBusy,
  internalFailure,
};
constexpr auto enumNames(ControllerActionFailure) {
  using F = ControllerActionFailure;
  using N = core::EnumName<F>;
  return std::array{N{F::applicationMissing, "applicationMissing"},
                    N{F::focusedApplicationUnavailable, "focusedApplicationUnavailable"},
                    N{F::keyEventUnavailable, "keyEventUnavailable"},
                    N{F::unsupportedOutput, "unsupportedOutput"},
                    N{F::permissionDenied, "permissionDenied"},
                    N{F::timeout, "timeout"},
                    N{F::incompatibleVersion, "incompatibleVersion"},
                    N{F::unauthorized, "unauthorized"},
                    N{F::pairingUnavailable, "pairingUnavailable"},
                    N{F::controllerBusy, "controllerBusy"},
                    N{F::internalFailure, "internalFailure"}};
}

std::string_view describe(ControllerActionFailure failure);

using ControllerActionError = core::Error<ControllerActionFailure>;

struct ControllerActionResult {
  core::Uuid requestID;
  bool success = false;
  // Not tied to `success`: a failed result may carry no code.
  std::optional<ControllerActionFailure> failure;
  std::optional<MacStateSnapshot> resultingState;
  std::optional<std::string> detail;

  friend bool operator==(const ControllerActionResult &, const ControllerActionResult &) = default;
};
VESK_JSON_CODABLE(ControllerActionResult);

enum class ControllerInteractionResource { dictation, joystick };
constexpr auto enumNames(ControllerInteractionResource) {
  using R = ControllerInteractionResource;
  using N = core::EnumName<R>;
  return std::array{N{R::dictation, "dictation"}, N{R::joystick, "joystick"}};
}

struct ControllerBusyNotice {
  ControllerInteractionResource resource{};
  std::string ownerName; // may be empty

  friend bool operator==(const ControllerBusyNotice &, const ControllerBusyNotice &) = default;
};
VESK_JSON_CODABLE(ControllerBusyNotice);

// The client failure code under which a failed Mac control reaches the
// controller.
ClientActionFailure clientActionFailure(ControllerActionFailure failure);

// The answer to a failed Mac control: the "mac" client, no state and no
// preview, the mapped code, and the Mac code's sentence (`describe`) as the
// detail, so that codes that map alike stay apart for the person reading.
ClientActionResult macControlFailureResult(const core::Uuid &requestID,
                                           ControllerActionFailure failure);

} // namespace vesk::domain
