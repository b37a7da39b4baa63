#pragma once

#include <optional>
#include <string>

#include "core/JsonFwd.h"

namespace vesk::domain {

// One choice that a setting or a behaviour offers; a select interaction
// names it by id.
struct ClientOption {
  std::string id;
  std::string title;
  std::optional<std::string> detail;
  bool isAvailable = true;

  friend bool operator==(const ClientOption &, const ClientOption &) = default;
};
VESK_JSON_CODABLE(ClientOption);

} // namespace vesk::domain
