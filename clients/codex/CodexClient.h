#pragma once

// The Codex client as the host program wires it, in one place: the live
// collaborators on the host's services, the integration service over them,
// its adapter, and the reports from the service to the adapter. The
// program calls `makeCodexClient`, registers the adapter and keeps the
// service; tests build the same pair over doubles with the other form.

#include <filesystem>
#include <functional>
#include <memory>

#include "clients/ClientJoystick.h"
#include "clients/codex/CodexClientAdapter.h"
#include "clients/codex/CodexIntegrationDependencies.h"
#include "clients/codex/CodexIntegrationService.h"
#include "core/Executor.h"
#include "core/QueueFactory.h"
#include "core/Time.h"
#include "domain/ClientManifest.h"

namespace vesk::automation {
class PasteSequence;
}

namespace vesk::platform {
class AccessibilityService;
class InputEventService;
class UserDefaults;
class Workspace;
} // namespace vesk::platform

namespace vesk::clients {

// What the live set is built on. Every reference must outlive the set.
struct CodexLiveEnvironment {
  core::Executor &main;
  platform::Workspace &workspace;
  platform::AccessibilityService &accessibility;
  std::function<bool()> accessibilityTrusted;
  platform::InputEventService &events;
  // The process's one paste queue, shared with every other paster.
  automation::PasteSequence &pastes;
  // Where the shortcut controller keeps its registration record; it must
  // outlive the controller's tasks, not only the set. The service keeps
  // its selection here too.
  platform::UserDefaults &defaults;
  core::WallClock now;
  // The user's home folder; the ".codex" paths lie below it, but for the
  // keybindings file, which is in codexHomeDirectory().
  std::filesystem::path home;
  // The host's one transcription service, which the program makes and
  // shares with the dictation service; none: the unavailable stand-in.
  std::shared_ptr<dictation::LocalTranscriptionService> transcription;
  // Makes the set's serial queues (the app-server client's, the two IPC
  // clients', the session logs' and the thread database's).
  core::QueueFactory makeQueue = core::systemQueues();
};

// The live collaborators: the app-server client and the two IPC clients on
// serial queues of their own, the state file at `stateURL` and a watch on
// its folder, the sidebar rows, the slot order, the session logs in
// ".codex/sessions", the thread database, the thread links opened through
// the workspace, the composer bridge and the keyboard shortcut controller
// on the keybindings of the Codex home ("CODEX_HOME" when set and not
// empty, else ".codex"), and the environment's transcription service (the
// unavailable stand-in when it has none); or the system's refusal of one of
// the queues' threads.
core::Expected<CodexIntegrationDependencies, core::ThreadRefused>
makeLiveCodexIntegrationDependencies(const CodexLiveEnvironment &environment, const std::filesystem::path &stateURL);

// The service and the adapter the server drives, connected. The program
// owns the service; the adapter and the callbacks hold it weakly.
struct CodexClient {
  std::shared_ptr<CodexIntegrationService> service;
  std::shared_ptr<CodexClientAdapter> adapter;
};

// The service over `dependencies` and its adapter for `manifest` (the
// "codex" manifest as the host ships it), connected. The joystick must
// outlive the adapter.
CodexClient makeCodexClient(platform::UserDefaults &defaults, CodexIntegrationService::Environment environment,
                            CodexIntegrationDependencies dependencies, domain::ClientManifest manifest,
                            ClientJoystick &joystick);

// The same on the live set of `environment`, the state file at `stateURL`,
// the road's events going to the shared center; or the system's refusal of
// one of the set's queues' threads.
core::Expected<CodexClient, core::ThreadRefused> makeCodexClient(const CodexLiveEnvironment &environment,
                                                                 const std::filesystem::path &stateURL,
                                                                 domain::ClientManifest manifest,
                                                                 ClientJoystick &joystick);

} // namespace vesk::clients
