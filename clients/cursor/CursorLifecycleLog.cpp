/*
 * Derives running Cursor composers and their latest run times by reading renderer logs a piece at
 * a time. A poll picks the log files, drops the state of files no longer listed, and consumes the
 * new bytes of the rest; finished lines are parsed into acquire and release events, which change
 * that file's tracker. The trackers are then merged into one set of running ids and one timing per
 * composer. Offsets and trackers are kept by path and belong together: an offset says how much of
 * the file its tracker has already seen. The queued variant runs the same steps on a serial queue
 * and hands back copies.
 */
#include "clients/cursor/CursorLifecycleLog.h"

#include <algorithm>
#include <system_error>

#include "core/DateFormat.h"
#include "core/EventLoop.h"
#include "core/Unicode.h"

namespace vesk::clients {

namespace {

// These strings are matched verbatim, with case and quotation marks, so a line worded differently
// is passed over without any error.
constexpr std::string_view wakelockManagerMarker = "[ComposerWakelockManager]";
constexpr std::string_view acquiredMarker = "Acquired wakelock";
constexpr std::string_view releasedMarker = "Released wakelock";
constexpr std::string_view agentLoopReason = "reason=\"agent-loop\"";
constexpr std::string_view generationEndedReason = "reason=\"generation-ended\"";
constexpr std::string_view rendererLogName = "renderer.log";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The length of the UTF-8 sequence that starts at `at`, 1 for a byte that
// starts none.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
  // The lead byte's high bits give the length: 0xC3 >> 5 is 0x6, so 2; 0xE2 >> 4 is 0xE, so 3;
  // 0xF0 >> 3 is 0x1E, so 4. `at` must be inside the text.
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as one byte, which keeps the caller's substr
  // and advance within bounds.
  if (at + length > text.size())
    return 1;
  for (std::size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
      return 1;
  return length;
}

// The run after the first `key` up to the first white space or the end.
std::string_view tokenAfter(std::string_view line, std::string_view key) {
  // A missing key and a key with nothing after it both give an empty view, and callers treat them
  // alike. The view points into `line` and must not outlive it.
  auto found = line.find(key);
  if (found == std::string_view::npos)
    return {};
  auto start = found + key.size();
  auto at = start;
  // Steps by whole sequences, because white space outside ASCII takes several bytes and has to be
  // decoded to be recognised.
  while (at < line.size()) {
    auto length = sequenceLength(line, at);
    auto scalars = core::unicode::scalars(line.substr(at, length));
    if (!scalars.empty() && core::unicode::isWhitespaceOrNewline(scalars.front()))
      break;
    at += length;
  }
  return line.substr(start, at - start);
}

bool isCanonicalUUID(std::string_view text) {
  // 32 hex digits and 4 dashes, grouped 8-4-4-4-12, which puts the dashes at 8, 13, 18 and 23.
  // Both letter cases pass and nothing is normalised.
  if (text.size() != 36)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-')
        return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

core::Expected<core::DateFormat, core::DateFormatError> logDateFormat(std::string_view pattern) {
  return core::DateFormat::make(pattern, {"en_US_POSIX", "", core::DateCalendar::gregorian});
}

// The first `count` characters of `line`, or none when it has fewer.
std::optional<std::string> leadingCharacters(std::string_view line, std::size_t count) {
  // A character takes at most four bytes, so the first count * 4 bytes hold
  // the first `count` characters whole.
  auto scalars = core::unicode::scalars(line.substr(0, count * 4));
  // Counts scalars, not bytes: for a count of 23 up to 92 bytes are decoded, which in plain ASCII
  // gives 92 scalars, and the resize below cuts them to 23.
  if (scalars.size() < count)
    return std::nullopt;
  scalars.resize(count);
  return core::unicode::fromScalars(scalars);
}

bool isHidden(const std::filesystem::path &path) {
  auto name = path.filename().string();
  return !name.empty() && name.front() == '.';
}

// The renderer logs below `folder`, hidden entries, links to folders and
// folders this user may not list passed over (one window's folder left
// unreadable must not hide the other windows' logs).
std::vector<std::filesystem::path> rendererLogsBelow(const std::filesystem::path &folder) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  std::filesystem::recursive_directory_iterator walk(
      folder, std::filesystem::directory_options::skip_permission_denied, error);
  if (error)
    return found;
  for (auto end = std::filesystem::recursive_directory_iterator(); walk != end; walk.increment(error)) {
    if (error)
      break;
    const auto &entry = *walk;
    // Skipping the entry alone would not be enough: without the call below, the next increment
    // would still descend into a hidden folder.
    if (isHidden(entry.path())) {
      walk.disable_recursion_pending();
      continue;
    }
    std::error_code statusError;
    // The status of the entry itself, not of a link's target, so a link named like the log is not
    // a regular file and is passed over.
    auto status = entry.symlink_status(statusError);
    if (!statusError && status.type() == std::filesystem::file_type::regular &&
        entry.path().filename() == rendererLogName)
      found.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting gives the same list for the same files.
  std::sort(found.begin(), found.end());
  return found;
}

std::string decodedLine(std::string_view bytes) {
  if (core::unicode::isValidUtf8(bytes))
    return std::string(bytes);
  return core::unicode::fromScalars(core::unicode::scalars(bytes));
}

void applyLines(CursorLifecycleTracker &tracker, std::string_view bytes) {
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto end = bytes.find('\n', start);
    if (end == std::string_view::npos)
      end = bytes.size();
    // Empty lines are skipped. A last piece without a line feed would count as a line too, so
    // consume passes only bytes that end in one.
    if (end > start) {
      auto line = bytes.substr(start, end - start);
      // Only wakelock lines matter; the marker is ASCII, so it is found in
      // the bytes before any decoding.
      if (contains(line, wakelockManagerMarker))
        tracker.apply(decodedLine(line));
    }
    start = end + 1;
  }
}

// The later of two timings of one composer from different files.
bool replaces(const CursorRunTiming &candidate, const CursorRunTiming &kept) {
  // An open run wins over a completed one whatever the dates: a candidate open since 10:00
  // replaces a kept run that ended at 10:05. Otherwise the later end, or the later start if both
  // are open, wins, and a tie leaves the kept one.
  bool candidateOpen = !candidate.completedAt;
  bool keptOpen = !kept.completedAt;
  if (candidateOpen != keptOpen)
    return candidateOpen;
  auto reference = [](const CursorRunTiming &timing) { return timing.completedAt.value_or(timing.startedAt); };
  return reference(candidate) > reference(kept);
}

} // namespace

std::optional<CursorRunTiming> CursorRunTiming::displayTiming(bool isActive) const {
  if (isActive || completedAt)
    return *this;
  return std::nullopt;
}

std::optional<core::Date> cursorLogLineTimestamp(std::string_view line) {
  // Built once, in the system's time zone of that moment.
  static const auto withMilliseconds = logDateFormat("yyyy-MM-dd HH:mm:ss.SSS");
  static const auto withSeconds = logDateFormat("yyyy-MM-dd HH:mm:ss");
  // "2025-01-02 03:04:05.678" is 23 characters long and 19 without the fraction. A line too short
  // for the first form, or one that does not parse, falls through to the second.
  if (auto text = leadingCharacters(line, 23); text && withMilliseconds) {
    if (auto date = withMilliseconds->parse(*text))
      return *date;
  }
  if (auto text = leadingCharacters(line, 19); text && withSeconds) {
    if (auto date = withSeconds->parse(*text))
      return *date;
  }
  return std::nullopt;
}

std::optional<CursorLifecycleEvent> parseCursorLifecycleLine(std::string_view line) {
  if (!contains(line, wakelockManagerMarker))
    return std::nullopt;
  CursorLifecycleEvent event;
  // Marker and reason must pair up: an acquisition marker with the generation-ended reason gives
  // no event.
  if (contains(line, acquiredMarker) && contains(line, agentLoopReason))
    event.kind = CursorLifecycleEvent::Kind::acquired;
  else if (contains(line, releasedMarker) && contains(line, generationEndedReason))
    event.kind = CursorLifecycleEvent::Kind::released;
  else
    return std::nullopt;
  // The search is case-sensitive, so the "Id=" inside "composerId=" does not match here.
  auto wakelock = tokenAfter(line, "id=");
  if (wakelock.empty())
    return std::nullopt;
  auto composer = tokenAfter(line, "composerId=");
  if (composer.empty() || !isCanonicalUUID(composer))
    return std::nullopt;
  event.wakelockID = std::string(wakelock);
  event.composerID = std::string(composer);
  // A missing date does not reject the line: the event still opens or closes a claim, while the
  // tracker records a start or end only from dated events.
  event.occurredAt = cursorLogLineTimestamp(line);
  return event;
}

void CursorLifecycleTracker::apply(std::string_view line) {
  if (auto event = parseCursorLifecycleLine(line))
    apply(*event);
}

// Overlapping wakelocks of one composer form one run. Acquire A at 10:00 and B at 10:01, release A
// at 10:05 and B at 10:07: B's acquisition leaves the start alone, A's release finds B still held,
// and B's release records 10:00 to 10:07.
void CursorLifecycleTracker::apply(const CursorLifecycleEvent &event) {
  if (event.kind == CursorLifecycleEvent::Kind::acquired) {
    // Must be worked out before the claim is stored below, or the new claim would itself count as
    // running.
    bool running = std::any_of(claims.begin(), claims.end(),
                               [&](const auto &claim) { return claim.second.composerID == event.composerID; });
    claims[event.wakelockID] = Claim{event.composerID, event.occurredAt};
    if (!running && event.occurredAt)
      latestTimingByComposerID[event.composerID] = CursorRunTiming{*event.occurredAt, std::nullopt};
    return;
  }
  auto found = claims.find(event.wakelockID);
  // A release without a known claim is ignored; its acquisition may lie before the point where
  // reading began.
  if (found == claims.end())
    return;
  // Taken out before the erase, because the composer id and start are needed afterwards. The erase
  // must precede the search below, or this claim would find itself.
  Claim claim = std::move(found->second);
  claims.erase(found);
  bool stillRunning = std::any_of(claims.begin(), claims.end(),
                                  [&](const auto &other) { return other.second.composerID == claim.composerID; });
  if (stillRunning || !event.occurredAt)
    return;
  // The claim's own start is only a fallback. If A was acquired without a date and B at 10:01
  // while A was held, no timing may exist, and B's release as the last one then uses 10:01.
  std::optional<core::Date> start = claim.startedAt;
  if (auto timing = latestTimingByComposerID.find(claim.composerID); timing != latestTimingByComposerID.end())
    start = timing->second.startedAt;
  if (!start)
    return;
  latestTimingByComposerID[claim.composerID] = CursorRunTiming{*start, event.occurredAt};
}

std::filesystem::path CursorLifecycleLogObserver::logsRootInHome(const std::filesystem::path &home) {
  return home / "Library/Application Support/Cursor/logs";
}

std::filesystem::path CursorLifecycleLogObserver::logsRootInFolder(const std::filesystem::path &cursorFolder) {
  return cursorFolder / "logs";
}

CursorLifecycleLogObserver::CursorLifecycleLogObserver(std::filesystem::path logsRoot,
                                                       CursorLifecycleLogOptions options,
                                                       automation::ReadOnlyStorage storage)
    : logsRoot_(std::move(logsRoot)), options_(options), storage_(storage) {}

std::vector<std::filesystem::path> CursorLifecycleLogObserver::rendererLogFiles() const {
  std::vector<std::filesystem::path> entries;
  std::error_code error;
  std::filesystem::directory_iterator listing(logsRoot_, error);
  if (error)
    return {};
  for (auto end = std::filesystem::directory_iterator(); listing != end; listing.increment(error)) {
    if (error)
      return {};
    if (!isHidden(listing->path()))
      entries.push_back(listing->path());
  }
  // Newest means the greatest name compared as text, not the latest modification time: "20250110"
  // comes before "20250109".
  std::stable_sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
    return a.filename().string() > b.filename().string();
  });
  for (const auto &entry : entries) {
    std::error_code statusError;
    // A link to a folder is not followed; a plain file yields nothing.
    if (std::filesystem::symlink_status(entry, statusError).type() != std::filesystem::file_type::directory)
      continue;
    // The first folder with a log ends the search, so a newer folder that holds none yet falls
    // back to the one before it.
    auto logs = rendererLogsBelow(entry);
    if (!logs.empty())
      return logs;
  }
  return {};
}

