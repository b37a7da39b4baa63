#pragma once

// The read-only window onto what Claude Desktop and Claude Code keep about
// Claude Code sessions: the session records Claude Desktop writes (one JSON
// file per local session, "local_<…>.json" under "claude-code-sessions"),
// and the tail of a session's Claude Code transcript (JSON Lines under
// ".claude/projects"), from which the latest assistant turn is read.
//
// The store never writes and reports nothing: a file it cannot use is
// passed over. Every call walks the folders afresh, but keeps what each
// file it read gave until the file changes (a transcript that grew is read
// from where the last read ended); the reads run on the store's own serial
// queue (`loadSessionRecords`, `loadLatestAssistantTurn`), whose results
// come back on the awaiting executor; the main executor never reads these
// files itself.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Expected.h"
#include "core/JsonFwd.h"
#include "core/Task.h"
#include "core/Time.h"

namespace vesk::core {
class SerialQueue;
}

namespace vesk::clients {

// One session record as Claude Desktop writes it. Keys are the field names;
// other keys are ignored. An optional key that is absent or null is absent;
// a required one absent or null, or any listed key of another JSON type,
// makes the whole record unusable.
struct ClaudeDesktopSessionRecord {
  std::string sessionId;                                // the local session id, "local_…"
  std::optional<std::string> cliSessionId;              // names the transcript; maps hook events
  std::optional<std::vector<std::string>> bridgeSessionIds;
  std::optional<std::string> title;
  std::string cwd;
  core::Date lastActivityAt;                            // milliseconds since 1970 in the file
  std::optional<core::Date> lastFocusedAt;              // not interpreted
  std::optional<bool> isArchived;                       // true leaves the record out of the list
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> permissionMode;
  std::optional<std::int64_t> completedTurns;
  std::optional<std::string> error;                     // non-empty: the session failed
  friend bool operator==(const ClaudeDesktopSessionRecord &, const ClaudeDesktopSessionRecord &) = default;
};
VESK_JSON_CODABLE(ClaudeDesktopSessionRecord);

// The record a file's bytes hold, or the decoding error.
core::Expected<ClaudeDesktopSessionRecord, json::CodingError> decodeClaudeDesktopSessionRecord(std::string_view text);

// The latest assistant turn of a session.
struct ClaudeAssistantTurnSnapshot {
  std::string text;                       // at most claudeAssistantTurnMaximumCharacters clusters
  std::optional<core::Date> startedAt;    // the user message that opened the turn
  std::optional<core::Date> completedAt;  // the assistant message that ended it
  friend bool operator==(const ClaudeAssistantTurnSnapshot &, const ClaudeAssistantTurnSnapshot &) = default;
};

// A record file larger than this (10 MiB) is passed over unread: real
// records are a few kilobytes, and every refresh reads every record.
inline constexpr std::size_t claudeSessionRecordMaximumBytes = 10'485'760;
// Only the end of a transcript counts (256 KiB), whatever its size: the
// latest turn sits there, and transcripts grow without bound.
inline constexpr std::size_t claudeTranscriptTailBytes = 262'144;
// Characters (extended grapheme clusters) of a turn's text that are kept.
inline constexpr std::size_t claudeAssistantTurnMaximumCharacters = 4'000;

// A transcript line's "timestamp": an internet date-time string. Besides
// the transcripts' own form ("2025-06-01T12:34:56.789Z", a fraction and
// "Z" or "+hhmm"), a time without a fraction and an offset with a colon
// ("+05:30") are read too; anything else, a number included, is no time.
std::optional<core::Date> claudeTranscriptTimestamp(const json::Value &value);

// The latest assistant turn in the bytes of a transcript's tail: the text of
// the last assistant message with text after the last user turn, the time
// of that user turn and of the last message after it that ended the turn
// (none while `turnInProgress`). None without assistant text.
std::optional<ClaudeAssistantTurnSnapshot> claudeAssistantTurnFromTranscriptTail(std::string_view tail,
                                                                               bool turnInProgress);

// The usable, unarchived records below `sessionRoot`, sorted, every file
// read and decoded afresh (the store's listing keeps what it decoded).
std::vector<ClaudeDesktopSessionRecord> readClaudeSessionRecords(const std::filesystem::path &sessionRoot);

// A listing of session records, shared and never changed once made: while
// nothing changed, the store hands out the same one again, so a reader can
// tell an unchanged listing by its pointer alone.
using ClaudeSessionListing = std::shared_ptr<const std::vector<ClaudeDesktopSessionRecord>>;

struct ClaudeDesktopSessionStoreOptions {
  // Tells a file changed just now (read again at the next call) from one
  // at rest.
  core::WallClock wallClock = core::systemWallClock();
  // For tests and benchmarks: called on the reading thread before each
  // record file or transcript is read.
  std::function<void(const std::filesystem::path &)> onFileRead;
  // Likewise before each folder of the records is listed.
  std::function<void(const std::filesystem::path &)> onFolderListed;
};

class ClaudeDesktopSessionStore {
public:
  static constexpr const char *queueLabel = "com.tarnel.vesknimbo.claude-session-store";

