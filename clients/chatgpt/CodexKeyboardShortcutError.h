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

enum class CodexKeyboardShortcutError {
  accessibilityDenied,
  appUnavailable,
  appLaunchTimedOut,
  commandUnavailable,
  invalidAccelerator,
  invalidKeymap,
  eventCreationFailed,
  restartRequired,
};
std::string_view describe(CodexKeyboardShortcutError error);

using CodexKeyboardShortcutFault = core::Error<CodexKeyboardShortcutError>;

struct CodexKeyboardShortcutFailure {
  using Cause =
      std::variant<CodexKeyboardShortcutFault, platform::FileError, platform::WorkspaceError, core::TaskError>;

  CodexKeyboardShortcutFailure() = default;
  CodexKeyboardShortcutFailure(CodexKeyboardShortcutError kind) : cause(CodexKeyboardShortcutFault(kind)) {}
  CodexKeyboardShortcutFailure(CodexKeyboardShortcutFault fault) : cause(std::move(fault)) {}
  CodexKeyboardShortcutFailure(platform::FileError error) : cause(std::move(error)) {}
  CodexKeyboardShortcutFailure(platform::WorkspaceError error) : cause(std::move(error)) {}
  CodexKeyboardShortcutFailure(core::TaskError error) : cause(std::move(error)) {}

  // The controller's own kind; none for an error passed on.
  std::optional<CodexKeyboardShortcutError> kind() const;
  std::string message() const;

  Cause cause;
};

template <class T = void>
using CodexKeyboardShortcutResult = core::Expected<T, CodexKeyboardShortcutFailure>;

} // namespace vesk::clients
