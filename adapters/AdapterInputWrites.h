#pragma once

// What a write to an adapter's input comes to: a record made into a
// message's params, a write the channel would not queue, and a queued
// write's outcome read as the failure of what it carried. Shared by the
// writer of requests, notifications and replies and the realtime writer.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "adapters/AdapterProcessError.h"
#include "adapters/AdapterRPCMessage.h"
#include "adapters/ClientValueCodec.h"
#include "automation/AutomationError.h"
#include "domain/ClientValue.h"

namespace vesk::adapters {

// A write the child's input no longer takes.
inline constexpr const char *adapterClosedInputMessage = "The adapter closed its input";
// Realtime input the child has taken none of for a while, or a write
// refused because the child has not taken the 4 MiB written before it.
inline constexpr const char *adapterNotReadingMessage = "The adapter does not read its input";

// A record as a message's params; one the coder refuses fails the message.
template <class Record>
AdapterProcessResult<domain::ClientValue> encodedParams(const Record &record) {
  auto value = ClientValueCodec::encode(record);
  if (!value)
    return core::Unexpected(AdapterProcessError(AdapterProcessFailure::failed, value.error().message()));
  return std::move(*value);
}

// A message the host will not send: its line is over 1 MiB
// (`messageTooLarge`), or the coder refused it.
AdapterProcessError unsendableLine(const AdapterLineError &error);

// A write the child's input refused after taking it into the queue: the
// child closed its input (the system's text says how).
std::string closedInputFailure(const automation::AutomationError &error);

// A write the channel would not queue. Every line is within the channel's
// one-write limit, so an invalid request means its input no longer takes
// writes; past its backlog, the adapter has not taken the 4 MiB written
// before.
AdapterProcessError refusedWrite(const automation::AutomationError &error);

// What a queued write's outcome means for what it carried. In the sandbox
// a write succeeds whether the adapter still reads or not, so the caller
// says whether the adapter closed its input before reading to the write's
// end (`closedBeforeItsEnd`, looked at only after a success). A stop or
// the child's end fails every caller on its own road and fails nothing
// here; any other refusal is a child that closed its input.
std::optional<AdapterProcessError> writtenInputFailure(const automation::AutomationResult<void> &written,
                                                       bool closedBeforeItsEnd);

} // namespace vesk::adapters
