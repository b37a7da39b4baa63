#pragma once

// The Adapters page: the installed adapter bundles as the adapter manager
// lists them, each with its status and the step that moves it on
// (install, review and approve, enable, restart, disable, remove), and the
// manager's last failure. Every action goes to the manager on the core
// loop; success and failure come back only through its published records
// and failure text. The page keeps only which chooser or confirmation is
// open.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "VESK_Nimbo_Helper/window/FormModel.h"
#include "VESK_Nimbo_Helper/window/HostWindowEnvironment.h"
#include "adapters/ExternalAdapterManager.h"
#include "domain/ClientManifest.h"

namespace vesk::host::window {

// What the Adapters page keeps between its draws; a new page starts
// afresh.
struct AdaptersPageState {
  // The bundle chooser is shown.
  bool choosingBundle = false;
  // The record under review in the trust dialog, shown while set.
  std::optional<adapters::ExternalAdapterRecord> approval;
  // The record whose removal awaits confirmation, shown while set.
  std::optional<adapters::ExternalAdapterRecord> removal;
};

// Whether a folder is named as an adapter bundle: its last component ends
// in ".vesknimboclient". The chooser takes no other folder.
bool isAdapterBundleFolder(const std::string &folder);

// The names of `techniques` as the manifest declares them ("cli",
// "storageInspection"), so that what is approved is what is named: sorted
// by their characters' codes (so "URLs" comes first), joined with ", ".
std::string techniquesText(const std::set<domain::ClientTechnique> &techniques);

// The trust dialog's message. Where the adapters' sandbox runs on this
// computer it says what the sandbox hides and what the adapter can still
// reach (the display, the clipboard, the sound server, the network, the
// user's other files; where abstract sockets are scoped, that X libraries
// fail by default while the display stays reachable to an adapter that
// speaks X itself); elsewhere, and until the sandbox has been probed, that
// the adapter is not sandboxed.
std::string adapterTrustMessage();

// `redraw` draws the page again after its state changed; the state must
// stay with the window while the page is shown.
FormModel adaptersPage(const HostWindowEnvironment &environment, const std::shared_ptr<AdaptersPageState> &state,
                       core::Work redraw);

} // namespace vesk::host::window
