#pragma once

// The Cursor client as the host program wires it, in one place: the
// shortcut controller on the host's desktop services and its one paste
// queue, the service over Cursor's files below the home folder, and the
// joystick routing of its realtime input. The program calls
// `makeCursorClient`, registers the service and keeps the client.

#include <filesystem>
#include <functional>
#include <memory>

#include "clients/AgentClientAdapterKit.h"
#include "clients/ClientJoystick.h"
#include "clients/cursor/CursorIntegrationService.h"
#include "core/Executor.h"
#include "core/Expected.h"
#include "core/QueueFactory.h"
#include "domain/ClientManifest.h"

namespace vesk::automation {
class PasteSequence;
}

namespace vesk::platform {
class InputEventService;
class UserDefaults;
class Workspace;
} // namespace vesk::platform

namespace vesk::clients {

// What the live client is built on. Every reference must outlive it.
struct CursorLiveEnvironment {
  core::Executor &main;
  // The inspection and previews run here.
  core::Executor &worker;
  platform::Workspace &workspace;
  platform::InputEventService &events;
  // The process's one paste queue, shared with every other paster.
  automation::PasteSequence &pastes;
  std::function<bool()> inputControlTrusted;
  platform::UserDefaults &defaults;
  std::filesystem::path applicationFolder;
  std::filesystem::path home;
  // Cursor's own folder; empty: the Mac's place below `home`.
  std::filesystem::path dataFolder{};
  // Makes the serial queue its logs are read on.
  core::QueueFactory makeQueue = core::systemQueues();
};

struct CursorClient {
  std::shared_ptr<CursorIntegrationService> service;
  // Routes the joystick moves of the realtime input; the service's handler
  // holds it.
  std::shared_ptr<AgentClientAdapterKit> joystickRouting;
};

// The service for `manifest` (the "cursor" manifest as the host ships it),
// or the system's refusal of its queue's thread; the joystick must outlive
// the client.
core::Expected<CursorClient, core::ThreadRefused> makeCursorClient(const CursorLiveEnvironment &environment,
                                                                   domain::ClientManifest manifest,
                                                                   ClientJoystick &joystick);

} // namespace vesk::clients
