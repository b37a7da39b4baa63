/*
 * Turns whichever of the three causes the error holds into its text for people; the final std::get
 * is reached only for an AutomationError.
 */
#include "clients/cursor/CursorTaskDataError.h"

#include "core/JsonCoding.h"

namespace vesk::clients {

std::string CursorTaskDataError::description() const {
  if (auto integration = std::get_if<domain::CursorIntegrationError>(&cause))
    return integration->description();
  if (auto coding = std::get_if<json::CodingError>(&cause))
    return coding->message();
  return std::get<automation::AutomationError>(cause).description();
}

} // namespace vesk::clients
