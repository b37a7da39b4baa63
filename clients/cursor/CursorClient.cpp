/*
 * Builds the Cursor client in one pass: it gets the log queue, makes the joystick routing, fills
 * in the service's environment and parts, and returns service and routing together. The queue
 * comes first because its result is the one checked here, so a refusal returns before the routing
 * or the service is made.
 */
#include "clients/cursor/CursorClient.h"

#include <utility>

namespace vesk::clients {

core::Expected<CursorClient, core::ThreadRefused> makeCursorClient(const CursorLiveEnvironment &environment,
                                                                   domain::ClientManifest manifest,
                                                                   ClientJoystick &joystick) {
  auto logQueue = environment.makeQueue(QueuedCursorLifecycleLogObserver::queueLabel);
  if (!logQueue)
    return core::Unexpected(logQueue.error());
  // Made before the service, because the manifest is moved into the service further down and would
  // reach the routing in a moved-from state if the order were swapped.
  auto routing = std::make_shared<AgentClientAdapterKit>(manifest, joystick);
  CursorIntegrationService::Environment serviceEnvironment{environment.main, environment.worker, environment.workspace,
                                                           environment.defaults, environment.applicationFolder,
                                                           environment.home, environment.dataFolder};
  CursorIntegrationService::Parts parts;
  parts.agents = std::make_shared<CursorAgentsShortcutController>(environment.workspace, environment.events,
                                                                  environment.pastes, environment.inputControlTrusted);
  parts.lifecycleObserver = std::make_shared<QueuedCursorLifecycleLogObserver>(
      std::move(*logQueue), environment.dataFolder.empty()
                                ? CursorLifecycleLogObserver::logsRootInHome(environment.home)
                                : CursorLifecycleLogObserver::logsRootInFolder(environment.dataFolder));
  parts.realtimeHandler = [routing](const domain::ClientRealtimeAction &action) { routing->handleJoystick(action); };
  auto service = CursorIntegrationService::make(std::move(manifest), std::move(serviceEnvironment), std::move(parts));
  // The local pointer can be moved out now, since the realtime handler captured its own copy.
  return CursorClient{std::move(service), std::move(routing)};
}

} // namespace vesk::clients
