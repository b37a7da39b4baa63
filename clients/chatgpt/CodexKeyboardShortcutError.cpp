/*
 * Gives each failure kind its sentence and lets callers treat a failure uniformly, whichever of
 * the variant's error types it holds.
 */
#include "clients/chatgpt/CodexKeyboardShortcutError.h"

namespace vesk::clients {

std::string_view describe(CodexKeyboardShortcutError error) {
  switch (error) {
  case CodexKeyboardShortcutError::accessibilityDenied:
    return "The host is not trusted for Accessibility";
  case CodexKeyboardShortcutError::appUnavailable:
    return "ChatGPT is not available";
  case CodexKeyboardShortcutError::appLaunchTimedOut:
    return "ChatGPT did not finish launching in time";
  case CodexKeyboardShortcutError::commandUnavailable:
    return "The ChatGPT command has no shortcut";
  case CodexKeyboardShortcutError::invalidAccelerator:
    return "The ChatGPT command's shortcut cannot be read";
  case CodexKeyboardShortcutError::invalidKeymap:
    return "The ChatGPT keybindings file cannot be read";
  case CodexKeyboardShortcutError::eventCreationFailed:
    return "The key stroke could not be made";
  case CodexKeyboardShortcutError::restartRequired:
    return "ChatGPT must be restarted to use the new shortcut";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, compilers
  // can warn when a new kind lacks a sentence.
  return "The ChatGPT shortcut failed";
}

std::optional<CodexKeyboardShortcutError> CodexKeyboardShortcutFailure::kind() const {
  // get_if yields null when the variant holds another type, so an error passed on has no kind.
  if (const auto *fault = std::get_if<CodexKeyboardShortcutFault>(&cause))
    return fault->kind;
  return std::nullopt;
}

std::string CodexKeyboardShortcutFailure::message() const {
  // The generic lambda is compiled for each alternative of Cause, so a type added there must also
  // offer message().
  return std::visit([](const auto &error) { return error.message(); }, cause);
}

} // namespace vesk::clients
