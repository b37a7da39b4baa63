#pragma once

// What serves an adapter's "technique." requests: the technique broker in
// the program, a recording double in tests. The adapter process starts each
// request on the main executor and writes the reply from its own queue.

#include <cstddef>
#include <optional>
#include <string>

#include "automation/AutomationContext.h"
#include "automation/AutomationError.h"
#include "core/Expected.h"
#include "core/Task.h"
#include "domain/ClientValue.h"

namespace vesk::adapters {

class TechniqueHandler {
public:
  virtual ~TechniqueHandler() = default;

  // `method` begins with "technique."; `context` names the adapter and the
  // request's trace. `maximumResultBytes` is the room the reply line for
  // this request leaves for the result's JSON: a larger result cannot be
  // sent, so the handler refuses it or packs it to fit. A failure's
  // description reaches the adapter as the reply's message.
  virtual core::Task<core::Expected<domain::ClientValue, automation::AutomationError>>
  handle(std::string method, std::optional<domain::ClientValue> params, automation::AutomationContext context,
         std::size_t maximumResultBytes) = 0;
};

} // namespace vesk::adapters
