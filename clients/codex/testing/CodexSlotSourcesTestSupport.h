#pragma once

// The slot refresh's real sources for tests and benchmarks that run it over
// real files and the simulated desktop: the channels the live set uses, with
// the sidebar reader trusted and keeping no search records (they would go
// to the shared center).

#include <memory>

#include "clients/codex/CodexIntegrationDependencies.h"
#include "platform/accessibility/Accessibility.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients::codex::testing {

using StateFileSidebar = ChatGPTSidebarStateChannel;
using SidebarSlotResolver = CodexSlotResolverChannel;
using DatabaseThreadSettings = CodexThreadSettingsChannel;

inline std::shared_ptr<CodexSidebarRowsChannel>
simulatedSidebarRows(platform::AccessibilityService &accessibility, core::Executor &main,
                     platform::Workspace &workspace) {
  return std::make_shared<CodexSidebarRowsChannel>(
      accessibility, main, [] { return true; }, ChatGPTSidebarAccessibilityReader::runningApplicationLookup(workspace),
      [](const ChatGPTSidebarSearchEvent &) {});
}

} // namespace vesk::clients::codex::testing
