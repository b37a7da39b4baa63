#pragma once

// The errors of the Codex app-server client and of the readers of its
// results. Each kind has its text for people (`description()`); the
// failures of the automation primitives that the client uses (the command
// runner that reads the version, the channel's writes) arrive unchanged
// inside `automationFailed`.

#include <optional>
#include <string>
#include <string_view>

#include "automation/AutomationError.h"
#include "core/Error.h"
#include "core/Expected.h"

namespace vesk::clients {

enum class CodexAppServerFailure {
  processFailed,     // the detail says why: the exit, or the failed start
  rpc,               // the detail is the server's own message
  executableMissing,
  invalidResponse,
  terminated,
  timeout,
  automationFailed,  // the primitive's error is in `automationError`
};

std::string_view describe(CodexAppServerFailure failure);

struct CodexAppServerError : core::Error<CodexAppServerFailure> {
  CodexAppServerError() = default;
  CodexAppServerError(CodexAppServerFailure failure, std::string detail = {})
      : core::Error<CodexAppServerFailure>(failure, std::move(detail)) {}
  explicit CodexAppServerError(automation::AutomationError error);

  std::optional<automation::AutomationError> automationError;

  // The text shown to people: "Codex App Server failed: " and the detail,
  // the server's message for `rpc`, the primitive's own description for
  // `automationFailed`, and the kind's sentence otherwise.
  std::string description() const;

  friend bool operator==(const CodexAppServerError &, const CodexAppServerError &) = default;
};

template <class T>
using CodexResult = core::Expected<T, CodexAppServerError>;

inline core::Unexpected<CodexAppServerError> codexFailure(CodexAppServerFailure failure,
                                                          std::string detail = {}) {
  return core::Unexpected(CodexAppServerError(failure, std::move(detail)));
}

} // namespace vesk::clients
