#pragma once

// The workspace where nothing answers for it: no application runs or is
// installed, and every open fails with the reason given.

#include <string>

#include "core/Error.h"
#include "core/Executor.h"
#include "platform/workspace/Workspace.h"

namespace vesk::platform {

class UnavailableWorkspace final : public Workspace {
public:
  // Open completions are posted to `mainExecutor`, which must outlive the
  // workspace; `reason` is the failures' detail.
  UnavailableWorkspace(core::Executor &mainExecutor, std::string reason);

  std::vector<RunningApplication> runningApplications() override { return {}; }
  std::vector<RunningApplication> runningApplications(std::string_view) override { return {}; }
  std::optional<RunningApplication> runningApplication(pid_t) override { return std::nullopt; }
  std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
  // Nothing: no window is there to be in front.
  void readFront(FrontAnswer answer) override;
  std::optional<std::filesystem::path> urlForApplication(std::string_view) override { return std::nullopt; }
  std::optional<std::string> unavailableReason() const override { return reason_; }
  std::optional<BundleInfo> bundleInfo(const std::filesystem::path &) override { return std::nullopt; }
  std::optional<RGBAImage> iconForFile(const std::filesystem::path &) override { return std::nullopt; }
  void openApplication(const std::filesystem::path &applicationURL, const OpenConfiguration &configuration,
                       OpenApplicationCompletion completion) override;
  bool unhide(pid_t) override { return false; }
  bool activate(pid_t, std::uint32_t) override { return false; }
  bool openURL(std::string_view) override { return false; }
  std::optional<std::string> urlRefusalReason(std::string_view) override {
    return core::notAvailableSentence("Links", reason_);
  }
  bool requestTermination(pid_t) override { return false; }
  Subscription observe(WorkspaceEvent, WorkspaceEventHandler) override { return {}; }

private:
  core::Executor &mainExecutor_;
  std::string reason_;
};

} // namespace vesk::platform
