#include "clients/codex/CodexThreadSettingsReader.h"

#include "automation/ReadOnlyStorage.h"
#include "domain/ClientValue.h"
#include "platform/paths/Paths.h"

namespace vesk::clients {

std::filesystem::path CodexThreadSettingsReader::defaultDatabasePath() {
  return platform::homeDirectory() / ".codex" / "state_5.sqlite";
}

std::optional<CodexThreadSettings> CodexThreadSettingsReader::read(const std::string &threadID) const {
  // The id is bound, never pasted into the text: a quote or a semicolon in
  // it only fails to match.
  auto rows = automation::ReadOnlyStorage().query(databasePath, query, {domain::ClientValue::string(threadID)}, 1);
  if (!rows || rows->empty())
    return std::nullopt;
  const auto &values = rows->front().values;
  auto text = [&values](const char *column) -> const std::string * {
    auto found = values.find(column);
    return found == values.end() ? nullptr : found->second.asString();
  };
  const std::string *model = text("model");
  const std::string *reasoningEffort = text("reasoning_effort");
  if (!model || !reasoningEffort)
    return std::nullopt;
  return CodexThreadSettings{*model, *reasoningEffort};
}

} // namespace vesk::clients
