/*
 * Turns the task rows of Cursor's SQLite state database into an ordered list of resources with a
 * phase, and into previews of single tasks. A list request goes through the registry read, which
 * checks the schema, reads the sidebar settings and header rows, ranks and sorts them and attaches
 * transcript paths; the transcript reader then tells which latest turns failed. Two caches sit on
 * that path, each behind its own mutex: one for database reads, matched by the identities of the
 * database's files, and one for the last list made. A preview uses neither and queries the
 * database afresh.
 */
#include "clients/cursor/CursorComposerHeaderIndex.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "clients/cursor/CursorTranscriptReader.h"
#include "clients/cursor/CursorValueMembers.h"
#include "core/JsonCoding.h"
#include "core/Unicode.h"
#include "platform/files/FileIdentity.h"

namespace vesk::clients {

using domain::ClientActionFailure;
using domain::ClientValue;

namespace {

using cursor_values::member;
using cursor_values::textMember;

constexpr const char *invalidDateText = "Cursor's task registry contains an invalid date";
constexpr const char *headerInvalidText = "Cursor's task header is invalid";
constexpr const char *orderingUnavailableText = "Cursor's sidebar ordering settings are unavailable";
const ClientValue nullValue;

// Refuses texts that would name no folder, the same folder, the parent or something deeper: "",
// ".", ".." and "a/b" all fail. A NUL is refused because the system's file calls end a path there
// and would open a different name.
bool isOnePathComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A column the row lacks reads as the shared null value, so callers handle a missing column and a
// value of the wrong type with one check. The reference may point into the row and must not
// outlive it.
const ClientValue &column(const automation::SQLiteRow &row, const std::string &name) {
  auto found = row.values.find(name);
  return found == row.values.end() ? nullValue : found->second;
}

// An absent key and a value that is not a boolean both count as false.
bool isTrue(const ClientValue::Object &object, const std::string &key) {
  auto value = member(object, key);
  return value && value->asBool() && *value->asBool();
}

// The text when it holds something besides white space, else `fallback`.
std::string textOr(const ClientValue::Object &object, const std::string &key, const char *fallback) {
  if (auto text = textMember(object, key); text && domain::nonBlankString(*text))
    return *text;
  return fallback;
}

// "workspaceIdentifier" / "uri" / "fsPath".
std::optional<std::string> workspaceFolderPathOf(const ClientValue::Object &header) {
  auto identifier = member(header, "workspaceIdentifier");
  if (!identifier || !identifier->asObject())
    return std::nullopt;
  auto uri = member(*identifier->asObject(), "uri");
  if (!uri || !uri->asObject())
    return std::nullopt;
  if (auto path = textMember(*uri->asObject(), "fsPath"))
    return *path;
  return std::nullopt;
}

// The last component of a text read as a file path.
std::string lastPathComponent(std::string_view path) {
  // Trailing slashes go first, so "/src/app//" gives "app" and not an empty text; the size check
  // keeps a lone "/" from being emptied. A text without a slash comes back whole.
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  if (path == "/")
    return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The failure of a query, in the Cursor client's words: `text`, and the
// size refused when that is what failed.
core::Unexpected<CursorTaskDataError> queryFailure(ClientActionFailure failure, std::string text,
                                                   const automation::AutomationError &error) {
  // The kind alone does not decide: the description must also equal the text that `query` hands to
  // the storage as its size detail. Both places have to keep using the same constant, or the
  // reason drops out of the message.
  if (error.kind == automation::AutomationFailure::outputLimitExceeded &&
      error.description() == CursorComposerHeaderIndex::valueTooLargeText)
    text += std::string(": ") + CursorComposerHeaderIndex::valueTooLargeText;
  return cursorFailure(failure, std::move(text));
}

} // namespace

// Out of the anonymous namespace: the index's DatabaseCache holds these.
// The identities of a database's files. A write reaches the database file
// itself, its write-ahead log or its rollback journal, and changes one of
// the three.
using CursorDatabaseStamp = std::array<std::optional<platform::FileIdentity>, 3>;

// The suffix is appended to the whole file name without a separator, so "state.vscdb" gives
// "state.vscdb-wal". An entry without an identity differs from one with an identity, so a
// companion file that gains or loses its identity changes the stamp too.
CursorDatabaseStamp cursorDatabaseStampOf(const std::filesystem::path &database) {
  auto companion = [&](const char *suffix) {
    auto path = database;
    path += suffix;
    return platform::FileIdentity::of(path);
  };
  return {platform::FileIdentity::of(database), companion("-wal"), companion("-journal")};
}

// A value read from the database with the stamp taken just before the read. A value that is not
// settled is stored but not reused, since the lookup asks for both the flag and an equal stamp.
template <class Value>
struct CursorKeptRead {
  CursorDatabaseStamp stamp;
  bool settled = false;
  Value value;
};

// The kept value while the files are unchanged since a settled read; else
// `read`'s, kept when it succeeded (a failure, such as a database busy for
// a moment, is tried again at the next call).
template <class Value, class Read>
CursorTaskDataResult<Value> keptOrReadCursorDatabase(std::mutex &mutex, std::optional<CursorKeptRead<Value>> &slot,
                                                     const std::filesystem::path &database, core::Date now, Read read) {
  // The stamp is taken before the read. If a write lands while the read runs, the next call finds
  // a different stamp and reads again; a stamp taken afterwards would tie the older value to the
  // newer files.
  auto stamp = cursorDatabaseStampOf(database);
  {
    // The lock covers the lookup only and is released before the read, so a slow query does not
    // block other callers. Two callers that both miss may therefore both read, and the one that
    // finishes last leaves its result in the slot.
    std::lock_guard lock(mutex);
    if (slot && slot->settled && slot->stamp == stamp)
      return slot->value;
  }
  CursorTaskDataResult<Value> result = read();
  // All three identities have to be settled; one that is not makes the next call read again, even
  // with an equal stamp.
  const bool settled =
      std::all_of(stamp.begin(), stamp.end(), [&](const auto &identity) { return platform::isSettled(identity, now); });
  std::lock_guard lock(mutex);
  if (result)
    slot = CursorKeptRead<Value>{stamp, settled, *result};
  else
    slot = std::nullopt;
  return result;
}

// What was last read of the database, with the identities of its files then.
struct CursorComposerHeaderIndex::DatabaseCache {
  // Guards both slots and the counter. Each slot carries its own stamp, so reading the selected
  // task does not renew the registry, nor the other way round.
  std::mutex mutex;
  std::optional<CursorKeptRead<std::shared_ptr<const Registry>>> registry;
  // Two levels of empty: the outer one means nothing is kept, the inner one means the database was
  // read and no task was selected.
  std::optional<CursorKeptRead<std::optional<std::string>>> selected;
  std::uint64_t registryReads = 0;
};

automation::AutomationResult<std::vector<automation::SQLiteRow>>
CursorComposerHeaderIndex::query(const char *sql, const std::vector<ClientValue> &bindings,
                                 std::int64_t maximumRows) const {
  // Every query of the index passes through here and so has the same limits on time, on the size
  // of one value and on the size of the whole result; only the row limit is the caller's.
  automation::SQLiteQueryBounds bounds;
  bounds.clock = queryClock_;
  bounds.maximumDuration = automation::ReadOnlyStorage::maximumQueryDuration;
  bounds.maximumValueBytes = maximumValueBytes;
  bounds.maximumResultBytes = maximumResultBytes;
  bounds.sizeDetail = valueTooLargeText;
  return storage_.query(databaseURL_, sql, bindings, maximumRows, bounds);
}

const std::set<std::string> &CursorComposerHeaderIndex::requiredHeaderColumns() {
  static const std::set<std::string> columns{"composerId", "workspaceId", "createdAt",
                                             "lastUpdatedAt", "isArchived", "isSubagent",
                                             "recency", "checkpointAt", "value"};
  return columns;
}

std::filesystem::path CursorComposerHeaderIndex::databaseInHome(const std::filesystem::path &home) {
  return home / "Library/Application Support/Cursor/User/globalStorage/state.vscdb";
}

std::filesystem::path CursorComposerHeaderIndex::databaseInFolder(const std::filesystem::path &cursorFolder) {
  return cursorFolder / "User/globalStorage/state.vscdb";
}

std::filesystem::path CursorComposerHeaderIndex::projectsRootInHome(const std::filesystem::path &home) {
  return home / ".cursor/projects";
}

// The reader is built from the members `projectsRoot_` and `storage_`, and copies `now` before
// `now_` takes it by move. Members are initialised in the order the class declares them, not in
// the order of this list, so that declaration order must hold. The reader and both caches sit
// behind shared pointers, so a copy of the index would share them.
CursorComposerHeaderIndex::CursorComposerHeaderIndex(std::filesystem::path databaseURL,
                                                     std::filesystem::path projectsRoot,
                                                     automation::ReadOnlyStorage storage, core::WallClock now,
                                                     core::MonotonicClock queryClock)
    : databaseURL_(std::move(databaseURL)), projectsRoot_(std::move(projectsRoot)), storage_(storage),
      transcripts_(std::make_shared<CursorTranscriptReader>(projectsRoot_, storage_, now)),
      listed_(std::make_shared<ListedEntries>()), database_(std::make_shared<DatabaseCache>()), now_(std::move(now)),
      queryClock_(std::move(queryClock)) {}


// Accepts whole numbers only: 1500.0 gives 1500, while 1500.5, NaN, an infinity or a value that is
// no number gives nothing. The range check has to come before the cast, because converting a
// double that does not fit the integer type is undefined behaviour.
std::optional<std::int64_t> CursorComposerHeaderIndex::integerValue(const ClientValue &value) {
  auto number = value.asNumber();
  if (!number || !std::isfinite(*number) || std::trunc(*number) != *number)
    return std::nullopt;
  // 2^63 is the first double past the range; -2^63 is in it.
  if (*number >= 9'223'372'036'854'775'808.0 || *number < -9'223'372'036'854'775'808.0)
    return std::nullopt;
  return static_cast<std::int64_t>(*number);
}

CursorTaskDataResult<std::optional<std::string>> CursorComposerHeaderIndex::selectedComposerID() const {
  return keptOrReadCursorDatabase(database_->mutex, database_->selected, databaseURL_, now_(),
                    [this] { return readSelectedComposerID(); });
}

// No row and a blank text both mean that no task is selected, and come back as a success holding
// nothing, which can be kept. A value that is not text is a failure.
CursorTaskDataResult<std::optional<std::string>> CursorComposerHeaderIndex::readSelectedComposerID() const {
  auto rows = query(selectedAgentSQL, {ClientValue::string(selectedAgentKey)}, 1);
  if (!rows)
    return core::Unexpected<CursorTaskDataError>(std::move(rows).error());
  if (rows->empty())
    return std::optional<std::string>();
  auto text = column(rows->front(), "value").asString();
  if (!text)
    return cursorFailure(ClientActionFailure::verificationFailed, "Cursor's selected task is invalid");
  if (!domain::nonBlankString(*text))
    return std::optional<std::string>();
  return std::optional<std::string>(*text);
}

CursorTaskDataResult<void> CursorComposerHeaderIndex::validateSchema() const {
  auto rows = query(schemaSQL, {}, 100);
  if (!rows)
    return queryFailure(ClientActionFailure::verificationFailed, "Cursor's task schema could not be inspected",
                        rows.error());
  std::set<std::string> names;
  for (const auto &row : *rows)
    if (auto name = column(row, "name").asString())
      names.insert(*name);
  // The sets must be equal, so an added column refuses the database just as a missing one does.
  // Column order does not matter, since both sides are sets.
  if (names != requiredHeaderColumns())
    return cursorFailure(ClientActionFailure::incompatibleVersion, "Cursor's task registry schema is not supported");
  return {};
}

CursorTaskDataResult<CursorComposerHeaderIndex::SidebarOrdering>
CursorComposerHeaderIndex::sidebarOrdering(std::string_view text) {
  auto parsed = json::decode<ClientValue>(text);
  if (!parsed)
    return core::Unexpected<CursorTaskDataError>(std::move(parsed).error());
  auto settings = parsed->asObject();
  if (!settings)
    return cursorFailure(ClientActionFailure::verificationFailed, orderingUnavailableText);
  auto groupBy = textMember(*settings, "groupBy");
  auto sortBy = textMember(*settings, "sortAgentsBy");
  if (!groupBy || !sortBy)
    return cursorFailure(ClientActionFailure::verificationFailed, orderingUnavailableText);
  // Within a group the registry sorts by recency, which would not follow the sidebar under another
  // setting, so any other sort order is refused.
  if (*sortBy != "updated")
    return cursorFailure(ClientActionFailure::incompatibleVersion,
                         "Cursor task keys require the sidebar to be sorted by Updated");
  // The section order starts empty and may stay so. `sidebarGroupRank` then gives each task rank
  // 0, and the list is ordered by recency and id alone.
  SidebarOrdering ordering{*groupBy, {}};
  // A map of lists of text, or nothing at all.
  auto byGroup = member(*settings, "sectionOrderByGroupBy");
  if (byGroup && byGroup->asObject()) {
    // One malformed list spoils the whole map, even when it belongs to another grouping: with
    // "repository" holding a good list and "status" holding a number, the order stays empty. That
    // is still a success, unlike a missing "groupBy".
    std::map<std::string, std::vector<std::string>> orders;
    bool wellFormed = true;
    for (const auto &[key, value] : *byGroup->asObject()) {
      auto list = value.asArray();
      if (!list) {
        wellFormed = false;
        break;
      }
      auto &order = orders[key];
      for (const auto &item : *list) {
        if (!item.asString()) {
          wellFormed = false;
          break;
        }
        order.push_back(*item.asString());
      }
      if (!wellFormed)
        break;
    }
    if (wellFormed) {
      if (auto found = orders.find(*groupBy); found != orders.end())
        ordering.sectionOrder = std::move(found->second);
    }
  }
  return ordering;
}

CursorTaskDataResult<CursorComposerHeaderIndex::SidebarOrdering> CursorComposerHeaderIndex::sidebarSettings() const {
  auto rows = query(sidebarSettingsSQL, {}, 1);
  if (!rows)
    return queryFailure(ClientActionFailure::verificationFailed, "Cursor's sidebar settings could not be queried",
                        rows.error());
  // Unlike an absent selected task, absent settings are a failure, because the order of the tasks
  // depends on them.
  if (rows->empty())
    return cursorFailure(ClientActionFailure::verificationFailed, "Cursor's sidebar settings could not be queried");
  auto text = column(rows->front(), "value").asString();
  if (!text)
    return cursorFailure(ClientActionFailure::verificationFailed, orderingUnavailableText);
  return sidebarOrdering(*text);
}

// Has three outcomes: a row to list, a success holding nothing for a row to leave out, and a
// failure. `readRegistry` stops at the first failure, so turning a skip into a failure here would
// cost the user the whole list.
CursorTaskDataResult<std::optional<CursorComposerHeaderIndex::Row>>
CursorComposerHeaderIndex::readHeaderRow(const automation::SQLiteRow &row) {
  using Result = std::optional<Row>;
  auto composerID = column(row, "composerId").asString();
  auto workspaceID = column(row, "workspaceId").asString();
  auto value = column(row, "value").asString();
  if (!composerID || !workspaceID || !value)
    return cursorFailure(ClientActionFailure::verificationFailed, "Cursor's task registry contains an invalid row");
  if (composerID->empty() || workspaceID->empty())
    return cursorFailure(ClientActionFailure::verificationFailed, "Cursor's task registry contains an empty ID");
  auto parsed = json::decode<ClientValue>(*value);
  if (!parsed)
    return core::Unexpected<CursorTaskDataError>(std::move(parsed).error());
  auto header = parsed->asObject();
  if (!header)
    return cursorFailure(ClientActionFailure::verificationFailed, headerInvalidText);
  // The ID is stored both in its column and inside the JSON; the two must agree, so that one
  // task's title and state are not shown under another's ID.
  auto headerComposerID = textMember(*header, "composerId");
  if (!headerComposerID || *headerComposerID != *composerID)
    return cursorFailure(ClientActionFailure::verificationFailed, headerInvalidText);

  // A header without a mode is left out like one with another mode. These skips come before the
  // date checks, so a bad date in a row that is not listed does no harm.
  auto mode = textMember(*header, "unifiedMode");
  if (!mode || *mode != "agent")
    return Result();
  if (isTrue(*header, "isEphemeral") || isTrue(*header, "isProject"))
    return Result();
  if (isTrue(*header, "isDraft") && !isTrue(*header, "hasBeenInSidebar"))
    return Result();

  auto createdAt = integerValue(column(row, "createdAt"));
  if (!createdAt)
    return cursorFailure(ClientActionFailure::verificationFailed, invalidDateText);
  auto recency = integerValue(column(row, "recency"));
  if (!recency)
    return cursorFailure(ClientActionFailure::verificationFailed, invalidDateText);
  // A missing, fractional, zero or negative update time leaves the row out, whereas an unusable
  // creation time or recency has already failed the read. A negative recency fails only for rows
  // that get past this point.
  auto lastUpdatedAt = integerValue(column(row, "lastUpdatedAt"));
  if (!lastUpdatedAt || *lastUpdatedAt <= 0)
    return Result();
  if (*recency < 0)
    return cursorFailure(ClientActionFailure::verificationFailed, invalidDateText);

  Row result;
  Entry &entry = result.entry;
  entry.id = *composerID;
  entry.workspaceID = *workspaceID;
  // The later of two times in milliseconds: created at 2000 and updated at 1500 gives 2000.
  entry.timestamp = std::max(*createdAt, *lastUpdatedAt);
  entry.recency = *recency;
  if (auto repositories = member(*header, "trackedGitRepos"); repositories && repositories->asArray()) {
    const auto &list = *repositories->asArray();
    // One item that is not an object discards the whole repository list, and the task is then
    // ranked by its workspace. An object without "repoPath" is merely passed over.
    if (std::all_of(list.begin(), list.end(), [](const ClientValue &item) { return item.asObject() != nullptr; })) {
      for (const auto &item : list)
        if (auto path = textMember(*item.asObject(), "repoPath"))
          entry.trackedRepositories.push_back(*path);
    }
  }
  result.workspaceFolderPath = workspaceFolderPathOf(*header);
  entry.title = textOr(*header, "name", "Untitled task");
  entry.subtitle = textOr(*header, "subtitle", "Local");
  entry.hasUnreadMessages = isTrue(*header, "hasUnreadMessages");
  entry.hasBlockingPendingActions = isTrue(*header, "hasBlockingPendingActions");
  return Result(std::move(result));
}

// The rank is the position of the task's section, or the size of the order when no section
// matches, which puts such tasks last. With the order "repo:x/app", "workspace:w1", a task whose
// first repository is "/src/App" gets 0, a task of w1 without repositories gets 1, and the rest
// get 2. Only the first repository counts, and letter case is ignored.
std::size_t CursorComposerHeaderIndex::sidebarGroupRank(const Entry &entry, const std::string &groupBy,
                                                        const std::vector<std::string> &sectionOrder) {
  if (groupBy != "repository")
    return 0;
  if (entry.trackedRepositories.empty()) {
    std::string key = "workspace:" + entry.workspaceID;
    for (std::size_t i = 0; i < sectionOrder.size(); ++i)
      if (sectionOrder[i] == key)
        return i;
    return sectionOrder.size();
  }
  auto name = core::unicode::lowercased(lastPathComponent(entry.trackedRepositories.front()));
  for (std::size_t i = 0; i < sectionOrder.size(); ++i) {
    const auto &key = sectionOrder[i];
    if (key.starts_with("repo:") && core::unicode::lowercased(lastPathComponent(key)) == name)
      return i;
  }
  return sectionOrder.size();
}

CursorTaskDataResult<std::vector<domain::ClientResource>>
CursorComposerHeaderIndex::entries(std::int64_t limit, const std::set<std::string> &activeComposerIDs,
                                   const std::map<std::string, double> &acknowledgedUpdatedAt) const {
  auto listed = sharedEntries(limit, activeComposerIDs, acknowledgedUpdatedAt);
  if (!listed)
    return core::Unexpected<CursorTaskDataError>(std::move(listed).error());
  // Copies the shared list, so the caller may change its own without touching the kept one.
  return **listed;
}

// The last list of entries made, with everything it was made from: while
// the registry read, the transcripts' answers, the running tasks and the
// acknowledgements are the same, the same list stands.
struct CursorComposerHeaderIndex::ListedEntries {
  std::mutex mutex;
  // Compared by address. Holding the pointer keeps that registry alive, so a newer one cannot turn
  // up at the same address and be taken for it.
  std::shared_ptr<const Registry> registry;
  std::int64_t limit = 0;
  std::vector<bool> failed;
  std::set<std::string> active;
  std::map<std::string, double> acknowledged;
  std::shared_ptr<const std::vector<domain::ClientResource>> resources;
};

CursorTaskDataResult<std::shared_ptr<const std::vector<domain::ClientResource>>>
CursorComposerHeaderIndex::sharedEntries(std::int64_t limit, const std::set<std::string> &activeComposerIDs,
                                         const std::map<std::string, double> &acknowledgedUpdatedAt) const {
  // The range is checked before the limit is cast to an unsigned size, where a negative number
  // would turn into a huge one.
  if (limit < 1 || limit > 500)
    return cursorFailure(ClientActionFailure::invalidRequest, "Cursor task limit is invalid");
  auto registry = this->registry();
  if (!registry)
    return core::Unexpected<CursorTaskDataError>(std::move(registry).error());
  // The order does not depend on the transcripts: only the listed tasks'
  // are read, so a refresh costs the limit, not the user's whole history.
  const auto &rows = (*registry)->rows;
  const std::size_t count = std::min(rows.size(), static_cast<std::size_t>(limit));
  // These point into the registry's rows and stay valid because the local shared pointer holds the
  // registry until the call ends. Rows without a transcript are left out, so the list can be
  // shorter than `count`.
  std::vector<const std::filesystem::path *> transcripts;
  transcripts.reserve(count);
  for (std::size_t index = 0; index < count; ++index)
    if (rows[index].transcript)
      transcripts.push_back(&*rows[index].transcript);
  std::vector<bool> failed = transcripts_->latestTurnsFailedAt(*registry, transcripts);

  // Taken only after the registry and the transcripts were read, so file access does not happen
  // under this lock. It stays held while the list is built, so equal requests arriving together
  // share one list.
  std::lock_guard lock(listed_->mutex);
  auto &kept = *listed_;
  if (kept.resources && kept.registry == *registry && kept.limit == limit && kept.failed == failed &&
      kept.active == activeComposerIDs && kept.acknowledged == acknowledgedUpdatedAt)
    return kept.resources;

  auto resources = std::make_shared<std::vector<domain::ClientResource>>();
  resources->reserve(count);
  // `failed` has one answer per transcript, not per row, so it needs its own index. With rows A, B
  // and C where B has no transcript, A takes answer 0, B takes its entry's own flag and C takes
  // answer 1.
  for (std::size_t index = 0, transcript = 0; index < count; ++index) {
    const Entry &entry = rows[index].entry;
    const bool latestTurnFailed = rows[index].transcript ? failed[transcript++] : entry.latestTurnFailed;
    domain::ClientResource resource;
    resource.id = entry.id;
    resource.title = entry.title;
    resource.subtitle = entry.subtitle;
    double seconds = static_cast<double>(entry.timestamp) / 1000.0;
    resource.updatedAt = core::dateFromSecondsSince1970(seconds);
    auto acknowledged = acknowledgedUpdatedAt.find(entry.id);
    // A task never acknowledged gets a stamp below any real time, so its unread messages count as
    // new.
    double stamp = acknowledged == acknowledgedUpdatedAt.end() ? -INFINITY : acknowledged->second;
    // The order of the tests sets the precedence: a running task shows as active even with a
    // blocking action or a failed turn. Acknowledged times are in seconds like `seconds`: a task
    // stamped 1500 ms and acknowledged at 1.5 is idle, and an update at 1600 ms makes it unread
    // again, as 1.5 < 1.6.
    if (activeComposerIDs.contains(entry.id))
      resource.phase = domain::ClientResourcePhase::active;
    else if (entry.hasBlockingPendingActions)
      resource.phase = domain::ClientResourcePhase::waitingForInput;
    else if (latestTurnFailed)
      resource.phase = domain::ClientResourcePhase::failed;
    else if (entry.hasUnreadMessages && stamp < seconds)
      resource.phase = domain::ClientResourcePhase::completedUnread;
    else
      resource.phase = domain::ClientResourcePhase::idle;
    resource.source = "local";
    resource.metadata = {{"workspaceID", entry.workspaceID}, {"orderSource", "composerHeaders.recency"}};
    resources->push_back(std::move(resource));
  }
  kept.registry = *registry;
  kept.limit = limit;
  kept.failed = std::move(failed);
  kept.active = activeComposerIDs;
  kept.acknowledged = acknowledgedUpdatedAt;
  // The older list is replaced, not altered, so a caller still holding it sees no change.
  kept.resources = std::move(resources);
  return kept.resources;
}

CursorTaskDataResult<std::shared_ptr<const CursorComposerHeaderIndex::Registry>>
CursorComposerHeaderIndex::registry() const {
  return keptOrReadCursorDatabase(
      database_->mutex, database_->registry, databaseURL_, now_(),
      [this]() -> CursorTaskDataResult<std::shared_ptr<const Registry>> {
        {
          // `keptOrReadCursorDatabase` has released this same mutex before it calls the lambda; a
          // std::mutex must not be locked twice by one thread. Counting before the read includes
          // attempts that fail.
          std::lock_guard lock(database_->mutex);
          ++database_->registryReads;
        }
        auto read = readRegistry();
        if (!read)
          return core::Unexpected<CursorTaskDataError>(std::move(read).error());
        // Each successful read makes a new object, even for equal content, and `sharedEntries`
        // takes the new address as a sign to rebuild its list.
        return std::make_shared<const Registry>(std::move(*read));
      });
}

std::uint64_t CursorComposerHeaderIndex::registryReads() const {
  std::lock_guard lock(database_->mutex);
  return database_->registryReads;
}

// The schema is checked first, so a database with other columns is reported as an incompatible
// version and not as a failed query.
CursorTaskDataResult<CursorComposerHeaderIndex::Registry> CursorComposerHeaderIndex::readRegistry() const {
  if (auto schema = validateSchema(); !schema)
    return core::Unexpected<CursorTaskDataError>(std::move(schema).error());
  auto ordering = sidebarSettings();
  if (!ordering)
    return core::Unexpected<CursorTaskDataError>(std::move(ordering).error());
  // The row limit applies to the rows as queried, before any are left out or ranked.
  auto rows = query(headersSQL, {}, maximumCandidateRows);
  if (!rows)
    return queryFailure(ClientActionFailure::verificationFailed, "Cursor's recent tasks could not be queried",
                        rows.error());
  Registry registry{std::move(*ordering), {}};
  for (const auto &row : *rows) {
    auto read = readHeaderRow(row);
    if (!read)
      return core::Unexpected<CursorTaskDataError>(std::move(read).error());
    if (*read)
      registry.rows.push_back(std::move(**read));
  }
  // The query gives the rows by recency, then id: a stable sort by group
  // keeps that order within each group.
  const auto &[groupBy, sectionOrder] = registry.ordering;
  std::vector<std::pair<std::size_t, Row>> ranked;
  ranked.reserve(registry.rows.size());
  // The rank is worked out once per row instead of in each comparison. `std::move` is only a cast,
  // so the row is still whole while its rank is computed; it moves inside `emplace_back`.
  for (auto &row : registry.rows)
    ranked.emplace_back(sidebarGroupRank(row.entry, groupBy, sectionOrder), std::move(row));
  // Orders by lower rank, then higher recency, then smaller ID. Tasks with rank and recency (0,
  // 50), (1, 90) and (0, 70) come out as (0, 70), (0, 50), (1, 90).
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) {
    if (a.first != b.first)
      return a.first < b.first;
    if (a.second.entry.recency != b.second.entry.recency)
      return a.second.entry.recency > b.second.entry.recency;
    return a.second.entry.id < b.second.entry.id;
  });
  registry.rows.clear();
  for (auto &[rank, row] : ranked) {
    // The path is built before the row is moved, and once per registry read, so lists made from
    // the same registry reuse it.
    row.transcript = transcriptURL(row.entry.id, row.entry.workspaceID, row.workspaceFolderPath);
    registry.rows.push_back(std::move(row));
  }
  return registry;
}

