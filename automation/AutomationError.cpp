/*
 * Maps each failure kind to its fixed sentence, and an errno to an AutomationError whose kind
 * callers can branch on.
 */
#include "automation/AutomationError.h"

#include <cerrno>

#include "core/Error.h"

namespace vesk::automation {

std::string_view describe(AutomationFailure failure) {
  switch (failure) {
  case AutomationFailure::permissionDenied:
    return "A system permission that the automation needs is missing";
  case AutomationFailure::targetUnavailable:
    return "The automation target is not available";
  case AutomationFailure::invalidRequest:
    return "The automation request is invalid";
  case AutomationFailure::unsupported:
    return "The system does not offer the automation operation";
  case AutomationFailure::creationFailed:
    return "The system could not create what the automation needs";
  case AutomationFailure::launchFailed:
    return "The process, application or address could not be started or opened";
  case AutomationFailure::timeout:
    return "The automation call ran past its deadline";
  case AutomationFailure::cancelled:
    return "The automation call was cancelled";
  case AutomationFailure::outputLimitExceeded:
    return "The output grew past its byte limit";
  case AutomationFailure::protocolViolation:
    return "The data does not have the form it must have";
  case AutomationFailure::verificationFailed:
    return "The effect of the automation call could not be confirmed";
  case AutomationFailure::ioFailure:
    return "A file, pipe or watch operation failed";
  }
  // Reached only by a value that names no enumerator. With no default in the switch, a compiler
  // that checks enum switches can report a kind added without a sentence.
  return "A file, pipe or watch operation failed";
}

// An errno not listed keeps the ioFailure set at the start, as EPIPE does. ENOENT with "/tmp/a"
// gives targetUnavailable and the detail "/tmp/a: " plus the system's text.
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
  // Without a subject the detail is the system's text alone, with no leading ": ".
  if (!subject.empty()) {
    detail = subject;
    detail += ": ";
  }
  detail += core::systemErrorText(errorNumber);
  // The errno is kept because several share one kind: CheckedDatabase::open tells a missing
  // companion from other unavailable targets by ENOENT.
  return AutomationError(failure, std::move(detail), errorNumber);
}

} // namespace vesk::automation
