#include "clients/claude/ClaudeDesktopSessionStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "automation/FileWatch.h"
#include "core/DateFormat.h"
#include "core/EventLoop.h"
#include "core/JsonCoding.h"
#include "core/Unicode.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/Files.h"
#include "platform/files/UniqueFd.h"
#include "platform/paths/Paths.h"

namespace vesk::clients {

VESK_JSON_FIELDS(ClaudeDesktopSessionRecord, sessionId, cliSessionId, bridgeSessionIds, title, cwd, lastActivityAt,
                 lastFocusedAt, isArchived, model, effort, permissionMode, completedTurns, error)

core::Expected<ClaudeDesktopSessionRecord, json::CodingError> decodeClaudeDesktopSessionRecord(std::string_view text) {
  return json::decode<ClaudeDesktopSessionRecord>(text);
}

// Out of the anonymous namespace: the record cache holds these.
using ClaudeFolderEntries = std::vector<std::pair<std::string, unsigned char>>;

// What each folder of the last walk listed, kept with the folder's identity.
// Adding, removing or renaming an entry moves a folder's change time, so a
// folder whose identity is unchanged since a settled listing lists the same
// names and is not read again (a write to a file inside leaves the folder
// as it was: its files are still examined one by one).
struct ClaudeFolderListings {
  struct Listing {
    platform::FileIdentity identity;
    bool settled = false;
    ClaudeFolderEntries entries;
    std::uint64_t walk = 0; // the last walk that met the folder
  };
  core::WallClock now;
  std::function<void(const std::filesystem::path &)> onListed;
  std::unordered_map<std::string, Listing> folders;
  std::uint64_t walks = 0;
};

namespace {

// Walks the folders below `root` depth first, each folder's entries in the
// byte order of their names, so that the order (which decides between two
// transcripts of one name, and between two records equal in both sort
// keys) does not depend on the file system. Hidden names (".…") are neither
// visited nor entered, links are never followed (a folder is opened with
// O_NOFOLLOW), and a folder that cannot be listed is passed over. There are
// no packages here to keep out of. `visit(path, name, type)` gets the
// entry's d_type (DT_UNKNOWN resolved with lstat) and returns false to end
// the walk. The walk keeps no descriptor open while it goes deeper, and a
// path past the system's limit fails to open, which bounds the depth. With
// `kept`, a folder unchanged since it was last listed there is not read
// again, and folders the walk no longer meets are forgotten.
template <class Visit>
void walkClaudeFolder(const std::filesystem::path &root, Visit &&visit, ClaudeFolderListings *kept = nullptr) {
  struct Level {
    std::filesystem::path folder;
    ClaudeFolderEntries entries;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  const std::uint64_t walk = kept ? ++kept->walks : 0;
  auto enter = [&stack, kept, walk](const std::filesystem::path &folder, bool followLink) {
    ClaudeFolderListings::Listing *listing = nullptr;
    if (kept) {
      listing = &kept->folders[folder.native()];
      struct stat info {};
      const int examined = followLink ? ::stat(folder.c_str(), &info) : ::lstat(folder.c_str(), &info);
      if (examined == 0 && S_ISDIR(info.st_mode) && listing->walk != 0 && listing->settled &&
          listing->identity == platform::FileIdentity::of(info)) {
        listing->walk = walk;
        stack.push_back(Level{folder, listing->entries, 0});
        return;
      }
    }
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    int fd = ::open(folder.c_str(), flags);
    if (fd < 0)
      return;
    // Taken before the names are read: a change while they are shows at
    // the next walk. Settled or not by the clock of this look.
    struct stat opened {};
    const bool identified = ::fstat(fd, &opened) == 0;
    const core::Date examinedAt = kept ? kept->now() : core::Date();
    DIR *directory = ::fdopendir(fd);
    if (!directory) {
      ::close(fd);
      return;
    }
    Level level{folder, {}, 0};
    while (const dirent *entry = ::readdir(directory)) {
      std::string name = entry->d_name;
      if (name.empty() || name.front() == '.')
        continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat info {};
        if (::fstatat(::dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
          type = static_cast<unsigned char>(IFTODT(info.st_mode));
      }
      level.entries.emplace_back(std::move(name), type);
    }
    ::closedir(directory);
    std::sort(level.entries.begin(), level.entries.end());
    if (listing) {
      if (kept->onListed)
        kept->onListed(folder);
      const auto identity = platform::FileIdentity::of(opened);
      *listing = ClaudeFolderListings::Listing{identity, identified && platform::isSettled(identity, examinedAt),
                                               level.entries, walk};
    }
    stack.push_back(std::move(level));
  };
  // The root itself may be a link (a support folder moved elsewhere).
  enter(root, true);
  while (!stack.empty()) {
    Level &top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    auto [name, type] = top.entries[top.next++];
    std::filesystem::path path = top.folder / name;
    if (!visit(path, name, type))
      break;
    if (type == DT_DIR)
      enter(path, false); // `top` is not used past this point
  }
  if (kept)
    std::erase_if(kept->folders, [walk](const auto &folder) { return folder.second.walk != walk; });
}

bool isSessionRecordName(std::string_view name) {
  return name.starts_with("local_") && name.ends_with(".json");
}

// The listed record a file holds: none when it cannot be read, does not
// decode or is archived.
std::optional<ClaudeDesktopSessionRecord> readSessionRecord(const std::filesystem::path &path) {
  // Bounded again as it is read: a file that grew past the bound since is
  // passed over too.
  auto bytes = platform::readFile(path, claudeSessionRecordMaximumBytes);
  if (!bytes)
    return std::nullopt;
  auto record = decodeClaudeDesktopSessionRecord(*bytes);
  if (!record || record->isArchived == true)
    return std::nullopt;
  return std::move(*record);
}

void sortSessionRecords(std::vector<ClaudeDesktopSessionRecord> &records) {
  // Session ids compare as bytes, which for UTF-8 is code-point order.
  std::stable_sort(records.begin(), records.end(), [](const auto &a, const auto &b) {
    if (a.lastActivityAt != b.lastActivityAt)
      return a.lastActivityAt > b.lastActivityAt;
    return a.sessionId < b.sessionId;
  });
}

} // namespace

// What each record file held when it was last read, by path, for the files
// of the last listing only. A file is read again when its identity moved
// (another file, another size, another modification or change time), or
// when it had not settled at the last read. A file with more than one name
// can be written through a name in a folder no watch hears: while the last
// listing has any, those few are examined before it may stand.
struct ClaudeDesktopSessionStore::RecordCache {
  explicit RecordCache(Options reading)
      : options(std::move(reading)), folders{options.wallClock, options.onFolderListed, {}, 0} {}

  struct Entry {
    platform::FileIdentity stamp;
    bool settled = false;                             // else read again next time
    std::optional<ClaudeDesktopSessionRecord> record; // none: not listed
    std::uint64_t listing = 0;                        // the last listing that met the file
  };

  // A regular file of at most the bound, or none.
  static std::optional<platform::FileIdentity> stampOf(const std::filesystem::path &path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      return std::nullopt;
    if (static_cast<std::uint64_t>(info.st_size) > claudeSessionRecordMaximumBytes)
      return std::nullopt;
    return platform::FileIdentity::of(info);
  }

  ClaudeSessionListing list(const std::filesystem::path &root) {
    std::lock_guard lock(mutex);
    // Nothing heard in the folders since a listing whose every file and
    // folder had settled, and no file of it with another name changed:
    // that listing stands, without any other file examined. Asked before
    // the walk: what changes during it is heard next time.
    if (!changes.takeChanged() && kept && otherNamesUnchanged())
      return kept;
    kept.reset();
    withOtherNames.clear();
    changes.restart();
    changes.add(root);
    const std::uint64_t current = ++listings;
    std::vector<ClaudeDesktopSessionRecord> records;
    bool settled = true;
    walkClaudeFolder(root, [&](const std::filesystem::path &path, const std::string &name, unsigned char type) {
      // Watched before the walk lists it.
      if (type == DT_DIR)
        changes.add(path);
      if (!isSessionRecordName(name))
        return true;
      auto stamp = stampOf(path);
      if (!stamp)
        return true;
      // Stamped before the read, and settled or not by the clock of the
      // stamp: a change during the read shows at the next listing.
      const core::Date examinedAt = options.wallClock();
      if (stamp->hasOtherNames())
        withOtherNames.push_back(path.native());
      auto [entry, added] = entries.try_emplace(path.native());
      if (added || !entry->second.settled || !(entry->second.stamp == *stamp))
      {
        if (options.onFileRead)
          options.onFileRead(path);
        entry->second = Entry{*stamp, platform::isSettled(stamp, examinedAt), readSessionRecord(path), current};
      }
      entry->second.listing = current;
      settled = settled && entry->second.settled;
      if (entry->second.record)
        records.push_back(*entry->second.record);
      return true;
    }, &folders);
    // Files gone since (or no longer regular, or too large) are forgotten.
    std::erase_if(entries, [current](const auto &entry) { return entry.second.listing != current; });
    sortSessionRecords(records);
    for (const auto &[path, listing] : folders.folders)
      settled = settled && (listing.walk != folders.walks || listing.settled);
    auto listing = std::make_shared<const std::vector<ClaudeDesktopSessionRecord>>(std::move(records));
    if (settled)
      kept = listing;
    return listing;
  }

  // Whether each file of the last listing that had another name is as it
  // was then (that listing's files had all settled).
  bool otherNamesUnchanged() const {
    return std::all_of(withOtherNames.begin(), withOtherNames.end(), [this](const std::string &path) {
      auto found = entries.find(path);
      auto stamp = stampOf(path);
      return found != entries.end() && stamp && found->second.stamp == *stamp;
    });
  }

  Options options;
  std::mutex mutex;
  ClaudeFolderListings folders;
  std::unordered_map<std::string, Entry> entries;
  std::uint64_t listings = 0;
  automation::FolderChanges changes;
  // The last listing, while it may stand for the next one.
  ClaudeSessionListing kept;
  // The record files of the last walk with more than one name.
  std::vector<std::string> withOtherNames;
};

std::vector<ClaudeDesktopSessionRecord> readClaudeSessionRecords(const std::filesystem::path &sessionRoot) {
  std::vector<ClaudeDesktopSessionRecord> records;
  walkClaudeFolder(sessionRoot, [&records](const std::filesystem::path &path, const std::string &name, unsigned char) {
    if (isSessionRecordName(name) && ClaudeDesktopSessionStore::RecordCache::stampOf(path)) {
      if (auto record = readSessionRecord(path))
        records.push_back(std::move(*record));
    }
    return true;
  });
  sortSessionRecords(records);
  return records;
}

namespace {

std::optional<std::filesystem::path> findTranscript(const std::filesystem::path &root, const std::string &cliSessionID) {
  // Hidden names are never visited, so an empty id (".jsonl") finds nothing.
  const std::string wanted = cliSessionID + ".jsonl";
  std::optional<std::filesystem::path> found;
  walkClaudeFolder(root, [&](const std::filesystem::path &path, const std::string &name, unsigned char) {
    if (name != wanted)
      return true;
    found = path;
    return false;
  });
  if (!found)
    return std::nullopt;
  // The first match decides. Only a regular file is read: a link could lead
  // the read anywhere, and a FIFO would never end it.
  struct stat info {};
  if (::lstat(found->c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return found;
}

} // namespace

// The tails of the transcripts read last, by path. A transcript is derived
// again only when its identity moved (or it had not settled at the last
// read); one that grew is read from where the last read ended, and its
// tail is the kept one with the new bytes after it. A few transcripts are
// kept: a preview asks for one at a time, and each holds up to a tail.
struct ClaudeDesktopSessionStore::TranscriptCache {
  explicit TranscriptCache(Options reading) : options(std::move(reading)) {}

  static constexpr std::size_t keptTranscripts = 16;
  // Bytes before the end of the last read that must still be there for
  // the file to count as appended to rather than written anew.
  static constexpr std::size_t overlapBytes = 256;

  struct Entry {
    platform::FileIdentity stamp; // of the bytes read
    bool settled = false;
    std::string tail;      // the file's last bytes, at most a tail
    std::optional<ClaudeAssistantTurnSnapshot> turn; // with the turn taken as finished
    std::uint64_t used = 0;
  };

  std::optional<ClaudeAssistantTurnSnapshot> latest(const std::filesystem::path &path, bool turnInProgress) {
    std::lock_guard lock(mutex);
    auto turn = derive(path);
    if (turn && turnInProgress)
      turn->completedAt.reset();
    return turn;
  }

  // Reads [from, size) of `fd` after `into`; false when the file ended
  // before or could not be read.
  static bool readRange(int fd, std::uint64_t from, std::uint64_t size, std::string &into) {
    std::size_t start = into.size();
    into.resize(start + static_cast<std::size_t>(size - from));
    while (from < size) {
      ssize_t got = ::pread(fd, into.data() + start, static_cast<std::size_t>(size - from), static_cast<off_t>(from));
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        return false;
      start += static_cast<std::size_t>(got);
      from += static_cast<std::uint64_t>(got);
    }
    return true;
  }

  std::optional<ClaudeAssistantTurnSnapshot> derive(const std::filesystem::path &path) {
    // Opened without waiting and read only when it is a regular file.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
      entries.erase(path.native());
      return std::nullopt;
    }
    const platform::FileIdentity stamp = platform::FileIdentity::of(info);
    // Settled or not by the clock of this look, not of the read's end.
    const core::Date examinedAt = options.wallClock();
    const auto size = static_cast<std::uint64_t>(info.st_size);
    auto found = entries.find(path.native());
    if (found != entries.end() && found->second.settled && found->second.stamp == stamp) {
      found->second.used = ++uses;
      return found->second.turn;
    }

    if (options.onFileRead)
      options.onFileRead(path);
    std::string tail;
    bool appended = false;
    if (found != entries.end() && stamp.isGrowthOf(found->second.stamp)) {
      const Entry &kept = found->second;
      const auto end = static_cast<std::uint64_t>(kept.stamp.size);
      const std::size_t overlap = std::min(overlapBytes, kept.tail.size());
      if (readRange(fd.get(), end - overlap, size, tail) &&
          std::memcmp(tail.data(), kept.tail.data() + kept.tail.size() - overlap, overlap) == 0) {
        tail.replace(0, overlap, kept.tail);
        if (tail.size() > claudeTranscriptTailBytes)
          tail.erase(0, tail.size() - claudeTranscriptTailBytes);
        appended = true;
      }
    }
    if (!appended) {
      tail.clear();
      const std::uint64_t from = size > claudeTranscriptTailBytes ? size - claudeTranscriptTailBytes : 0;
      if (!readRange(fd.get(), from, size, tail)) {
        entries.erase(path.native());
        return std::nullopt;
      }
    }

    auto turn = claudeAssistantTurnFromTranscriptTail(tail, false);
    if (entries.size() >= keptTranscripts && found == entries.end()) {
      auto oldest = std::min_element(entries.begin(), entries.end(),
                                     [](const auto &a, const auto &b) { return a.second.used < b.second.used; });
      entries.erase(oldest);
    }
    entries[path.native()] = Entry{stamp, platform::isSettled(stamp, examinedAt), std::move(tail), turn, ++uses};
    return turn;
  }

  Options options;
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
  std::uint64_t uses = 0;
};

namespace {

std::optional<ClaudeAssistantTurnSnapshot> readLatestAssistantTurn(const std::filesystem::path &transcriptRoot,
                                                                   const ClaudeDesktopSessionRecord &record,
                                                                   bool turnInProgress,
                                                                   ClaudeDesktopSessionStore::TranscriptCache &cache) {
  if (!record.cliSessionId)
    return std::nullopt;
  auto transcript = findTranscript(transcriptRoot, *record.cliSessionId);
  if (!transcript)
    return std::nullopt;
  return cache.latest(*transcript, turnInProgress);
}

const json::Value *member(const json::Value &object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool isString(const json::Value *value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string &>() == text;
}

bool isUserTurn(const json::Value &entry) {
  if (entry.empty() || !isString(member(entry, "type"), "user"))
    return false;
  if (const json::Value *origin = member(entry, "origin"); origin && origin->is_object())
    return isString(member(*origin, "kind"), "human");
  // Present even as null, either key marks a line made for a tool call.
  return !entry.contains("toolUseResult") && !entry.contains("sourceToolAssistantUUID");
}

// The content blocks of an assistant entry, or none when the entry is not
// an assistant message whose content is an array of objects only.
const json::Value *assistantContent(const json::Value &entry) {
  if (entry.empty() || !isString(member(entry, "type"), "assistant"))
    return nullptr;
  const json::Value *message = member(entry, "message");
  if (!message || !message->is_object())
    return nullptr;
  const json::Value *content = member(*message, "content");
  if (!content || !content->is_array())
    return nullptr;
  for (const auto &block : *content)
    if (!block.is_object())
      return nullptr;
  return content;
}

} // namespace

std::optional<core::Date> claudeTranscriptTimestamp(const json::Value &value) {
  if (!value.is_string())
    return std::nullopt;
  // Its formats are built once, on first use, and shared between threads.
  auto date = core::parseInternetDateTime(value.get_ref<const std::string &>());
  if (!date)
    return std::nullopt;
  return *date;
}

std::optional<ClaudeAssistantTurnSnapshot> claudeAssistantTurnFromTranscriptTail(std::string_view tail,
                                                                               bool turnInProgress) {
  std::vector<json::Value> entries;
  while (!tail.empty()) {
    std::size_t end = tail.find('\n');
    std::string_view line = tail.substr(0, end);
    tail.remove_prefix(end == std::string_view::npos ? tail.size() : end + 1);
    if (line.empty())
      continue;
    // A tail cut inside a line leaves a first piece that does not parse; it
    // is dropped like any other bad line.
    auto parsed = json::parse(line);
    if (parsed && parsed->is_object())
      entries.push_back(std::move(*parsed));
  }

  std::optional<std::size_t> userTurn;
  for (std::size_t index = entries.size(); index-- > 0;) {
    if (isUserTurn(entries[index])) {
      userTurn = index;
      break;
    }
  }

  std::optional<std::string> latestText;
  std::optional<core::Date> completion;
  for (std::size_t index = userTurn.value_or(0); index < entries.size(); ++index) {
    const json::Value &entry = entries[index];
    const json::Value *content = assistantContent(entry);
    if (!content)
      continue;
    std::string joined;
    bool first = true;
    for (const auto &block : *content) {
      const json::Value *text = member(block, "text");
      if (!isString(member(block, "type"), "text") || !text || !text->is_string())
        continue;
      if (!first)
        joined += '\n';
      joined += text->get_ref<const std::string &>();
      first = false;
    }
    std::string trimmed = core::unicode::trimmed(joined);
    if (!trimmed.empty())
      latestText = core::unicode::graphemePrefix(trimmed, claudeAssistantTurnMaximumCharacters);
    if (isString(member(*member(entry, "message"), "stop_reason"), "end_turn")) {
      if (const json::Value *timestamp = member(entry, "timestamp"))
        if (auto time = claudeTranscriptTimestamp(*timestamp))
          completion = time;
    }
  }
  if (!latestText)
    return std::nullopt;

  ClaudeAssistantTurnSnapshot snapshot{std::move(*latestText), std::nullopt, std::nullopt};
  if (userTurn) {
    if (const json::Value *timestamp = member(entries[*userTurn], "timestamp"))
      snapshot.startedAt = claudeTranscriptTimestamp(*timestamp);
  }
  if (!turnInProgress)
    snapshot.completedAt = completion;
  return snapshot;
}

ClaudeDesktopSessionStore::ClaudeDesktopSessionStore(std::optional<std::filesystem::path> claudeSupportDirectory,
                                                     std::optional<std::filesystem::path> transcriptRoot,
                                                     Options options)
    : sessionRoot_(claudeSupportDirectory.value_or(platform::homeDirectory() / "Library" / "Application Support" /
                                                   "Claude") /
                   "claude-code-sessions"),
      transcriptRoot_(transcriptRoot.value_or(platform::homeDirectory() / ".claude" / "projects")),
      cache_(std::make_shared<RecordCache>(options)), transcripts_(std::make_shared<TranscriptCache>(options)) {}

ClaudeDesktopSessionStore::~ClaudeDesktopSessionStore() = default;

ClaudeSessionListing ClaudeDesktopSessionStore::sessionListing() const { return cache_->list(sessionRoot_); }

std::vector<ClaudeDesktopSessionRecord> ClaudeDesktopSessionStore::sessionRecords() const {
  return *cache_->list(sessionRoot_);
}

std::optional<ClaudeAssistantTurnSnapshot>
ClaudeDesktopSessionStore::latestAssistantTurn(const ClaudeDesktopSessionRecord &record, bool turnInProgress) const {
  return readLatestAssistantTurn(transcriptRoot_, record, turnInProgress, *transcripts_);
}

std::optional<std::filesystem::path> ClaudeDesktopSessionStore::transcriptURL(const std::string &cliSessionID) const {
  return findTranscript(transcriptRoot_, cliSessionID);
}

namespace {

// Coroutines over copies of the roots and a share of the cache: the store
// may go while a read waits for the queue.
core::Task<ClaudeSessionListing>
sessionRecordsOnQueue(core::Executor &queue, std::filesystem::path root,
                      std::shared_ptr<ClaudeDesktopSessionStore::RecordCache> cache) {
  co_await core::resumeOn(queue);
  co_return cache->list(root);
}

core::Task<std::optional<ClaudeAssistantTurnSnapshot>>
latestAssistantTurnOnQueue(core::Executor &queue, std::filesystem::path root, ClaudeDesktopSessionRecord record,
                           bool turnInProgress, std::shared_ptr<ClaudeDesktopSessionStore::TranscriptCache> cache) {
  co_await core::resumeOn(queue);
  co_return readLatestAssistantTurn(root, record, turnInProgress, *cache);
}

} // namespace

core::Task<ClaudeSessionListing> ClaudeDesktopSessionStore::loadSessionRecords(core::Executor &queue) {
  return sessionRecordsOnQueue(queue, sessionRoot_, cache_);
}

core::Task<std::optional<ClaudeAssistantTurnSnapshot>>
ClaudeDesktopSessionStore::loadLatestAssistantTurn(core::Executor &queue, ClaudeDesktopSessionRecord record,
                                                   bool turnInProgress) {
  return latestAssistantTurnOnQueue(queue, transcriptRoot_, std::move(record), turnInProgress, transcripts_);
}

} // namespace vesk::clients