// Drops the outer slashes and turns the inner ones into dashes: "/src/my/app/" gives "src-my-app".
// Without a folder path the workspace ID is the name. A path of "/" gives an empty name, which
// `transcriptURL` refuses.
std::string CursorComposerHeaderIndex::projectFolderName(const std::string &workspaceID,
                                                         const std::optional<std::string> &workspaceFolderPath) {
  if (!workspaceFolderPath)
    return workspaceID;
  std::string_view path = *workspaceFolderPath;
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  std::string name(path);
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

std::optional<std::filesystem::path>
CursorComposerHeaderIndex::transcriptURL(const std::string &composerID, const std::string &workspaceID,
                                         const std::optional<std::string> &workspaceFolderPath) const {
  auto folder = projectFolderName(workspaceID, workspaceFolderPath);
  // Values from the database name one folder each, never a way out of the
  // projects root.
  if (!isOnePathComponent(folder) || !isOnePathComponent(composerID))
    return std::nullopt;
  // For the folder "src-my-app" and the ID "c1" this is "src-my-app/agent-transcripts/c1/c1.jsonl"
  // below the projects root.
  return projectsRoot_ / folder / "agent-transcripts" / composerID / (composerID + ".jsonl");
}

bool CursorComposerHeaderIndex::latestTurnFailed(const std::string &composerID, const std::string &workspaceID,
                                                 const std::optional<std::string> &workspaceFolderPath) const {
  auto path = transcriptURL(composerID, workspaceID, workspaceFolderPath);
  // A task whose transcript path cannot be formed counts as not failed.
  return path && transcripts_->latestTurnFailedAt(*path);
}

std::optional<std::string>
CursorComposerHeaderIndex::latestAssistantMessage(const std::string &composerID, const std::string &workspaceID,
                                                  const std::optional<std::string> &workspaceFolderPath) const {
  auto path = transcriptURL(composerID, workspaceID, workspaceFolderPath);
  if (!path)
    return std::nullopt;
  return transcripts_->latestAssistantMessageAt(*path);
}

std::uint64_t CursorComposerHeaderIndex::latestTurnDerivations() const { return transcripts_->latestTurnDerivations(); }

// Reads one task directly, without the caches and without the filters of `readHeaderRow`, so a
// draft or another mode is not turned away here. A missing assistant message fails the whole
// preview.
CursorTaskDataResult<domain::AgentTaskPreview>
CursorComposerHeaderIndex::preview(const std::string &composerID, bool isActive,
                                   const std::optional<CursorRunTiming> &timing) const {
  if (auto schema = validateSchema(); !schema)
    return core::Unexpected<CursorTaskDataError>(std::move(schema).error());
  auto rows = query(previewSQL, {ClientValue::string(composerID)}, 1);
  if (!rows)
    return queryFailure(ClientActionFailure::verificationFailed, "Cursor's task preview could not be queried",
                        rows.error());
  if (rows->empty())
    return cursorFailure(ClientActionFailure::verificationFailed, "Cursor's task preview could not be queried");
  const auto &row = rows->front();
  auto workspaceID = column(row, "workspaceId").asString();
  auto value = column(row, "value").asString();
  if (!workspaceID || !value)
    return cursorFailure(ClientActionFailure::targetNotFound, "That Cursor task is no longer available");
  // An unusable date becomes 0, which below means no last update; here it is not an error as a bad
  // date can be in the registry.
  auto lastUpdatedAt = integerValue(column(row, "lastUpdatedAt")).value_or(0);
  auto parsed = json::decode<ClientValue>(*value);
  if (!parsed)
    return core::Unexpected<CursorTaskDataError>(std::move(parsed).error());
  auto header = parsed->asObject();
  const std::string *headerComposerID = header ? textMember(*header, "composerId") : nullptr;
  if (!headerComposerID || *headerComposerID != composerID)
    return cursorFailure(ClientActionFailure::verificationFailed, headerInvalidText);
  auto folderPath = workspaceFolderPathOf(*header);
  auto message = latestAssistantMessage(composerID, *workspaceID, folderPath);
  if (!message)
    return cursorFailure(ClientActionFailure::messagePreviewUnavailable,
                         "Cursor's latest assistant message is unavailable");
  std::optional<core::Date> lastUpdate;
  if (lastUpdatedAt >= 1)
    lastUpdate = core::dateFromSecondsSince1970(static_cast<double>(lastUpdatedAt) / 1000.0);
  std::optional<CursorRunTiming> runTiming = timing ? timing->displayTiming(isActive) : std::nullopt;

  domain::AgentTaskPreview preview;
  preview.taskID = composerID;
  preview.title = textOr(*header, "name", "Untitled task");
  preview.latestAssistantMessage = std::move(*message);
  if (runTiming)
    preview.turnStartedAt = runTiming->startedAt;
  // A running task gets no completion time. Otherwise the timing's own completion wins, then the
  // last update, so 1500 ms gives 1.5 seconds after 1970; with neither, the field ends up empty.
  if (!isActive)
    preview.turnCompletedAt = runTiming && runTiming->completedAt ? runTiming->completedAt : lastUpdate;
  return preview;
}

} // namespace vesk::clients
