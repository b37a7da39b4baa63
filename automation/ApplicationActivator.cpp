/*
 * Brings an application to the front by its bundle identifier and describes running ones with
 * their process and version. Activation looks up the application's URL, asks the workspace to open
 * it, then unhides and activates the process that the open reports. Failures arrive through the
 * same completion as successes. An override given at construction replaces that whole path, but
 * not the listing of running applications.
 */
#include "automation/ApplicationActivator.h"

#include "core/JsonCoding.h"

namespace vesk::automation {

// The field names are also the JSON keys, so renaming one changes the encoded form.
VESK_JSON_FIELDS(ActivatedApplication, bundleIdentifier, processIdentifier, version)

namespace {

// No version is an ordinary answer: the URL may be unknown, the bundle information unavailable, or
// the value absent or not text.
std::optional<std::string> versionAt(platform::Workspace &workspace,
                                     const std::optional<std::filesystem::path> &bundleURL) {
  if (!bundleURL)
    return std::nullopt;
  auto info = workspace.bundleInfo(*bundleURL);
  if (!info)
    return std::nullopt;
  return info->string(platform::bundleShortVersionKey);
}

} // namespace

// The workspace is held by reference and must outlive the activator.
ApplicationActivator::ApplicationActivator(platform::Workspace &workspace,
                                           ActivationOverride activationOverride)
    : workspace_(workspace), override_(std::move(activationOverride)) {}

std::optional<ActivatedApplication>
ApplicationActivator::runningApplication(const std::string &bundleIdentifier) const {
  auto running = workspace_.runningApplications(bundleIdentifier);
  if (running.empty())
    return std::nullopt;
  // With several instances running, the first in the workspace's order is reported.
  const auto &first = running.front();
  return ActivatedApplication{bundleIdentifier, first.processIdentifier,
                              versionAt(workspace_, first.bundleURL)};
}

std::vector<ActivatedApplication> ApplicationActivator::runningApplications() const {
  std::vector<ActivatedApplication> applications;
  for (const auto &running : workspace_.runningApplications())
    if (running.bundleIdentifier)
      applications.push_back(ActivatedApplication{*running.bundleIdentifier,
                                                  running.processIdentifier,
                                                  versionAt(workspace_, running.bundleURL)});
  return applications;
}

void ApplicationActivator::activate(const std::string &bundleIdentifier,
                                    ActivationCompletion completion) {
  // An override takes over the completion entirely, so nothing after this may use it.
  if (override_) {
    override_(bundleIdentifier, std::move(completion));
    return;
  }
  auto url = workspace_.urlForApplication(bundleIdentifier);
  if (!url) {
    // This completion runs before activate returns, so callers must be ready for an answer during
    // the call.
    completion(automationFailure(AutomationFailure::targetUnavailable,
                                 "Application " + bundleIdentifier + " is not installed"));
    return;
  }
  platform::OpenConfiguration configuration;
  configuration.activates = true;
  configuration.createsNewApplicationInstance = false;
  configuration.allowsRunningApplicationSubstitution = true;
  // Opened even when it runs: the system then brings the existing instance
  // forward, which also covers an application that is launching.
  workspace_.openApplication(
      *url, configuration,
      [workspace = &workspace_, bundleIdentifier, url = *url, completion = std::move(completion)](
          core::Expected<std::optional<platform::RunningApplication>, platform::WorkspaceError> opened) {
        // The callback holds a workspace pointer and its own copies of the identifier and URL, not
        // the activator. The workspace must therefore still exist when it runs. The outer layer of
        // opened tells failure from success, and the inner one whether an application was named.
        if (!opened) {
          // The system's own description, when it gave one.
          const auto &error = opened.error();
          std::string description =
              error.detail.empty() ? std::string(describe(error.kind)) : error.detail;
          completion(automationFailure(AutomationFailure::launchFailed,
                                       "Application " + bundleIdentifier +
                                           " could not be activated: " + description));
          return;
        }
        // Without the application there is nothing to bring forward or report.
        if (!*opened) {
          completion(automationFailure(AutomationFailure::launchFailed,
                                       "Application " + bundleIdentifier +
                                           " could not be activated: the system reported no application"));
          return;
        }
        const platform::RunningApplication &application = **opened;
        // Unhiding comes first, so that the application is no longer hidden when its windows are
        // brought forward.
        workspace->unhide(application.processIdentifier);
        workspace->activate(application.processIdentifier, platform::activationOptions::activateAllWindows);
        // The version of the bundle that was opened, not of whatever bundle
        // the running instance came from.
        completion(ActivatedApplication{bundleIdentifier, application.processIdentifier,
                                        versionAt(*workspace, url)});
      });
}

} // namespace vesk::automation
