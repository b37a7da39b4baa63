#pragma once

// The one error of the Cursor client: a stable failure code for results and
// the sentence shown to people.

#include <string>

#include "domain/ClientAction.h"

namespace vesk::domain {

struct CursorIntegrationError {
  ClientActionFailure failure = ClientActionFailure::internalFailure;
  std::string message;

  // The message, or a fixed sentence when it is empty.
  std::string description() const;

  friend bool operator==(const CursorIntegrationError &, const CursorIntegrationError &) = default;
};

} // namespace vesk::domain
