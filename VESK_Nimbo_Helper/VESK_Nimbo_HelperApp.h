#pragma once

#include <memory>

namespace vesk::clients {
class CodexClientAdapter;
class CodexIntegrationService;
} // namespace vesk::clients

namespace vesk::host {

class HelperServer;

// Points the Codex service's reports at its adapter and the adapter's
// dictation reports at the server, each holding its receiver weakly.
void connectCodexClient(clients::CodexIntegrationService &service,
                        const std::shared_ptr<clients::CodexClientAdapter> &adapter,
                        const std::shared_ptr<HelperServer> &server);

// The program's entry: builds the host, runs its core loop (on the main
// thread) until SIGINT or SIGTERM, and returns the exit status.
int runHostApplication(int argc, char **argv);

} // namespace vesk::host
