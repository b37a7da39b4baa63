#pragma once

// The Claude client as the host program wires it, in one place: the Claude
// Desktop service on its live collaborators, its adapter, and the reports
// from the service to the adapter. The program calls `makeClaudeClient`,
// registers the adapter (`registration`) and keeps the service, which the
// dictation service reaches; tests build the same pair over doubles with
// the other form.

#include <memory>

#include "clients/ClientJoystick.h"
#include "clients/HostClientAdapterRegistry.h"
#include "clients/claude/ClaudeClientAdapter.h"
#include "clients/claude/ClaudeDesktopIntegrationDependencies.h"
#include "clients/claude/ClaudeDesktopIntegrationService.h"
#include "domain/ClientManifest.h"

namespace vesk::platform {
class UserDefaults;
}

namespace vesk::clients {

// The service and the adapter the server drives, connected. The program
// owns the service; the adapter and the callbacks hold it weakly.
struct ClaudeClient {
  std::shared_ptr<ClaudeDesktopIntegrationService> service;
  std::shared_ptr<ClaudeClientAdapter> adapter;

  // The adapter as the server registers it, recorded in the claude domain.
  ClientRegistration registration() const;
};

// The service over `dependencies` and its adapter for `manifest` (the
// "claude" manifest as the host ships it), seeded with the service's
// snapshot and connected. `defaults` and the joystick must outlive the
// pair.
ClaudeClient makeClaudeClient(platform::UserDefaults &defaults, ClaudeDesktopIntegrationService::Environment environment,
                              ClaudeDesktopIntegrationDependencies dependencies, domain::ClientManifest manifest,
                              ClientJoystick &joystick);

// The same on the live set of `environment`: the session store, the status
// observer and the bridge below its home folder and on its services, the
// bridge's paste and submit serving the dictation operations too; or the
// system's refusal of one of their queues' threads.
core::Expected<ClaudeClient, core::ThreadRefused> makeClaudeClient(const ClaudeLiveEnvironment &environment,
                                                                   platform::UserDefaults &defaults,
                                                                   domain::ClientManifest manifest,
                                                                   ClientJoystick &joystick);

} // namespace vesk::clients
