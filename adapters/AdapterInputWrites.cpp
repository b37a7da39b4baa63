/*
 * Turns errors from the line coder and the input channel into the AdapterProcessError a caller
 * gets. The functions share no state and each covers one stage: unsendableLine a message with no
 * line to send, refusedWrite a line the channel would not queue, writtenInputFailure a queued
 * write that has finished.
 */
#include "adapters/AdapterInputWrites.h"

namespace vesk::adapters {

AdapterProcessError unsendableLine(const AdapterLineError &error) {
  if (error.kind == AdapterLineFailure::messageTooLarge)
    return AdapterProcessError(AdapterProcessFailure::messageTooLarge);
  return AdapterProcessError(AdapterProcessFailure::failed, error.message());
}

std::string closedInputFailure(const automation::AutomationError &error) {
  return std::string(adapterClosedInputMessage) + ": " + error.description();
}

AdapterProcessError refusedWrite(const automation::AutomationError &error) {
  if (error.kind == automation::AutomationFailure::invalidRequest)
    return AdapterProcessError(AdapterProcessFailure::failed, adapterClosedInputMessage);
  if (error.kind == automation::AutomationFailure::outputLimitExceeded)
    return AdapterProcessError(AdapterProcessFailure::failed, adapterNotReadingMessage);
  // Neither a closed input nor a full backlog, so the error's own text stands alone.
  return AdapterProcessError(AdapterProcessFailure::failed, error.description());
}

std::optional<AdapterProcessError> writtenInputFailure(const automation::AutomationResult<void> &written,
                                                       bool closedBeforeItsEnd) {
  if (written) {
    if (closedBeforeItsEnd)
      return AdapterProcessError(AdapterProcessFailure::failed, adapterClosedInputMessage);
    return std::nullopt;
  }
  const auto kind = written.error().kind;
  // Tested before the general return below, which would report a stop as "The adapter closed its
  // input: stopped".
  if (kind == automation::AutomationFailure::cancelled || kind == automation::AutomationFailure::targetUnavailable)
    return std::nullopt;
  return AdapterProcessError(AdapterProcessFailure::failed, closedInputFailure(written.error()));
}

} // namespace vesk::adapters
