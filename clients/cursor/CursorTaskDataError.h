#pragma once

// How reading Cursor's task data fails: with the Cursor client's own error,
// with the JSON reader's error for a header or settings text that does not
// parse, or with the storage's error for a failing selected-task query.

#include <string>
#include <variant>

#include "automation/AutomationError.h"
#include "core/Expected.h"
#include "core/JsonFwd.h"
#include "domain/CursorIntegrationError.h"

namespace vesk::clients {

struct CursorTaskDataError {
  std::variant<domain::CursorIntegrationError, json::CodingError, automation::AutomationError> cause;

  CursorTaskDataError() : cause(domain::CursorIntegrationError{}) {}
  CursorTaskDataError(domain::CursorIntegrationError error) : cause(std::move(error)) {}
  CursorTaskDataError(json::CodingError error) : cause(std::move(error)) {}
  CursorTaskDataError(automation::AutomationError error) : cause(std::move(error)) {}

  // The Cursor client's error, when it is one.
  const domain::CursorIntegrationError *integrationError() const {
    return std::get_if<domain::CursorIntegrationError>(&cause);
  }
  // The text for people.
  std::string description() const;

  friend bool operator==(const CursorTaskDataError &, const CursorTaskDataError &) = default;
};

template <class T>
using CursorTaskDataResult = core::Expected<T, CursorTaskDataError>;

inline core::Unexpected<CursorTaskDataError> cursorFailure(domain::ClientActionFailure failure, std::string message) {
  return core::Unexpected<CursorTaskDataError>(domain::CursorIntegrationError{failure, std::move(message)});
}

} // namespace vesk::clients