std::optional<std::uint64_t> CursorLifecycleLogObserver::firstOffset(const std::filesystem::path &file,
                                                                     std::uint64_t size) const {
  if (size <= options_.firstReadWindowBytes)
    return 0;
  // Just past the first line feed at or after the window's start.
  std::uint64_t at = size - options_.firstReadWindowBytes;
  // With a size of 10,000,000 and the default window of 8,388,608, the search starts at 1,611,392;
  // a line feed 100 bytes further on gives 1,611,493.
  while (at < size) {
    auto chunk = storage_.readRange(file, at, readChunkBytes);
    if (!chunk)
      return std::nullopt;
    // The file ended sooner than its size said. Without this return `at` would stop advancing and
    // the loop would not end.
    if (chunk->empty())
      return size;
    auto view = chunk->view();
    if (auto feed = view.find('\n'); feed != std::string_view::npos)
      return at + feed + 1;
    at += view.size();
  }
  return size;
}

void CursorLifecycleLogObserver::consume(const std::filesystem::path &file) {
  auto size = storage_.fileSize(file);
  // With no size nothing changes: the saved offset and the tracker stay, and poll still counts the
  // tracker's claims.
  if (!size)
    return;
  auto fileSize = static_cast<std::uint64_t>(*size);
  auto saved = offsets_.find(file);
  std::uint64_t offset = 0;
  // A file that has not shrunk continues where the last read stopped; an unchanged size then reads
  // nothing.
  if (saved != offsets_.end() && fileSize >= saved->second) {
    offset = saved->second;
  } else {
    if (saved != offsets_.end())
      trackers_[file] = CursorLifecycleTracker{}; // truncated or replaced
    auto first = firstOffset(file, fileSize);
    if (!first) {
      offsets_.erase(file);
      return;
    }
    offset = *first;
  }
  if (offset >= fileSize) {
    offsets_[file] = fileSize;
    return;
  }
  auto &tracker = trackers_[file];
  bool insideOverlongLine = false;
  while (offset < fileSize) {
    auto chunk = storage_.readRange(file, offset, readChunkBytes);
    if (!chunk) {
      // Vanished or unreadable: read from the start next time.
      offsets_.erase(file);
      return;
    }
    auto view = chunk->view();
    auto lastFeed = view.rfind('\n');
    if (lastFeed == std::string_view::npos) {
      if (view.size() < static_cast<std::size_t>(readChunkBytes))
        break; // an unfinished last line, read again next time
      // A line longer than a whole chunk is passed over, so that it cannot
      // stall the file; so is the rest of it in the next chunk.
      offset += view.size();
      insideOverlongLine = true;
      continue;
    }
    // Only whole lines are used up. For "ab\ncd" the last feed is at 2, so "ab\n" is applied, the
    // offset moves by 3, and "cd" is read again.
    auto complete = view.substr(0, lastFeed + 1);
    if (insideOverlongLine) {
      // Drops the tail of the overlong line through its line feed. `complete` ends in a feed, so
      // find succeeds; if that is its only one, nothing is left to apply.
      complete.remove_prefix(complete.find('\n') + 1);
      insideOverlongLine = false;
    }
    applyLines(tracker, complete);
    // Counted from the whole chunk, not from `complete`, whose dropped prefix has been read as
    // well.
    offset += lastFeed + 1;
  }
  offsets_[file] = offset;
}

