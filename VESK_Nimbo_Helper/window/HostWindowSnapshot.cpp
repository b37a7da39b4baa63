#include "VESK_Nimbo_Helper/window/HostWindowSnapshot.h"

#include <algorithm>

#include "VESK_Nimbo_Helper/HelperServer.h"

namespace vesk::host::window {

namespace {

bool samePairing(const HostWindowSnapshot &a, const HostWindowSnapshot &b) {
  auto sameController = [](const PairedController &x, const PairedController &y) {
    return x.id == y.id && x.name == y.name && x.isConnected == y.isConnected && x.softwareVersion == y.softwareVersion;
  };
  return std::equal(a.pairedControllers.begin(), a.pairedControllers.end(), b.pairedControllers.begin(),
                    b.pairedControllers.end(), sameController) &&
         a.pairingAvailability.kind == b.pairingAvailability.kind &&
         a.pairingAvailability.expiresAt == b.pairingAvailability.expiresAt && a.pairingCode == b.pairingCode &&
         a.helperName == b.helperName;
}

} // namespace

HostWindowSnapshot HostWindowSnapshot::read(HelperServer &server, std::uint64_t revision) {
  HostWindowSnapshot snapshot;
  snapshot.revision = revision;
  snapshot.status = server.status();
  snapshot.compatibilityIssue = server.compatibilityIssue();
  snapshot.controllersSummary = server.controllersSummary();
  snapshot.accessibilityGranted = server.accessibilityGranted();
  snapshot.microphonePermission = server.microphonePermission();
  snapshot.dictationPhase = server.dictationState().phase;
  for (const auto *id : {"mac", "codex", "claude", "cursor"}) {
    domain::ClientID clientID(id);
    if (auto reported = server.latestClientState(clientID))
      snapshot.clientPhases[id] = reported->servicePhase;
    else if (auto adapter = server.clientAdapters().adapter(clientID))
      snapshot.clientPhases[id] = adapter->state().servicePhase;
  }
  snapshot.pairedControllers = server.pairedControllers();
  snapshot.pairingAvailability = server.pairingAvailability();
  snapshot.pairingCode = server.pairingCode();
  snapshot.helperName = server.helperName();
  return snapshot;
}

bool HostWindowSnapshot::showsTheSameAs(const HostWindowSnapshot &other) const {
  return status == other.status && compatibilityIssue == other.compatibilityIssue &&
         controllersSummary == other.controllersSummary && accessibilityGranted == other.accessibilityGranted &&
         microphonePermission == other.microphonePermission && dictationPhase == other.dictationPhase &&
         clientPhases == other.clientPhases && samePairing(*this, other);
}

} // namespace vesk::host::window
