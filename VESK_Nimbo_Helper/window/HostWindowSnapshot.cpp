#include "VESK_Nimbo_Helper/window/HostWindowSnapshot.h"

#include "VESK_Nimbo_Helper/HelperServer.h"

namespace vesk::host::window {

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
  return snapshot;
}

bool HostWindowSnapshot::showsTheSameAs(const HostWindowSnapshot &other) const {
  return status == other.status && compatibilityIssue == other.compatibilityIssue &&
         controllersSummary == other.controllersSummary && accessibilityGranted == other.accessibilityGranted &&
         microphonePermission == other.microphonePermission && dictationPhase == other.dictationPhase &&
         clientPhases == other.clientPhases;
}

} // namespace vesk::host::window
