#pragma once

// The model and reasoning effort last used in a thread, read from the Codex
// runtime's own thread database. The database belongs to the runtime: it is
// only ever opened read-only, and nothing in it is relied on beyond the
// `threads` table's `id`, `model` and `reasoning_effort` columns.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "automation/AutomationError.h"
#include "core/EventLoop.h"
#include "core/Task.h"

namespace vesk::core {
class SerialQueue;
}

namespace vesk::clients {

struct CodexThreadSettings {
  std::string model;
  std::string reasoningEffort;
  friend bool operator==(const CodexThreadSettings &, const CodexThreadSettings &) = default;
};

// A plain value with no state of its own: any thread may call it. Each read
// opens the database, runs one query and closes it again (a locked database
// fails at once rather than waiting). The database is another program's: a
// read may take up to the storage's work bound (two seconds), so it runs on
// a serial queue, never on the main executor.
struct CodexThreadSettingsReader {
  static constexpr const char *query = "SELECT model, reasoning_effort FROM threads WHERE id = ? LIMIT 1";

  // ".codex/state_5.sqlite" in the user's home folder.
  static std::filesystem::path defaultDatabasePath();

  std::filesystem::path databasePath = defaultDatabasePath();

  // Both values as stored, untrimmed (an empty string is a value). Nothing
  // when the file cannot be read, the query fails, no row has the id, or
  // either value is not text: a NULL or a number. A BLOB arrives as its
  // Base64 text and counts as text. Errors are not logged: without settings
  // the caller falls back to the catalogue's default.
  std::optional<CodexThreadSettings> read(const std::string &threadID) const;
  // The same, with the query's failure kept (a `timeout` is a read over
  // the work bound).
  automation::AutomationResult<std::optional<CodexThreadSettings>> lookUp(const std::string &threadID) const;
};

// A thread's model and reasoning effort from the thread database, as the
// Codex service reads them. The read ends on the executor that awaited it.
class CodexThreadSettingsSource {
public:
  virtual ~CodexThreadSettingsSource() = default;
  virtual core::Task<std::optional<CodexThreadSettings>> read(std::string threadID) = 0;
};

// Reads on a serial queue of its own (`queue`, made by its owner), so a
// database that is slow to answer (up to the storage's work bound) never
// holds the main executor. A read over that bound is a read without
// settings; the first one is logged.
class CodexQueuedThreadSettingsReader final : public CodexThreadSettingsSource {
public:
  static constexpr const char *queueLabel = "com.tarnel.vesknimbo.codex-thread-settings";

  CodexQueuedThreadSettingsReader(std::unique_ptr<core::SerialQueue> queue, std::filesystem::path database);
  // Lets a read under way finish; must not run on the reader's queue.
  ~CodexQueuedThreadSettingsReader() override;
  core::Task<std::optional<CodexThreadSettings>> read(std::string threadID) override;

  // The reader and what has been logged, shared with the reads under way.
  struct State;

private:
  std::shared_ptr<State> state_;
  std::unique_ptr<core::SerialQueue> queue_;
};

} // namespace vesk::clients
