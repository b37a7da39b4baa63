/*
 * Collects what the host window draws into one HostWindowSnapshot, and tells whether two snapshots
 * would show the same. read() copies the server's state first, then goes through the clients, the
 * Mac's unavailable controls, the Codex key bindings, dictation and the external adapters. Texts
 * from client manifests go through a ManifestCache, which a caller can keep between reads so that
 * an unchanged adapter's manifest is not fetched again. showsTheSameAs() compares field by field,
 * with the pairing fields in samePairing(), so a field added to read() also needs a place in the
 * comparison.
 */
#include "VESK_Nimbo_Helper/window/HostWindowSnapshot.h"

#include <algorithm>

#include "VESK_Nimbo_Helper/HelperServer.h"
#include "adapters/ExternalAdapter.h"

namespace vesk::host::window {

namespace {

bool samePairing(const HostWindowSnapshot &a, const HostWindowSnapshot &b) {
  // Compares only the listed members; a change in any other member of a controller does not count
  // as a visible one.
  auto sameController = [](const PairedController &x, const PairedController &y) {
    return x.id == y.id && x.name == y.name && x.isConnected == y.isConnected &&
           x.softwareVersion == y.softwareVersion && x.keyLocked == y.keyLocked;
  };
  // Given both ends of both lists, std::equal returns false for different lengths and never runs
  // past the shorter one. Order counts: the same controllers in another order are a difference.
  return std::equal(a.pairedControllers.begin(), a.pairedControllers.end(), b.pairedControllers.begin(),
                    b.pairedControllers.end(), sameController) &&
         a.pairingAvailability.kind == b.pairingAvailability.kind &&
         a.pairingAvailability.expiresAt == b.pairingAvailability.expiresAt &&
         a.pairingAvailability.pairedName == b.pairingAvailability.pairedName &&
         a.pairingAvailability.why == b.pairingAvailability.why && a.removalNotKept == b.removalNotKept &&
         a.pairingCode == b.pairingCode && a.helperName == b.helperName;
}

// The entry of a registered client's manifest: kept while the same adapter
// is registered, read again otherwise.
const HostWindowSnapshot::ManifestCache::Entry &manifestEntry(HelperServer &server,
                                                              HostWindowSnapshot::ManifestCache &cache,
                                                              const domain::ClientID &clientID,
                                                              const std::shared_ptr<clients::HostClientAdapter> &adapter) {
  // Creates an empty entry for a client seen for the first time. Its weak pointer locks to null
  // and so differs from the adapter passed in, which leads to the first read. The adapter must
  // therefore not be null.
  auto &entry = cache.entries[clientID.rawValue];
  // Compares the adapter object and not the client's id, so a client registered anew under the
  // same id is read again. The pointer is weak, so the cache does not keep a removed adapter
  // alive.
  if (entry.adapter.lock() != adapter) {
    // Cleared first, because the behaviors are appended below and would otherwise mix with the old
    // adapter's. If there is no manifest the entry stays empty, and it is not asked for again
    // until the adapter changes.
    entry = {};
    entry.adapter = adapter;
    if (auto manifest = server.clientManifest(clientID)) {
      entry.testedConfiguration = std::move(manifest->testedConfiguration);
      for (auto &behavior : manifest->behaviors)
        entry.behaviors.emplace_back(std::move(behavior.id), std::move(behavior.title));
    }
  }
  // Refers into the cache, so it must not outlive the cache or its entry.
  return entry;
}

} // namespace

// The pointers and the key binding function may be empty; the fields they would fill then keep
// their defaults.
HostWindowSnapshot HostWindowSnapshot::read(HelperServer &server, std::uint64_t revision,
                                            const std::function<CodexKeybindingStatus()> &codexKeybindings,
                                            const adapters::ExternalAdapterManager *adapters,
                                            platform::AudioInput *audioInput, ManifestCache *manifests,
                                            std::optional<platform::InputRouteWords> inputRoute) {
  HostWindowSnapshot snapshot;
  snapshot.revision = revision;
  snapshot.status = server.status();
  snapshot.compatibilityIssue = server.compatibilityIssue();
  snapshot.controllersSummary = server.controllersSummary();
  snapshot.connectedControllerIDs = server.connectedControllerIDs();
  snapshot.accessibilityGranted = server.accessibilityGranted();
  snapshot.inputRoute = std::move(inputRoute);
  snapshot.microphonePermission = server.microphonePermission();
  if (audioInput)
    snapshot.microphoneSource = microphoneSourceName(*audioInput);
  snapshot.dictationPhase = server.dictationState().phase;
  snapshot.pairedControllers = server.pairedControllers();
  snapshot.removalNotKept = server.removalNotKept();
  snapshot.pairingAvailability = server.pairingAvailability();
  snapshot.pairingCode = server.pairingCode();
  snapshot.helperName = server.helperName();
  // Each registered client's latest report, else its adapter's state before
  // the first one (a state's resources are shared, not copied): the phases,
  // and what the Client and Dictation pages read.
  ManifestCache once;
  // Without a caller's cache, a local one serves this call alone. It still spares a second fetch
  // of the Mac's manifest, which is used in the loop and again for the unavailable controls.
  ManifestCache &cache = manifests ? *manifests : once;
  // Only these four clients get a phase and a detail here. The strings are also the keys under
  // which the pages look them up.
  for (const auto *id : {"mac", "codex", "claude", "cursor"}) {
    domain::ClientID clientID(id);
    auto adapter = server.clientAdapters().adapter(clientID);
    std::optional<domain::ClientStateSnapshot> state = server.latestClientState(clientID);
    if (!state && adapter)
      state = adapter->state();
    // With neither a report nor an adapter's state the client is left out of the maps, and the
    // Overview page reads a missing Codex, Claude or Cursor as unavailable.
    if (!state)
      continue;
    snapshot.clientPhases[id] = state->servicePhase;
    snapshot.clientDetails[id] = state->detail;
    if (clientID == domain::ClientID::mac())
      if (auto volume = state->behaviorStates.find("mac.systemVolume"); volume != state->behaviorStates.end())
        snapshot.macVolumeAvailable = volume->second.isAvailable;
    // A report can be there without an adapter. The phase and detail are then kept, but there is
    // no manifest to take a tested configuration from.
    if (adapter)
      snapshot.testedConfigurations[id] = manifestEntry(server, cache, clientID, adapter).testedConfiguration;
  }
  if (auto mac = server.clientAdapters().adapter(domain::ClientID::mac()))
    if (auto unavailable = mac->unavailableBehaviors(); !unavailable.empty()) {
      const auto &behaviors = manifestEntry(server, cache, domain::ClientID::mac(), mac).behaviors;
      for (const auto &entry : unavailable) {
        auto titled = std::find_if(behaviors.begin(), behaviors.end(),
                                   [&](const auto &behavior) { return behavior.first == entry.behaviorID; });
        // A control is listed under its manifest title, so one whose id the manifest does not have
        // is left out.
        if (titled != behaviors.end())
          snapshot.macUnavailableControls.push_back({titled->second, entry.sentence});
      }
    }
  // Takes every version the server returns, not just those of the four clients above.
  for (const auto &[clientID, version] : server.installedClientVersions())
    snapshot.installedClientVersions[clientID.rawValue] = version;
  // Calling an empty std::function would throw, so the field is left alone when none was given.
  if (codexKeybindings)
    snapshot.codexKeybindings = codexKeybindings();
  snapshot.dictation = server.dictationState();
  snapshot.dictationReasons = server.dictationService().readinessReasons();
  if (adapters) {
    snapshot.adapterRecords = adapters->records();
    snapshot.adapterFailure = adapters->failureDetail();
    for (const auto &record : snapshot.adapterRecords) {
      auto active = adapters->activeAdapter(record.installed.clientID());
      // Skips adapters that are not active or whose runtime reports no failure, so an entry in
      // adapterRunFailures always means a failed run.
      if (!active || !active->runtime()->failureDetail())
        continue;
      snapshot.adapterRunFailures[record.installed.clientID()] = {*active->runtime()->failureDetail(),
                                                                  active->runtime()->standardErrorTail()};
    }
  }
  return snapshot;
}

// The revision is left out on purpose of the comparison: two reads with different revisions but
// equal contents show the same. A visible field missing from this list could change without the
// result telling.
bool HostWindowSnapshot::showsTheSameAs(const HostWindowSnapshot &other) const {
  return status == other.status && compatibilityIssue == other.compatibilityIssue &&
         controllersSummary == other.controllersSummary &&
         connectedControllerIDs == other.connectedControllerIDs && accessibilityGranted == other.accessibilityGranted &&
         inputRoute == other.inputRoute &&
         microphonePermission == other.microphonePermission && microphoneSource == other.microphoneSource &&
         dictationPhase == other.dictationPhase &&
         clientPhases == other.clientPhases && clientDetails == other.clientDetails &&
         macVolumeAvailable == other.macVolumeAvailable && macUnavailableControls == other.macUnavailableControls &&
         installedClientVersions == other.installedClientVersions &&
         testedConfigurations == other.testedConfigurations && codexKeybindings == other.codexKeybindings &&
         dictation == other.dictation && dictationReasons == other.dictationReasons &&
         adapterRecords == other.adapterRecords &&
         adapterFailure == other.adapterFailure && adapterRunFailures == other.adapterRunFailures &&
         samePairing(*this, other);
}

} // namespace vesk::host::window
