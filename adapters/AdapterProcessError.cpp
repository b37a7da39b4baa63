/*
 * Turns an adapter failure into text for people: a fixed sentence for each kind, and from it the
 * full text of one error, which depends on the fields that its kind fills.
 */
#include "adapters/AdapterProcessError.h"

namespace vesk::adapters {

std::string_view describe(AdapterProcessFailure failure) {
  using F = AdapterProcessFailure;
  switch (failure) {
  case F::launchFailed:
    return "The adapter could not launch";
  case F::remote:
    return "The adapter answered with an error";
  case F::notApproved:
    return "The adapter has not been approved";
  case F::alreadyRunning:
    return "The adapter is already running";
  case F::notRunning:
    return "The adapter is not running";
  case F::timeout:
    return "The adapter request timed out";
  case F::malformedMessage:
    return "The adapter sent malformed protocol data";
  case F::messageTooLarge:
    return "The adapter sent a message larger than 1 MiB";
  case F::terminated:
    return "The adapter process terminated";
  case F::cancelled:
    return "The adapter request was cancelled";
  case F::failed:
    return "The adapter request failed";
  }
  // The switch has no default, so a compiler can warn about a kind without a sentence. Only a
  // value outside the enumerators gets here.
  return "The adapter request failed";
}

std::string AdapterProcessError::description() const {
  switch (kind) {
  case AdapterProcessFailure::launchFailed:
    return message();
  case AdapterProcessFailure::remote:
    // fromRemote fills both; an error built from the kind alone has no remote and falls back to
    // its detail.
    return remote ? remote->message : detail;
  case AdapterProcessFailure::failed:
    return detail.empty() ? std::string(describe(kind)) : detail;
  case AdapterProcessFailure::timeout:
  case AdapterProcessFailure::malformedMessage:
  case AdapterProcessFailure::messageTooLarge:
    // The sentence, and what went unanswered or was wrong when known.
    return message();
  default:
    return std::string(describe(kind));
  }
}

} // namespace vesk::adapters
