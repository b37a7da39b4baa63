#pragma once

// The slot refresh's real sources behind the service's interfaces, for
// tests and benchmarks that run it over real files and the simulated
// desktop: the global state file, the sidebar rows read through
// Accessibility, the resolver and the thread database.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clients/chatgpt/ChatGPTSidebarState.h"
#include "clients/chatgpt/CodexAcrylicSlotResolver.h"
#include "clients/chatgpt/CodexSidebarAccessibilityReader.h"
#include "clients/codex/CodexIntegrationDependencies.h"
#include "clients/codex/CodexThreadSettingsReader.h"

namespace vesk::clients::testing {

class StateFileSidebar final : public CodexSidebarStateSource {
public:
  explicit StateFileSidebar(std::filesystem::path stateURL) : reader_(std::move(stateURL)) {}
  ChatGPTSidebarStateResult read() const override { return reader_.read(); }

private:
  ChatGPTSidebarStateReader reader_;
};

// The reader keeps no search records: they would go to the shared center.
class AccessibilitySidebarRows final : public CodexSidebarRowsSource {
public:
  AccessibilitySidebarRows(platform::AccessibilityService &accessibility, core::Executor &main,
                           platform::Workspace &workspace)
      : reader_(accessibility, main, [] { return true; },
                CodexSidebarAccessibilityReader::runningApplicationLookup(workspace),
                [](const CodexSidebarSearchEvent &) {}) {}
  std::optional<std::vector<std::string>>
  visibleTaskTitles(const std::optional<observability::ObservabilityTraceContext> &trace) override {
    return reader_.visibleTaskTitles(trace);
  }
  void stopObserving() override { reader_.stopObserving(); }
  void setOnChange(std::function<void()> onChange) override { reader_.setOnChange(std::move(onChange)); }

private:
  CodexSidebarAccessibilityReader reader_;
};

class SidebarSlotResolver final : public CodexSlotResolving {
public:
  CodexAcrylicSlotResolution resolve(const ChatGPTSidebarState &state,
                                     const std::vector<domain::CodexThreadDescriptor> &threads,
                                     const std::optional<std::vector<std::string>> &visibleTitles) const override {
    return CodexAcrylicSlotResolver::resolve(state, threads, visibleTitles);
  }
};

class DatabaseThreadSettings final : public CodexThreadSettingsSource {
public:
  explicit DatabaseThreadSettings(std::filesystem::path database) { reader_.databasePath = std::move(database); }
  std::optional<CodexThreadSettings> read(const std::string &threadID) override { return reader_.read(threadID); }

private:
  CodexThreadSettingsReader reader_;
};

} // namespace vesk::clients::testing
