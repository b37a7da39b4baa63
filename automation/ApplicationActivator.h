#pragma once

// Finds running applications by bundle identifier, and launches or brings
// forward an application by bundle identifier. Used on the main executor.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/AutomationError.h"
#include "core/JsonFwd.h"
#include "platform/workspace/Workspace.h"

namespace vesk::automation {

struct ActivatedApplication {
  // For a lookup or activation by identifier: the identifier as the caller
  // wrote it.
  std::string bundleIdentifier;
  std::int32_t processIdentifier = 0;
  // "CFBundleShortVersionString" of the bundle, when it is a text.
  std::optional<std::string> version;

  friend bool operator==(const ActivatedApplication &, const ActivatedApplication &) = default;
};
VESK_JSON_CODABLE(ActivatedApplication);

using ActivationCompletion = std::function<void(AutomationResult<ActivatedApplication> result)>;

class ApplicationActivator {
public:
  // Stands in for the system when set: it gets the bundle identifier and
  // completes on the main executor; its result and error pass through.
  using ActivationOverride = std::function<void(const std::string &bundleIdentifier,
                                                ActivationCompletion completion)>;

  // `workspace` must outlive the activator and every activation it starts.
  explicit ApplicationActivator(platform::Workspace &workspace,
                                ActivationOverride activationOverride = {});

  // The first running application with this identifier.
  std::optional<ActivatedApplication> runningApplication(const std::string &bundleIdentifier) const;
  // Every running application that has a bundle identifier, in the
  // workspace's order.
  std::vector<ActivatedApplication> runningApplications() const;

  // Opens the application (launching it, or bringing forward the running
  // instance), then unhides and activates it with all its windows.
  // `completion` is called once on the main executor: at once when the
  // application is not installed (or as the override calls it), else when
  // the system has answered.
  void activate(const std::string &bundleIdentifier, ActivationCompletion completion);

private:
  platform::Workspace &workspace_;
  ActivationOverride override_;
};

} // namespace vesk::automation
