#pragma once

// What the window shows of the host, copied from the server's published
// values on the core loop in one piece and handed to the window's thread,
// which never reads the server itself. Immutable once made.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VESK_Nimbo_Helper/HelperServer.h"
#include "VESK_Nimbo_Helper/HostLinkStatus.h"
#include "VESK_Nimbo_Helper/MicrophonePermission.h"
#include "adapters/ExternalAdapterManager.h"
#include "clients/InstalledDesktopClientVersion.h"
#include "platform/desktop/InputRouteWords.h"
#include "domain/ClientManifest.h"
#include "domain/ClientStateSnapshot.h"
#include "domain/ControllerSoftwareVersion.h"
#include "domain/TranscriptionStateSnapshot.h"

namespace vesk::host::window {

// How many of the commands the host presses in the ChatGPT application
// have a binding, how many still miss one, and whether the running
// application must restart to read them.
// How the Codex keybindings file is asked for: read only when it changed
// since the last read, or read whatever (the Codex page is drawn).
enum class CodexKeybindingRead { whenChanged, always };

struct CodexKeybindingStatus {
  std::int64_t ready = 0;
  std::int64_t missing = 0;
  bool restartRequired = false;
  friend bool operator==(const CodexKeybindingStatus &, const CodexKeybindingStatus &) = default;
};

struct HostWindowSnapshot {
  // Counts the snapshots made, from 1; 0 is the empty one a window starts
  // with before the first arrives.
  std::uint64_t revision = 0;
  HostLinkStatus status = HostLinkStatus::starting();
  std::optional<domain::ControllerCompatibilityIssue> compatibilityIssue;
  std::string controllersSummary = "Not paired";
  // The authorised controllers; the tray's icon and the panel's status
  // icon read whether there is one.
  std::set<std::string> connectedControllerIDs;
  bool accessibilityGranted = false;
  // The desktop's input route in its own words; none: the window's.
  std::optional<platform::InputRouteWords> inputRoute;
  MicrophonePermission microphonePermission = MicrophonePermission::notRequested;
  // The sound server's source that records, by its name; none when it has
  // none, or when the window was given no audio input.
  std::optional<std::string> microphoneSource;
  domain::TranscriptionPhase dictationPhase = domain::TranscriptionPhase::unavailable;
  // The service phase of each registered client, keyed by its id: its
  // latest report, else its adapter's state before the first one. A client
  // without an entry is not registered.
  std::map<std::string, domain::ClientServicePhase> clientPhases;
  // The Controller page's: the paired controllers in the order of their
  // records, whether a controller can pair now, the code and the host's
  // name in the pairing instructions.
  std::vector<PairedController> pairedControllers;
  // A removal the keychain could not keep, as the console said it.
  std::optional<std::string> removalNotKept;
  PairingAvailability pairingAvailability;
  std::string pairingCode;
  std::string helperName;
  // The Client and Dictation pages. Each registered client's status
  // sentence, keyed like the phases; the Mac's volume control; the
  // installed desktop clients and each registered client's tested
  // configuration; the Codex keybindings with every snapshot, read anew
  // while the Codex page is shown and otherwise only when the file changed
  // (none: the program has no Codex client); the whole dictation state.
  std::map<std::string, std::string> clientDetails;
  bool macVolumeAvailable = false;
  // The Mac's controls that cannot act on this computer now, in the order
  // the Mac client gives them (that of its behaviour table): each by its
  // title, with the sentence of the service it needs, as the control
  // answers it.
  struct UnavailableControl {
    std::string title;
    std::string sentence;
    friend bool operator==(const UnavailableControl &, const UnavailableControl &) = default;
  };
  std::vector<UnavailableControl> macUnavailableControls;
  std::map<std::string, clients::InstalledDesktopClientVersion> installedClientVersions;
  std::map<std::string, std::optional<domain::ClientTestedConfiguration>> testedConfigurations;
  std::optional<CodexKeybindingStatus> codexKeybindings;
  domain::TranscriptionStateSnapshot dictation = domain::TranscriptionStateSnapshot::initial();
  // What keeps dictation from working here, one clause each, as the
  // dictation service says it (not part of the state controllers read).
  std::vector<std::string> dictationReasons;
  // The Adapters page's: the adapter manager's records in its order and
  // its last failure (none without a manager).
  std::vector<adapters::ExternalAdapterRecord> adapterRecords;
  std::optional<std::string> adapterFailure;
  // Each active adapter that has failed, keyed by client id: its runtime's
  // failure text ("Adapter exited with status 3") and the tail of its
  // standard error (empty until read, or when it wrote none).
  struct AdapterRunFailure {
    std::string detail;
    std::string standardErrorTail;
    friend bool operator==(const AdapterRunFailure &, const AdapterRunFailure &) = default;
  };
  std::map<std::string, AdapterRunFailure> adapterRunFailures;

  // What a snapshot reads of the clients' manifests, which do not change
  // while their adapter stays registered: kept between snapshots, and read
  // again only for an adapter registered since. Core loop only.
  struct ManifestCache {
    struct Entry {
      std::weak_ptr<clients::HostClientAdapter> adapter;
      std::optional<domain::ClientTestedConfiguration> testedConfiguration;
      // Each behaviour's id and title.
      std::vector<std::pair<std::string, std::string>> behaviors;
    };
    std::map<std::string, Entry> entries;
  };

  // On the core loop; `codexKeybindings` is asked once, when given; the
  // manifests are read through `manifests` when given.
  static HostWindowSnapshot read(HelperServer &server, std::uint64_t revision,
                                 const std::function<CodexKeybindingStatus()> &codexKeybindings = {},
                                 const adapters::ExternalAdapterManager *adapters = nullptr,
                                 platform::AudioInput *audioInput = nullptr, ManifestCache *manifests = nullptr,
                                 std::optional<platform::InputRouteWords> inputRoute = std::nullopt);

  // Whether both show the same, whatever their revisions.
  bool showsTheSameAs(const HostWindowSnapshot &other) const;
};

} // namespace vesk::host::window
