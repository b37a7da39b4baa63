#pragma once

// How driving the ChatGPT desktop application through its keybindings
// fails: one of the controller's own kinds, or an error of the file system,
// the launch or a wait that it passes on unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/Error.h"
#include "core/Expected.h"
#include "core/Task.h"
#include "platform/files/Files.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

enum class ChatGPTKeyboardShortcutError {
  accessibilityDenied,
  appUnavailable,
  appLaunchTimedOut,
  commandUnavailable,
  invalidAccelerator,
  invalidKeymap,
  eventCreationFailed,
  restartRequired,
};
std::string_view describe(ChatGPTKeyboardShortcutError error);

using ChatGPTKeyboardShortcutFault = core::Error<ChatGPTKeyboardShortcutError>;

struct ChatGPTKeyboardShortcutFailure {
  using Cause =
      std::variant<ChatGPTKeyboardShortcutFault, platform::FileError, platform::WorkspaceError, core::TaskError>;

  ChatGPTKeyboardShortcutFailure() = default;
  ChatGPTKeyboardShortcutFailure(ChatGPTKeyboardShortcutError kind) : cause(ChatGPTKeyboardShortcutFault(kind)) {}
  ChatGPTKeyboardShortcutFailure(ChatGPTKeyboardShortcutFault fault) : cause(std::move(fault)) {}
  ChatGPTKeyboardShortcutFailure(platform::FileError error) : cause(std::move(error)) {}
  ChatGPTKeyboardShortcutFailure(platform::WorkspaceError error) : cause(std::move(error)) {}
  ChatGPTKeyboardShortcutFailure(core::TaskError error) : cause(std::move(error)) {}

  // The controller's own kind; none for an error passed on.
  std::optional<ChatGPTKeyboardShortcutError> kind() const;
  std::string message() const;

  Cause cause;
};

template <class T = void>
using ChatGPTKeyboardShortcutResult = core::Expected<T, ChatGPTKeyboardShortcutFailure>;

} // namespace vesk::clients
