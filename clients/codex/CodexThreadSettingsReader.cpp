/*
 * Looks up one thread's model and reasoning effort in the runtime's SQLite database, either
 * directly on the calling thread or as a task on a serial queue. Both ways go through lookUp,
 * which keeps a failed query apart from a thread without settings; the two read methods merge them
 * into nothing. Queued reads share one State, which holds the database path and the flag that
 * limits logging.
 */
#include "clients/codex/CodexThreadSettingsReader.h"

#include <atomic>

#include "automation/ReadOnlyStorage.h"
#include "core/EventLoop.h"
#include "domain/ClientValue.h"
#include "observability/ObservabilityCenter.h"
#include "platform/paths/Paths.h"

namespace vesk::clients {

std::filesystem::path CodexThreadSettingsReader::defaultDatabasePath() {
  return platform::homeDirectory() / ".codex" / "state_5.sqlite";
}

std::optional<CodexThreadSettings> CodexThreadSettingsReader::read(const std::string &threadID) const {
  // The outer layer is the query's failure, the inner one a thread without usable settings.
  // Callers of read see both as nullopt.
  auto settings = lookUp(threadID);
  return settings ? std::move(*settings) : std::nullopt;
}

automation::AutomationResult<std::optional<CodexThreadSettings>>
CodexThreadSettingsReader::lookUp(const std::string &threadID) const {
  // The id is bound, never pasted into the text: a quote or a semicolon in
  // it only fails to match.
  auto rows = automation::ReadOnlyStorage().query(databasePath, query, {domain::ClientValue::string(threadID)}, 1);
  if (!rows)
    return core::Unexpected(std::move(rows).error());
  if (rows->empty())
    return std::nullopt;
  const auto &values = rows->front().values;
  // Gives null for a column that is absent as well as for a value that is not text. The pointer
  // leads into rows, so the strings are copied before this function returns.
  auto text = [&values](const char *column) -> const std::string * {
    auto found = values.find(column);
    return found == values.end() ? nullptr : found->second.asString();
  };
  const std::string *model = text("model");
  const std::string *reasoningEffort = text("reasoning_effort");
  if (!model || !reasoningEffort)
    return std::nullopt;
  return std::optional<CodexThreadSettings>(CodexThreadSettings{*model, *reasoningEffort});
}

struct CodexQueuedThreadSettingsReader::State {
  CodexThreadSettingsReader reader;
  observability::ObservabilityLog logger{observability::ObservabilityDomain::codex, "codex.threadSettings"};
  std::atomic<bool> overBudgetLogged = false;
};

CodexQueuedThreadSettingsReader::CodexQueuedThreadSettingsReader(std::unique_ptr<core::SerialQueue> queue,
                                                                 std::filesystem::path database)
    : state_(std::make_shared<State>()), queue_(std::move(queue)) {
  state_->reader.databasePath = std::move(database);
}

// queue_ is declared after state_ and so is destroyed first, while this object still holds the
// state.
CodexQueuedThreadSettingsReader::~CodexQueuedThreadSettingsReader() = default;

namespace {

core::Task<std::optional<CodexThreadSettings>>
readOnQueue(std::shared_ptr<CodexQueuedThreadSettingsReader::State> state, core::Executor &queue,
            std::string threadID);

} // namespace

core::Task<std::optional<CodexThreadSettings>> CodexQueuedThreadSettingsReader::read(std::string threadID) {
  // The task owns its id and a share of the state but merely borrows the queue, so this reader
  // must outlive the task's move onto it.
  return readOnQueue(state_, *queue_, std::move(threadID));
}

namespace {

core::Task<std::optional<CodexThreadSettings>>
readOnQueue(std::shared_ptr<CodexQueuedThreadSettingsReader::State> state, core::Executor &queue,
            std::string threadID) {
  // From here on the code runs on the queue, where lookUp may block without holding up the
  // awaiting executor.
  co_await core::resumeOn(queue);
  auto settings = state->reader.lookUp(threadID);
  if (settings)
    co_return std::move(*settings);
  // A database that keeps the query busy past the bound would do so at
  // every refresh: once in the log is enough to tell.
  if (settings.error().kind == automation::AutomationFailure::timeout && !state->overBudgetLogged.exchange(true))
    state->logger.warning();
  co_return std::nullopt;
}

} // namespace

} // namespace vesk::clients
