#pragma once

// The records by which the controller works a client through the host and
// the host answers: actions and their results, realtime actions (never
// answered), and asset requests with the assets sent back.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Base64.h"
#include "core/EnumNames.h"
#include "core/Error.h"
#include "core/JsonFwd.h"
#include "core/Uuid.h"
#include "domain/AgentTaskPreview.h"
#include "domain/ClientID.h"
#include "domain/ClientStateSnapshot.h"
#include "domain/ClientValue.h"

namespace vesk::domain {

enum class ClientInteractionType {
  activate,
  press,
  release,
  doubleTap,
  dial,
  select,
  joystickMove,
  joystickRelease,
};

constexpr auto enumNames(ClientInteractionType) {
  using T = ClientInteractionType;
  using N = core::EnumName<T>;
  return std::array{N{T::activate, "activate"},         N{T::press, "press"},
                    N{T::release, "release"},           N{T::doubleTap, "doubleTap"},
                    N{T::dial, "dial"},                 N{T::select, "select"},
                    N{T::joystickMove, "joystickMove"}, N{T::joystickRelease, "joystickRelease"}};
}

struct ClientInteraction {
  ClientInteractionType type = ClientInteractionType::activate;
  std::optional<std::int64_t> delta; // dial steps; the sign gives the direction
  std::optional<double> x;           // joystick position, -1 to 1
  std::optional<double> y;
  std::optional<std::string> optionID;

  static ClientInteraction activate() { return {}; }

  // Whether it carries exactly the values its type needs. Decoding does not
  // check this; the host does before acting.
  bool isValid() const;

  friend bool operator==(const ClientInteraction &, const ClientInteraction &) = default;
};
VESK_JSON_CODABLE(ClientInteraction);

struct ClientAction {
  ClientID clientID;
  std::string behaviorID;
  std::optional<std::string> targetID; // a resource id
  // The mappingRevision the controller acted on; unchecked when absent.
  std::optional<std::uint64_t> expectedMappingRevision;
  ClientInteraction interaction;
  std::optional<ClientValue> value;

  // Limits count user-perceived characters: the behaviour id is 1 to 128,
  // the target id at most 4,096 (empty allowed).
  static constexpr std::size_t maximumBehaviorIDLength = 128;
  static constexpr std::size_t maximumTargetIDLength = 4096;
  bool isValid() const;

  friend bool operator==(const ClientAction &, const ClientAction &) = default;
};
VESK_JSON_CODABLE(ClientAction);

struct ClientRealtimeAction {
  ClientID clientID;
  std::string behaviorID;
  std::optional<std::string> targetID;
  std::optional<std::uint64_t> expectedMappingRevision;
  ClientInteraction interaction;

  // The limits of ClientAction::isValid.
  bool isValid() const;

  friend bool operator==(const ClientRealtimeAction &, const ClientRealtimeAction &) = default;
};
VESK_JSON_CODABLE(ClientRealtimeAction);

// The stable failure code of a result, and the error that services raise.
enum class ClientActionFailure {
  unknownClient,
  unsupportedAction,
  unavailable,
  permissionDenied,
  authenticationRequired,
  incompatibleVersion,
  invalidRequest,
  targetNotFound,
  messagePreviewUnavailable,
  timeout,
  verificationFailed,
  controllerBusy,
  internalFailure,
};

constexpr auto enumNames(ClientActionFailure) {
  using F = ClientActionFailure;
  using N = core::EnumName<F>;
  return std::array{N{F::unknownClient, "unknownClient"},
                    N{F::unsupportedAction, "unsupportedAction"},
                    N{F::unavailable, "unavailable"},
                    N{F::permissionDenied, "permissionDenied"},
                    N{F::authenticationRequired, "authenticationRequired"},
                    N{F::incompatibleVersion, "incompatibleVersion"},
                    N{F::invalidRequest, "invalidRequest"},
                    N{F::targetNotFound, "targetNotFound"},
                    N{F::messagePreviewUnavailable, "messagePreviewUnavailable"},
                    N{F::timeout, "timeout"},
                    N{F::verificationFailed, "verificationFailed"},
                    N{F::controllerBusy, "controllerBusy"},
                    N{F::internalFailure, "internalFailure"}};
}

std::string_view describe(ClientActionFailure failure);

using ClientActionError = core::Error<ClientActionFailure>;

struct ClientActionResult {
  core::Uuid requestID; // the message id of the envelope that carried the action
  ClientID clientID;
  bool success = false;
  std::optional<std::string> detail;
  // Not tied to success when read; the host sets it exactly on failures.
  std::optional<ClientActionFailure> failure;
  std::optional<ClientStateSnapshot> resultingState;
  std::optional<AgentTaskPreview> taskPreview;

  friend bool operator==(const ClientActionResult &, const ClientActionResult &) = default;
};
VESK_JSON_CODABLE(ClientActionResult);

struct ClientAssetRequest {
  ClientID clientID;
  std::string token; // for example a resource's iconToken

  friend bool operator==(const ClientAssetRequest &, const ClientAssetRequest &) = default;
};
VESK_JSON_CODABLE(ClientAssetRequest);

struct ClientAsset {
  ClientID clientID;
  std::string token;
  std::string mediaType; // application icons are "image/png"
  core::Data data;

  friend bool operator==(const ClientAsset &, const ClientAsset &) = default;
};
VESK_JSON_CODABLE(ClientAsset);

} // namespace vesk::domain
