#pragma once

// Cursor's task registry, read-only: the agent tasks of Cursor's state
// database in the order of Cursor's agent sidebar, the task Cursor has
// selected, one task's preview, and where each task's agent transcript
// lies. Pinned to one known shape of the registry: another shape is
// refused, never guessed at. Any thread may call it. The transcripts are
// read by one CursorTranscriptReader that copies of the index share, which
// keeps what it derives from each with the file's identity, so that a
// refresh reads only the transcripts that changed since the last one.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "automation/ReadOnlyStorage.h"
#include "clients/cursor/CursorLifecycleLog.h"
#include "clients/cursor/CursorTaskDataError.h"
#include "core/Time.h"
#include "domain/AgentTaskPreview.h"
#include "domain/ClientStateSnapshot.h"
#include "domain/ClientValue.h"

namespace vesk::clients {

class CursorTranscriptReader;

class CursorComposerHeaderIndex {
public:
  // One task as the registry holds it.
  struct Entry {
    std::string id;
    std::string workspaceID;
    std::string title;
    std::string subtitle;
    std::int64_t timestamp = 0; // milliseconds since 1970
    std::int64_t recency = 0;   // never negative
    std::vector<std::string> trackedRepositories;
    bool hasUnreadMessages = false;
    bool hasBlockingPendingActions = false;
    bool latestTurnFailed = false;
  };

  // A row that passed the registry's rules, before its transcript is read.
  struct Row {
    Entry entry;
    std::optional<std::string> workspaceFolderPath;
    // Where its transcript lies (transcriptURL), found once per read of the
    // registry.
    std::optional<std::filesystem::path> transcript;
  };

  struct SidebarOrdering {
    std::string groupBy;
    std::vector<std::string> sectionOrder;
    friend bool operator==(const SidebarOrdering &, const SidebarOrdering &) = default;
  };

  // The header query reads at most this many candidates, those of highest
  // recency.
  static constexpr std::int64_t maximumCandidateRows = 500;

  static constexpr const char *selectedAgentSQL = "SELECT value FROM ItemTable WHERE key = ?";
  static constexpr const char *selectedAgentKey = "cursor/glass.selectedAgent";
  static constexpr const char *schemaSQL = "PRAGMA table_info(composerHeaders)";
  static constexpr const char *sidebarSettingsSQL =
      "SELECT value FROM ItemTable WHERE key = 'cursor/glassSidebarSettings'";
  static constexpr const char *headersSQL =
      "SELECT composerId, workspaceId, createdAt, lastUpdatedAt, recency, value FROM composerHeaders "
      "WHERE isArchived = 0 AND isSubagent = 0 ORDER BY recency DESC, composerId ASC LIMIT 500";
  static constexpr const char *previewSQL =
      "SELECT workspaceId, lastUpdatedAt, value FROM composerHeaders WHERE composerId = ? LIMIT 1";

  static const std::set<std::string> &requiredHeaderColumns();

  // Every query of the database is bounded in bytes as well as in rows:
  // the database is Cursor's, and one huge value would otherwise be read
  // whole, copied and parsed. What the queries read is small: an agent id
  // (36 bytes), the sidebar settings (a few hundred bytes of JSON), the
  // schema's nine rows, and the headers, each a task's name, subtitle,
  // workspace and repositories, of one to a few kilobytes (500 of them
  // make one to two megabytes). A value may be 1 MiB, a few hundred times
  // the largest of them, and a query's rows 8 MiB together, four times
  // 500 large headers; past either the query fails with
  // valueTooLargeText, before the value is copied out of SQLite.
  static constexpr std::int64_t maximumValueBytes = 1 << 20;
  static constexpr std::uint64_t maximumResultBytes = 8 << 20;
  static constexpr const char *valueTooLargeText = "Cursor's task registry holds a value too large to read";

  // "~/Library/Application Support/Cursor/User/globalStorage/state.vscdb".
  static std::filesystem::path databaseInHome(const std::filesystem::path &home);
  // "User/globalStorage/state.vscdb" in Cursor's own folder, wherever the
  // desktop keeps it ("~/.config/Cursor" on Linux).
  static std::filesystem::path databaseInFolder(const std::filesystem::path &cursorFolder);
  // "~/.cursor/projects".
  static std::filesystem::path projectsRootInHome(const std::filesystem::path &home);

  // The registry as one read of the database finds it: the sidebar
  // ordering and the rows the sidebar lists, in the sidebar's order, before
  // their transcripts are read.
  struct Registry {
    SidebarOrdering ordering;
    std::vector<Row> rows;
  };

