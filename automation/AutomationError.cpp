#include "automation/AutomationError.h"

#include <cerrno>

#include "core/Error.h"

namespace vesk::automation {

std::string_view rawValue(AutomationFailure failure) { return core::enumName(failure); }

std::optional<AutomationFailure> automationFailureFromRawValue(std::string_view text) {
  return core::enumFromName<AutomationFailure>(text);
}

AutomationError systemFailure(int errorNumber, std::string_view subject) {
  AutomationFailure failure = AutomationFailure::ioFailure;
  switch (errorNumber) {
  case ENOENT:
  case ENOTDIR:
  case ECONNREFUSED:
  case ENXIO:
  case ESRCH:
    failure = AutomationFailure::targetUnavailable;
    break;
  case EACCES:
  case EPERM:
    failure = AutomationFailure::permissionDenied;
    break;
  case ECANCELED:
    failure = AutomationFailure::cancelled;
    break;
  case ETIMEDOUT:
    failure = AutomationFailure::timeout;
    break;
  default:
    break;
  }
  std::string detail;
  if (!subject.empty()) {
    detail = subject;
    detail += ": ";
  }
  detail += core::systemErrorText(errorNumber);
  return AutomationError(failure, std::move(detail), errorNumber);
}

} // namespace vesk::automation