std::set<std::string> CursorLifecycleLogObserver::poll() {
  auto files = rendererLogFiles();
  // State goes with the listing: once a newer folder supplies the logs, claims left open in the
  // older folder's files no longer count as running.
  std::set<std::filesystem::path> listed(files.begin(), files.end());
  std::erase_if(offsets_, [&](const auto &entry) { return !listed.contains(entry.first); });
  std::erase_if(trackers_, [&](const auto &entry) { return !listed.contains(entry.first); });
  for (const auto &file : files)
    consume(file);

  std::set<std::string> running;
  // Rebuilt from the trackers on each poll, so composers known only from dropped files disappear.
  latestTimingByComposerID_.clear();
  for (const auto &[file, tracker] : trackers_) {
    // A claim in any one file is enough, and the set folds several wakelocks of a composer into
    // one id.
    for (const auto &[wakelock, claim] : tracker.claims)
      running.insert(claim.composerID);
    for (const auto &[composer, timing] : tracker.latestTimingByComposerID) {
      auto kept = latestTimingByComposerID_.find(composer);
      if (kept == latestTimingByComposerID_.end())
        latestTimingByComposerID_.emplace(composer, timing);
      else if (replaces(timing, kept->second))
        kept->second = timing;
    }
  }
  return running;
}

