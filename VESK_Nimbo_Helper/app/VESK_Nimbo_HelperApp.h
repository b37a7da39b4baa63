#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VESK_Nimbo_Helper/HelperServer.h"
#include "VESK_Nimbo_Helper/window/HostWindowEnvironment.h"
#include "core/QueueFactory.h"
#include "platform/applications/DesktopApplications.h"

namespace vesk::clients {
struct CodexClient;
} // namespace vesk::clients

namespace vesk::host {

// Points the Codex adapter's dictation reports and the service's shortcut
// installations at the server, holding it weakly.
void connectCodexClient(const clients::CodexClient &client, const std::shared_ptr<HelperServer> &server);
// Connects the Codex client so, and registers its adapter.
void registerCodexClient(const clients::CodexClient &client, const std::shared_ptr<HelperServer> &server);

// The desktop clients whose installed versions the server publishes, in
// the window's order: Codex (the ChatGPT application), Claude, Cursor.
std::vector<DesktopClientApplication> desktopClientApplications();

// What the window is given of the Codex client: the keybinding status of
// its shortcut controller, its shortcut installation and the restart of
// the ChatGPT application through `workspace`, a task on `main`. The
// executor and the workspace must outlive the functions.
window::CodexShortcutServices codexShortcutServices(const clients::CodexClient &client, core::Executor &main,
                                                    platform::Workspace &workspace);

// The start-up line of the desktop's applications, once their entries are
// read: how many the catalogue shows, and why the rest are not shown.
std::string desktopApplicationsLine(const platform::DesktopApplicationsRead &read);

// What the console says as the pairing window closes where no window
// shows the code: why `code` is no longer accepted and how to get a new
// one; none for an open window.
std::optional<std::string> pairingClosedLine(PairingAvailabilityKind closed, const std::string &code);

// The Mac client's permission hook: the server's permission read, holding
// the server weakly.
std::function<void()> permissionRefresh(const std::shared_ptr<HelperServer> &server);

// Set, to any value, when the program runs under a test harness: the host
// is built and left unstarted.
inline constexpr const char *testHarnessVariable = "XCTestConfigurationFilePath";

// The program's entry: builds the host and runs its core loop on a thread
// of its own beside Qt's on the main thread, until SIGINT or SIGTERM, and
// returns the exit status. The host's own queues are made by `makeQueue`
// (a test's may refuse some); a refusal ends the start with
// `cannotStartStatus` (HostLoops.h) before the settings are touched.
int runHostApplication(int argc, char **argv, core::QueueFactory makeQueue = core::systemQueues());

} // namespace vesk::host
