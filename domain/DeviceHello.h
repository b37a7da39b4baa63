#pragma once

// The handshake that opens every connection: each side's hello, a new
// controller's pairing request, and the host's answer to it.

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>

#include "core/Base64.h"
#include "core/EnumNames.h"
#include "core/JsonFwd.h"
#include "domain/ControllerActionResult.h"
#include "domain/ControllerSoftwareVersion.h"

namespace vesk::domain {

// The features a host offers; the host lists every one in its hello.
enum class HelperCapability {
  applicationCatalog,
  launchApplication,
  focusApplication,
  systemVolume,
  systemMute,
  appIcons,
  peerToPeer,
  codexAppServer,
  codexThreads,
  codexThreadOpen,
  claudeDesktop,
  claudeSessions,
  claudeSessionOpen,
  localTranscription,
  codexRealtimeVoice,
  codexFastMode,
  keepAwake,
};
constexpr auto enumNames(HelperCapability) {
  using C = HelperCapability;
  using N = core::EnumName<C>;
  return std::array{N{C::applicationCatalog, "applicationCatalog"},
                    N{C::launchApplication, "launchApplication"},
                    N{C::focusApplication, "focusApplication"},
                    N{C::systemVolume, "systemVolume"},
                    N{C::systemMute, "systemMute"},
                    N{C::appIcons, "appIcons"},
                    N{C::peerToPeer, "peerToPeer"},
                    N{C::codexAppServer, "codexAppServer"},
                    N{C::codexThreads, "codexThreads"},
                    N{C::codexThreadOpen, "codexThreadOpen"},
                    N{C::claudeDesktop, "claudeDesktop"},
                    N{C::claudeSessions, "claudeSessions"},
                    N{C::claudeSessionOpen, "claudeSessionOpen"},
                    N{C::localTranscription, "localTranscription"},
                    N{C::codexRealtimeVoice, "codexRealtimeVoice"},
                    N{C::codexFastMode, "codexFastMode"},
                    N{C::keepAwake, "keepAwake"}};
}

// Every capability, in declaration order.
inline constexpr std::array<HelperCapability, 17> allHelperCapabilities = [] {
  std::array<HelperCapability, 17> all{};
  constexpr auto names = enumNames(HelperCapability{});
  static_assert(names.size() == all.size());
  for (std::size_t index = 0; index < names.size(); ++index)
    all[index] = names[index].value;
  return all;
}();

struct DeviceHello {
  // A controller's id is its pairing identity; the host's is its helperID.
  std::string deviceID;
  std::string deviceName;
  std::set<HelperCapability> capabilities;
  std::optional<ControllerSoftwareVersion> softwareVersion;
  std::optional<ControllerProtocolSupport> protocolSupport;

  friend bool operator==(const DeviceHello &, const DeviceHello &) = default;
};
VESK_JSON_CODABLE(DeviceHello);

struct PairingRequest {
  std::string deviceID;
  std::string deviceName;
  // Six decimal digits as text: leading zeros matter, so it is compared as
  // text, never as a number.
  std::string code;
  // The 32-byte key the controller made for this host; it becomes the
  // pre-shared key of the controller's connections. A secret: it goes to
  // the credential store only, never to a log or a journal.
  core::Data persistentCredential;

  friend bool operator==(const PairingRequest &, const PairingRequest &) = default;
};
VESK_JSON_CODABLE(PairingRequest);

struct PairingResult {
  bool accepted = false;
  std::string helperID;
  std::string helperName;
  std::optional<ControllerActionFailure> failure; // absent when accepted

  friend bool operator==(const PairingResult &, const PairingResult &) = default;
};
VESK_JSON_CODABLE(PairingResult);

} // namespace vesk::domain
