/*
 * Turns a failed ChatGPT shortcut into text and, where the controller itself raised it, into a
 * kind. The failure holds a variant of four error types, so kind() looks for one of them while
 * message() asks whichever is held.
 */
#include "clients/chatgpt/ChatGPTKeyboardShortcutError.h"

namespace vesk::clients {

std::string_view describe(ChatGPTKeyboardShortcutError error) {
  switch (error) {
  case ChatGPTKeyboardShortcutError::accessibilityDenied:
    return "The host is not trusted for Accessibility";
  case ChatGPTKeyboardShortcutError::appUnavailable:
    return "ChatGPT is not available";
  case ChatGPTKeyboardShortcutError::appLaunchTimedOut:
    return "ChatGPT did not finish launching in time";
  case ChatGPTKeyboardShortcutError::commandUnavailable:
    return "The ChatGPT command has no shortcut";
  case ChatGPTKeyboardShortcutError::invalidAccelerator:
    return "The ChatGPT command's shortcut cannot be read";
  case ChatGPTKeyboardShortcutError::invalidKeymap:
    return "The ChatGPT keybindings file cannot be read";
  case ChatGPTKeyboardShortcutError::eventCreationFailed:
    return "The key stroke could not be made";
  case ChatGPTKeyboardShortcutError::restartRequired:
    return "ChatGPT must be restarted to use the new shortcut";
  }
  // Reached only by a value that matches no enumerator, since each case above returns.
  return "The ChatGPT shortcut failed";
}

std::optional<ChatGPTKeyboardShortcutError> ChatGPTKeyboardShortcutFailure::kind() const {
  if (const auto *fault = std::get_if<ChatGPTKeyboardShortcutFault>(&cause))
    return fault->kind;
  return std::nullopt;
}

std::string ChatGPTKeyboardShortcutFailure::message() const {
  // Each type in Cause must offer message() with one common return type, or this visit does not
  // compile.
  return std::visit([](const auto &error) { return error.message(); }, cause);
}

} // namespace vesk::clients
