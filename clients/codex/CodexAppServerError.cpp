/*
 * Turns a failure kind of the Codex App Server client into text for people. `describe` holds one
 * fixed sentence per kind, and `description()` uses the stored detail where that says more,
 * falling back to `describe` for the other kinds.
 */
#include "clients/codex/CodexAppServerError.h"

namespace vesk::clients {

std::string_view describe(CodexAppServerFailure failure) {
  switch (failure) {
  case CodexAppServerFailure::processFailed:
    return "Codex App Server failed";
  case CodexAppServerFailure::rpc:
    return "Codex App Server request failed";
  case CodexAppServerFailure::executableMissing:
    return "ChatGPT's bundled Codex runtime was not found";
  case CodexAppServerFailure::invalidResponse:
    return "Codex App Server returned an invalid response";
  case CodexAppServerFailure::terminated:
    return "Codex App Server stopped";
  case CodexAppServerFailure::timeout:
    return "Codex App Server request timed out";
  case CodexAppServerFailure::automationFailed:
    return "Codex App Server could not use a system service";
  }
  return "Codex App Server failed";
}

// The base is initialized before the member, so `error.description()` reads the error while it is
// still whole; only then is it moved into `automationError`.
CodexAppServerError::CodexAppServerError(automation::AutomationError error)
    : core::Error<CodexAppServerFailure>(CodexAppServerFailure::automationFailed, error.description()),
      automationError(std::move(error)) {}

std::string CodexAppServerError::description() const {
  switch (kind) {
  case CodexAppServerFailure::processFailed:
    return "Codex App Server failed: " + detail;
  case CodexAppServerFailure::rpc:
  case CodexAppServerFailure::automationFailed:
    return detail;
  default:
    return std::string(describe(kind));
  }
}

} // namespace vesk::clients
