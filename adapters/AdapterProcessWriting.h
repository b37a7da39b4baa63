#pragma once

// What AdapterProcess's writers share: the one of requests, notifications
// and replies (AdapterProcess.cpp) and the one of realtime input
// (AdapterProcessRealtime.cpp). Private to those files.

#include <string>
#include <utility>

#include "adapters/AdapterProcess.h"
#include "adapters/AdapterProcessError.h"
#include "adapters/ClientValueCodec.h"
#include "automation/AutomationError.h"
#include "domain/ClientValue.h"

namespace vesk::adapters {

// A record as a message's params; one the coder refuses fails the message.
template <class Record>
AdapterProcessResult<domain::ClientValue> encodedParams(const Record &record) {
  auto value = ClientValueCodec::encode(record);
  if (!value)
    return core::Unexpected(AdapterProcessError(AdapterProcessFailure::failed, value.error().message()));
  return std::move(*value);
}

// A write the child's input refused after taking it into the queue: the
// child closed its input (the system's text says how).
inline std::string closedInputFailure(const automation::AutomationError &error) {
  return std::string(AdapterProcess::closedInputMessage) + ": " + error.description();
}

// A write the channel would not queue. Every line is within the channel's
// one-write limit, so an invalid request means its input no longer takes
// writes; past its backlog, the adapter has not taken the 4 MiB written
// before.
inline AdapterProcessError refusedWrite(const automation::AutomationError &error) {
  if (error.kind == automation::AutomationFailure::invalidRequest)
    return AdapterProcessError(AdapterProcessFailure::failed, AdapterProcess::closedInputMessage);
  if (error.kind == automation::AutomationFailure::outputLimitExceeded)
    return AdapterProcessError(AdapterProcessFailure::failed, AdapterProcess::notReadingMessage);
  return AdapterProcessError(AdapterProcessFailure::failed, error.description());
}

} // namespace vesk::adapters