// The next poll treats each file as new, with the first-read window applying again.
void CursorLifecycleLogObserver::reset() {
  offsets_.clear();
  trackers_.clear();
  latestTimingByComposerID_.clear();
}

QueuedCursorLifecycleLogObserver::QueuedCursorLifecycleLogObserver(std::unique_ptr<core::SerialQueue> queue,
                                                                   std::filesystem::path logsRoot,
                                                                   CursorLifecycleLogOptions options)
    : queue_(std::move(queue)),
      observer_(std::make_shared<CursorLifecycleLogObserver>(std::move(logsRoot), options)) {}

// Members are destroyed in reverse order, which would release observer_ before queue_; the
// explicit reset ends the queue first.
QueuedCursorLifecycleLogObserver::~QueuedCursorLifecycleLogObserver() { queue_.reset(); }

core::Task<CursorLifecyclePoll> QueuedCursorLifecycleLogObserver::poll() {
  // The coroutine holds its own shared reference, so after the switch to the queue it uses the
  // observer without going through `this`.
  auto observer = observer_;
  co_await core::resumeOn(*queue_);
  CursorLifecyclePoll result;
  result.runningComposerIDs = observer->poll();
  // Copied while still on the queue, since the observer's map is cleared and refilled by the next
  // poll there.
  result.latestTimingByComposerID = observer->latestTimingByComposerID();
  co_return result;
}

core::Task<void> QueuedCursorLifecycleLogObserver::reset() {
  auto observer = observer_;
  // Runs on the same serial queue as poll, so the state is not cleared in the middle of a read.
  co_await core::resumeOn(*queue_);
  observer->reset();
}

} // namespace vesk::clients
