#pragma once

#include <optional>
#include <string>

#include "core/JsonFwd.h"
#include "core/Time.h"

namespace vesk::domain {

// The short preview of one agent task that the controller shows on request:
// its title, its latest assistant message and the times of its latest turn.
struct AgentTaskPreview {
  std::string taskID; // also the preview's identity
  std::string title;
  std::string latestAssistantMessage;
  std::optional<core::Date> turnStartedAt;
  std::optional<core::Date> turnCompletedAt; // absent while the turn runs

  const std::string &id() const { return taskID; }

  friend bool operator==(const AgentTaskPreview &, const AgentTaskPreview &) = default;
};
VESK_JSON_CODABLE(AgentTaskPreview);

} // namespace vesk::domain