  // `now`: the wall clock against which a transcript's change time is
  // judged settled. `queryClock`: the clock of each query's time limit
  // (ReadOnlyStorage::maximumQueryDuration).
  CursorComposerHeaderIndex(std::filesystem::path databaseURL, std::filesystem::path projectsRoot,
                            automation::ReadOnlyStorage storage = {}, core::WallClock now = core::systemWallClock(),
                            core::MonotonicClock queryClock = core::systemMonotonicClock());

  const std::filesystem::path &databaseURL() const { return databaseURL_; }
  const std::filesystem::path &projectsRoot() const { return projectsRoot_; }

  // Kept like the registry while the database is unchanged.
  CursorTaskDataResult<std::optional<std::string>> selectedComposerID() const;
  CursorTaskDataResult<void> validateSchema() const;
  CursorTaskDataResult<SidebarOrdering> sidebarSettings() const;
  // At most `limit` (1 to 500) tasks in sidebar order.
  CursorTaskDataResult<std::vector<domain::ClientResource>>
  entries(std::int64_t limit, const std::set<std::string> &activeComposerIDs,
          const std::map<std::string, double> &acknowledgedUpdatedAt) const;
  // The same list, shared: the very list of the call before while nothing
  // it was made from has changed, so that a caller can tell by the pointer.
  CursorTaskDataResult<std::shared_ptr<const std::vector<domain::ClientResource>>>
  sharedEntries(std::int64_t limit, const std::set<std::string> &activeComposerIDs,
                const std::map<std::string, double> &acknowledgedUpdatedAt) const;

  CursorTaskDataResult<domain::AgentTaskPreview> preview(const std::string &composerID, bool isActive,
                                                         const std::optional<CursorRunTiming> &timing) const;
  // Whether the task's last turn ended in an error; false when unknown.
  bool latestTurnFailed(const std::string &composerID, const std::string &workspaceID,
                        const std::optional<std::string> &workspaceFolderPath) const;
  std::optional<std::string> latestAssistantMessage(const std::string &composerID, const std::string &workspaceID,
                                                    const std::optional<std::string> &workspaceFolderPath) const;
  // Where the task's transcript lies, always under the projects root; none
  // when the database's values do not make one path component each.
  std::optional<std::filesystem::path>
  transcriptURL(const std::string &composerID, const std::string &workspaceID,
                const std::optional<std::string> &workspaceFolderPath) const;

  static std::size_t sidebarGroupRank(const Entry &entry, const std::string &groupBy,
                                      const std::vector<std::string> &sectionOrder);
  static std::optional<std::int64_t> integerValue(const domain::ClientValue &value);

  // The readers of outside text, on their own (a transcript's bytes are
  // CursorTranscriptReader's).
  // The sidebar settings' stored text.
  static CursorTaskDataResult<SidebarOrdering> sidebarOrdering(std::string_view text);
  // One header row: none for a row the sidebar does not list.
  static CursorTaskDataResult<std::optional<Row>> readHeaderRow(const automation::SQLiteRow &row);

  // How many transcripts the latest-turn check has read since the index was
  // made (a transcript whose identity is unchanged is not read again).
  std::uint64_t latestTurnDerivations() const;
  // The schema check, the sidebar settings and the rows, read and ordered
  // again only when the database or its journals changed, or when the last
  // read failed; how many times they were read.
  CursorTaskDataResult<std::shared_ptr<const Registry>> registry() const;
  std::uint64_t registryReads() const;
  // The project folder's name for a workspace.
  static std::string projectFolderName(const std::string &workspaceID,
                                       const std::optional<std::string> &workspaceFolderPath);

private:
  automation::AutomationResult<std::vector<automation::SQLiteRow>>
  query(const char *sql, const std::vector<domain::ClientValue> &bindings, std::int64_t maximumRows) const;

  CursorTaskDataResult<Registry> readRegistry() const;
  CursorTaskDataResult<std::optional<std::string>> readSelectedComposerID() const;

  std::filesystem::path databaseURL_;
  std::filesystem::path projectsRoot_;
  automation::ReadOnlyStorage storage_;
  // The transcripts' reading (CursorTranscriptReader.h), shared by copies.
  std::shared_ptr<CursorTranscriptReader> transcripts_;
  struct ListedEntries;
  std::shared_ptr<ListedEntries> listed_;
  struct DatabaseCache;
  std::shared_ptr<DatabaseCache> database_;
  core::WallClock now_;
  core::MonotonicClock queryClock_;
};

} // namespace vesk::clients
