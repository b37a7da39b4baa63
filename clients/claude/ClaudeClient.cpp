/*
 * Assembles the Claude service and its adapter and connects them. The form taking a live
 * environment first obtains the file queue and the live collaborators, either of which can be
 * refused, and then hands over to the form taking ready dependencies. That one builds the service
 * before the adapter, since the adapter starts from the service's snapshot.
 */
#include "clients/claude/ClaudeClient.h"

#include <utility>

#include "clients/AgentClientAdapter.h"
#include "clients/claude/ClaudeComposerDictation.h"

namespace vesk::clients {

ClientRegistration ClaudeClient::registration() const {
  return ClientRegistration{adapter, observability::ObservabilityDomain::claude};
}

ClaudeClient makeClaudeClient(platform::UserDefaults &defaults, ClaudeDesktopIntegrationService::Environment environment,
                              ClaudeDesktopIntegrationDependencies dependencies, domain::ClientManifest manifest,
                              ClientJoystick &joystick) {
  ClaudeClient client;
  client.service = ClaudeDesktopIntegrationService::make(defaults, std::move(environment), std::move(dependencies));
  // The adapter gets an entry made from a weak pointer, so it does not keep the service alive; the
  // returned client holds the owning pointer.
  client.adapter = std::make_shared<ClaudeClientAdapter>(std::move(manifest), claudeServiceEntry(client.service),
                                                         joystick, client.service->snapshot());
  // Connecting comes last because it needs both objects.
  connectAgentClientAdapter(*client.service, client.adapter);
  return client;
}

core::Expected<ClaudeClient, core::ThreadRefused> makeClaudeClient(const ClaudeLiveEnvironment &environment,
                                                                   platform::UserDefaults &defaults,
                                                                   domain::ClientManifest manifest,
                                                                   ClientJoystick &joystick) {
  auto fileQueue = environment.makeQueue(ClaudeDesktopIntegrationService::fileQueueLabel);
  // A refusal returns before any service exists, so the caller never gets a half-built client.
  if (!fileQueue)
    return core::Unexpected(fileQueue.error());
  auto live = makeLiveClaudeDesktopDependencies(environment);
  if (!live)
    return core::Unexpected(live.error());
  ClaudeDesktopIntegrationDependencies dependencies = std::move(*live);
  ClaudeDesktopIntegrationService::Environment serviceEnvironment(environment.main, environment.workspace,
                                                                  environment.home);
  // The queue is moved into the environment, which carries it into the service.
  serviceEnvironment.ownFileQueue = std::move(*fileQueue);
  // The live set's bridge is the one the dictation operations paste and
  // submit through.
  if (auto inspector = std::dynamic_pointer_cast<ClaudeBridgeInspector>(dependencies.bridge))
    serviceEnvironment.dictation = std::make_shared<ClaudeBridgeComposerDictation>(inspector->bridge());
  // The dependencies are moved only now, after the bridge has been read from them for dictation.
  // With a bridge of another type the cast gives null and dictation is not set here.
  return makeClaudeClient(defaults, std::move(serviceEnvironment), std::move(dependencies), std::move(manifest),
                          joystick);
}

} // namespace vesk::clients
