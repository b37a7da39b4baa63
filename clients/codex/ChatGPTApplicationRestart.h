#pragma once

// Restarting the ChatGPT desktop application, as the host window offers
// (a new keybinding takes effect only in a fresh process).

#include <chrono>

#include "core/Task.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

inline constexpr std::chrono::milliseconds chatGPTQuitCheckInterval{100};
inline constexpr int chatGPTQuitChecks = 40;

// Asks the running application to quit normally, waits for it to end
// (checking every 0.1 s, at most 40 times, on the running executor's
// clock), then opens it again without bringing it forward; an application
// that does not quit in time is opened anyway. Nothing happens when the
// application is not installed. The open's outcome is not reported.
// `workspace` must outlive the task.
core::Task<void> restartChatGPTApplication(platform::Workspace &workspace);

} // namespace vesk::clients
