#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/workspace/Workspace.h"

namespace vesk::host::testing {

// A workspace passing every call on to another (the simulated desktop's),
// counting the installed-application lookups (three per refresh of the
// versions) and the observers held.
class CountingWorkspace final : public platform::Workspace {
public:
  explicit CountingWorkspace(platform::Workspace &inner) : inner_(inner) {}

  int lookups = 0;
  int observers = 0;

  std::vector<platform::RunningApplication> runningApplications() override { return inner_.runningApplications(); }
  std::vector<platform::RunningApplication> runningApplications(std::string_view bundleIdentifier) override {
    return inner_.runningApplications(bundleIdentifier);
  }
  std::optional<platform::RunningApplication> runningApplication(pid_t processIdentifier) override {
    return inner_.runningApplication(processIdentifier);
  }
  std::optional<platform::RunningApplication> frontmostApplication() override { return inner_.frontmostApplication(); }
  void readFront(platform::FrontAnswer answer) override { inner_.readFront(std::move(answer)); }
  void readFocus(platform::FrontAnswer answer) override { inner_.readFocus(std::move(answer)); }
  std::optional<std::filesystem::path> urlForApplication(std::string_view bundleIdentifier) override {
    ++lookups;
    return inner_.urlForApplication(bundleIdentifier);
  }
  std::optional<platform::BundleInfo> bundleInfo(const std::filesystem::path &bundleURL) override {
    return inner_.bundleInfo(bundleURL);
  }
  std::optional<platform::RGBAImage> iconForFile(const std::filesystem::path &path) override {
    return inner_.iconForFile(path);
  }
  void openApplication(const std::filesystem::path &applicationURL, const platform::OpenConfiguration &configuration,
                       platform::OpenApplicationCompletion completion) override {
    inner_.openApplication(applicationURL, configuration, std::move(completion));
  }
  bool unhide(pid_t processIdentifier) override { return inner_.unhide(processIdentifier); }
  bool activate(pid_t processIdentifier, std::uint32_t options) override {
    return inner_.activate(processIdentifier, options);
  }
  bool openURL(std::string_view url) override { return inner_.openURL(url); }
  bool requestTermination(pid_t processIdentifier) override { return inner_.requestTermination(processIdentifier); }
  platform::Subscription observe(platform::WorkspaceEvent event, platform::WorkspaceEventHandler handler) override {
    ++observers;
    auto held = std::make_shared<platform::Subscription>(inner_.observe(event, std::move(handler)));
    return platform::Subscription([this, held] {
      --observers;
      held->cancel();
    });
  }

private:
  platform::Workspace &inner_;
};

} // namespace vesk::host::testing
