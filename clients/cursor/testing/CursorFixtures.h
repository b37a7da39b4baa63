#pragma once

// A Cursor home for tests and benchmarks: the state database with its task
// registry and settings, agent transcripts and renderer logs, all written
// under a folder the caller owns.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::clients::cursor::testing {

// One row of the task registry and its header.
struct CursorHeaderRow {
  CursorHeaderRow(std::string composer, std::string workspace = "w1", std::int64_t created = 1'700'000'000'000,
                  std::int64_t lastUpdated = 1'700'000'100'000, std::int64_t order = 1)
      : composerID(std::move(composer)), workspaceID(std::move(workspace)), createdAt(created),
        lastUpdatedAt(lastUpdated), recency(order) {}

  std::string composerID;
  std::string workspaceID;
  std::int64_t createdAt;
  std::int64_t lastUpdatedAt;
  std::int64_t recency;
  bool isArchived = false;
  bool isSubagent = false;
  // The header's JSON text; empty for `agentHeader(composerID)`.
  std::string header;
};

// {"composerId": id, "unifiedMode": "agent"} plus `members` (a JSON object's
// members without braces, such as "\"name\":\"Fix\"").
std::string agentHeader(std::string_view composerID, std::string_view members = {});
// A JSON string literal.
std::string jsonText(std::string_view text);
// Agent tasks "t0".."t<count - 1>" named "Task 0".. in workspace "w1",
// created and updated at one time, "t0" the most recent.
std::vector<CursorHeaderRow> namedTasks(int count);

// SQL texts, for `executeSQL` or `CursorHome::execute`.
std::string cursorStateSchemaSQL();
std::string headerRowSQL(const CursorHeaderRow &row);
std::string itemSQL(std::string_view key, std::string_view value);
std::string sidebarSettingsSQL(std::string_view groupBy = "none", std::string_view sortAgentsBy = "updated",
                               std::string_view sectionOrderByGroupBy = "{}");

// A line of the renderer log. `time` is "2025-04-05 10:00:00.000" or the like.
std::string wakelockAcquiredLine(std::string_view time, std::string_view wakelockID, std::string_view composerID,
                                 std::string_view reason = "agent-loop");
std::string wakelockReleasedLine(std::string_view time, std::string_view wakelockID, std::string_view composerID,
                                 std::string_view reason = "generation-ended");

// A transcript record ending a turn, and an assistant message of one text.
std::string turnEndedRecord(std::string_view status);
std::string assistantTextRecord(std::string_view text);

class CursorHome {
public:
  explicit CursorHome(std::filesystem::path home);

  const std::filesystem::path &home() const { return home_; }
  std::filesystem::path database() const;
  std::filesystem::path projectsRoot() const;
  std::filesystem::path logsRoot() const;

  // Runs SQL against the state database, creating it when missing; throws
  // std::runtime_error with SQLite's message on failure.
  void execute(const std::string &sql) const;
  // The schema, the sidebar settings and these rows.
  void writeRegistry(const std::vector<CursorHeaderRow> &rows) const;

  std::filesystem::path transcript(std::string_view projectFolder, std::string_view composerID) const;
  std::filesystem::path writeTranscript(std::string_view projectFolder, std::string_view composerID,
                                        std::string_view contents) const;
  // "<logsRoot>/<folder>/window1/renderer.log".
  std::filesystem::path rendererLog(std::string_view folder) const;

private:
  std::filesystem::path home_;
};

// Appends to a file, creating it and its folders.
void appendToFile(const std::filesystem::path &path, std::string_view text);
void writeWholeFile(const std::filesystem::path &path, std::string_view text);

} // namespace vesk::clients::cursor::testing
