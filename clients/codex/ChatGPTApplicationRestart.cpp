/*
 * Asks a running application to quit, polls until that process has ended or the checks run out,
 * then opens the application in the background. One process identifier, taken at the start, ties
 * the request to the polling.
 */
#include "clients/codex/ChatGPTApplicationRestart.h"

#include <optional>
#include <string>

#include "clients/codex/CodexRuntime.h"

namespace vesk::clients {

namespace {

// A process the workspace no longer lists counts as ended, like one marked terminated.
bool hasEnded(platform::Workspace &workspace, pid_t processIdentifier) {
  auto application = workspace.runningApplication(processIdentifier);
  return !application || application->isTerminated;
}

} // namespace

core::Task<void> restartChatGPTApplication(platform::Workspace &workspace) {
  std::optional<pid_t> running;
  for (const auto &application : workspace.runningApplications(codexApplicationBundleIdentifier))
    if (!application.isTerminated) {
      running = application.processIdentifier;
      break;
    }
  // Looked up before the quit request, so an application that could not be reopened is not asked
  // to quit.
  auto url = workspace.urlForApplication(codexApplicationBundleIdentifier);
  if (!url)
    co_return;
  if (running) {
    workspace.requestTermination(*running);
    for (int check = 0; check < chatGPTQuitChecks && !hasEnded(workspace, *running); ++check)
      co_await core::delay(chatGPTQuitCheckInterval);
  }
  using OpenResult = core::Expected<std::optional<platform::RunningApplication>, platform::WorkspaceError>;
  core::AwaitCallback<OpenResult>::Begin open = [&workspace, url = *url](std::function<void(OpenResult)> done) {
    workspace.openApplication(url, platform::OpenConfiguration{.activates = false}, std::move(done));
  };
  // The outcome is not reported: the host window has nothing to show for it.
  OpenResult opened = co_await core::awaitCallback<OpenResult>(std::move(open));
  (void)opened;
}

} // namespace vesk::clients