  // `claudeSupportDirectory` is Claude Desktop's support folder, by default
  // "Library/Application Support/Claude" in the home folder (its layout on
  // the computer it runs on, kept here); the records are in its
  // "claude-code-sessions". `transcriptRoot` defaults to ".claude/projects"
  // in the home folder.
  using Options = ClaudeDesktopSessionStoreOptions;

  explicit ClaudeDesktopSessionStore(std::optional<std::filesystem::path> claudeSupportDirectory = std::nullopt,
                                     std::optional<std::filesystem::path> transcriptRoot = std::nullopt,
                                     Options options = {});
  // Lets a read in progress finish; must not run on the store's queue.
  ~ClaudeDesktopSessionStore();
  ClaudeDesktopSessionStore(const ClaudeDesktopSessionStore &) = delete;
  ClaudeDesktopSessionStore &operator=(const ClaudeDesktopSessionStore &) = delete;

  const std::filesystem::path &sessionRoot() const { return sessionRoot_; }
  const std::filesystem::path &transcriptRoot() const { return transcriptRoot_; }

  // The usable, unarchived records, most recent activity first, then by
  // session id in code-point order, then in the walk's order. Read on the
  // store's queue. A record file is read and decoded again only when its
  // identity (device and inode), size, modification or change time moved
  // since the last listing, or when it had changed less than two seconds
  // before that listing: the service lists every second, and decoding every
  // file each time took longer than a 16 ms joystick tick at a few hundred
  // records. A folder is listed again under the same rule for its own
  // identity. While nothing was heard in the folders since a listing whose
  // files had all settled, that same listing (the same pointer) is the
  // answer; never null. Read on `queue` (the record source's), which must
  // outlive the read.
  core::Task<ClaudeSessionListing> loadSessionRecords(core::Executor &queue);
  // The latest assistant turn of the record's transcript; none without a
  // CLI session id, a transcript or assistant text. Read on `queue`, again
  // only when the transcript changed as a record file must; a transcript
  // that grew is read from where the last read ended.
  core::Task<std::optional<ClaudeAssistantTurnSnapshot>>
  loadLatestAssistantTurn(core::Executor &queue, ClaudeDesktopSessionRecord record, bool turnInProgress);

  // The same reads on the calling thread, for the queue, tests and
  // benchmarks; never on the main executor. `sessionRecords` is a copy of
  // the listing.
  ClaudeSessionListing sessionListing() const;
  std::vector<ClaudeDesktopSessionRecord> sessionRecords() const;
  std::optional<ClaudeAssistantTurnSnapshot> latestAssistantTurn(const ClaudeDesktopSessionRecord &record,
                                                                 bool turnInProgress) const;
  // The record's transcript: the first "<cliSessionId>.jsonl" in the walk of
  // the transcript root; none when there is none, or when that first one is
  // no regular file (a link, a FIFO, a folder).
  std::optional<std::filesystem::path> transcriptURL(const std::string &cliSessionID) const;

  struct RecordCache;
  struct TranscriptCache;

private:
  std::filesystem::path sessionRoot_;
  std::filesystem::path transcriptRoot_;
  std::shared_ptr<RecordCache> cache_;
  std::shared_ptr<TranscriptCache> transcripts_;
};

} // namespace vesk::clients
