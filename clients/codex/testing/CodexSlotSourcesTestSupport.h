#pragma once

// The slot refresh's real sources for tests and benchmarks that run it over
// real files and the simulated desktop, as the live set makes them, with
// the sidebar reader trusted and keeping no search records (they would go
// to the shared center).

#include <memory>

#include "clients/chatgpt/ChatGPTSidebarAccessibilityReader.h"
#include "platform/accessibility/Accessibility.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients::codex::testing {

inline std::shared_ptr<ChatGPTSidebarAccessibilityReader>
simulatedSidebarRows(platform::AccessibilityService &accessibility, core::Executor &main,
                     platform::Workspace &workspace) {
  return std::make_shared<ChatGPTSidebarAccessibilityReader>(
      accessibility, main, [] { return true; }, ChatGPTSidebarAccessibilityReader::runningApplicationLookup(workspace),
      [](const ChatGPTSidebarSearchEvent &) {});
}

} // namespace vesk::clients::codex::testing
