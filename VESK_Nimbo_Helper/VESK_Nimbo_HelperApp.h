#pragma once

#include <memory>

namespace vesk::clients {
struct CodexClient;
} // namespace vesk::clients

namespace vesk::host {

class HelperServer;

// Points the Codex adapter's dictation reports at the server, holding it
// weakly, and registers the adapter.
void registerCodexClient(const clients::CodexClient &client, const std::shared_ptr<HelperServer> &server);

// The program's entry: builds the host, runs its core loop (on the main
// thread) until SIGINT or SIGTERM, and returns the exit status.
int runHostApplication(int argc, char **argv);

} // namespace vesk::host
