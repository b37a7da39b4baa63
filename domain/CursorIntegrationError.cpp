/*
 * Gives an error without a message a fixed sentence to show.
 */
#include "domain/CursorIntegrationError.h"

namespace vesk::domain {

std::string CursorIntegrationError::description() const {
  return message.empty() ? std::string("Cursor integration failed") : message;
}

} // namespace vesk::domain
