/*
 * Keeps diagnostic events as a file of JSON lines, limited by age, count and bytes. The journal
 * holds a path and limits but no events: load() reads them at start-up, prune() adds one to a
 * list, and the writing methods replace the whole file. The writer posts that work to a queue and
 * remembers the encoded lines, so that a change costs encoding only its new events. Its changes
 * build on one another, so the queue has to run them one at a time and in order.
 */
#include "observability/ObservabilityJournal.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/JsonCoding.h"
#include "platform/paths/Paths.h"

namespace vesk::observability {

namespace {

// Whatever the byte limit, start-up reads at least this much of the file's
// end, so that a small limit does not lose a journal written under a larger
// one.
constexpr std::size_t minimumLoadBytes = 4 << 20;

// How many of the oldest of `sizes` must go so that the rest fit in
// `maximumBytes`; the last one always stays.
std::size_t excessCount(const std::vector<std::size_t> &sizes, std::int64_t maximumBytes) {
  // With sizes 600, 500 and 900 and a limit of 1500, the total of 2000 falls to 1400 once the
  // first goes, so the result is 1.
  std::size_t total = 0;
  for (std::size_t size : sizes)
    total += size;
  std::size_t removed = 0;
  // cmp_greater compares by value across signedness: a negative limit counts as smaller than any
  // total, where a plain comparison would turn it into a huge one.
  while (sizes.size() - removed >= 2 && std::cmp_greater(total, maximumBytes)) {
    total -= sizes[removed];
    ++removed;
  }
  return removed;
}

platform::FileError noFileError() {
  return platform::FileError(platform::FileFailure::notPrivate,
                             "no private folder for the diagnostics journal");
}

} // namespace

ObservabilityJournalConfiguration
ObservabilityJournalConfiguration::clamped(std::int64_t maximumEvents, std::int64_t maximumBytes,
                                           double retentionInterval) {
  // NaN needs its own test, because std::max(NaN, 60.0) returns its first argument and would let
  // it through.
  return {std::max<std::int64_t>(maximumEvents, 1), std::max<std::int64_t>(maximumBytes, 1024),
          std::isnan(retentionInterval) ? 60.0 : std::max(retentionInterval, 60.0)};
}

// Takes the limits as given, without clamping, which is why the methods below handle zero and
// negative ones.
ObservabilityJournal::ObservabilityJournal(std::optional<std::filesystem::path> fileURL,
                                           ObservabilityJournalConfiguration configuration)
    : fileURL_(std::move(fileURL)), configuration_(configuration) {}

std::optional<std::filesystem::path>
ObservabilityJournal::defaultFileURL(ObservabilityRole role, const platform::BundleInfo &bundle) {
  auto support = platform::hostSupportDirectory(bundle);
  if (!support)
    return std::nullopt;
  return *support / "Diagnostics" / (std::string(core::enumName(role)) + ".jsonl");
}

std::size_t ObservabilityJournal::loadLimit() const {
  // Four times the byte limit leaves room for a file written under a larger
  // limit or holding one oversized event; the limit is not clamped, so the
  // product is computed without overflowing.
  std::int64_t maximumBytes = configuration_.maximumBytes;
  if (maximumBytes <= 0)
    return minimumLoadBytes;
  // Compares with a quarter of the maximum, so the multiplication below cannot overflow. A limit
  // of 2 MiB gives 8 MiB; anything up to 1 MiB gives the 4 MiB minimum.
  if (static_cast<std::uint64_t>(maximumBytes) > std::numeric_limits<std::size_t>::max() / 4)
    return std::numeric_limits<std::size_t>::max();
  return std::max(minimumLoadBytes, 4 * static_cast<std::size_t>(maximumBytes));
}

// Starts empty when the file cannot be read, and a line that does not decode costs only itself.
// The count limit is not applied here.
ObservabilityEventList ObservabilityJournal::load(core::Date now) const {
  ObservabilityEventList events;
  if (!fileURL_)
    return events;
  auto tail = platform::readFileTail(*fileURL_, loadLimit());
  if (!tail)
    return events;
  std::string_view bytes = tail->bytes;
  if (tail->startsInsideFile) {
    // The read began inside a line: its rest is not an event.
    auto firstLineFeed = bytes.find('\n');
    bytes.remove_prefix(firstLineFeed == std::string_view::npos ? bytes.size() : firstLineFeed + 1);
  }
  core::Date cutoff = now - core::Seconds(configuration_.retentionInterval);
  while (!bytes.empty()) {
    // A last line without a line feed is still tried: end is then npos, which takes the whole
    // rest.
    auto end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (line.empty())
      continue;
    auto event = json::decode<ObservabilityEvent>(line);
    if (event && event->date >= cutoff)
      events.push_back(std::move(*event));
  }
  return events;
}

// Age is measured from the new event's date, not from a clock. Callers may pass inDateOrder only
// if the list really is sorted, because it skips the search beyond the front.
ObservabilityEventList ObservabilityJournal::prune(ObservabilityEvent event,
                                                   ObservabilityEventList events,
                                                   bool inDateOrder) const {
  core::Date cutoff = event.date - core::Seconds(configuration_.retentionInterval);
  // The negation of the test in load(), so both keep an event dated exactly at the cutoff.
  auto isExpired = [&](const ObservabilityEvent &kept) { return !(kept.date >= cutoff); };
  // Expired events are usually the oldest, at the front; a clock set back
  // can leave others further in.
  while (!events.empty() && isExpired(events.front()))
    events.pop_front();
  if (!inDateOrder)
    std::erase_if(events, isExpired);
  events.push_back(std::move(event));
  // A limit of zero or less keeps nothing, not even the event just added. The minimum stops a
  // large limit from wrapping where size_t is narrower than 64 bits.
  std::size_t keep = configuration_.maximumEvents <= 0
                         ? 0
                         : static_cast<std::size_t>(std::min<std::uint64_t>(
                               static_cast<std::uint64_t>(configuration_.maximumEvents),
                               std::numeric_limits<std::size_t>::max()));
  if (events.size() > keep)
    events.erase(events.begin(),
                 events.begin() + static_cast<std::ptrdiff_t>(events.size() - keep));
  return events;
}

// An event that cannot be encoded gives an empty string, which adds nothing to the file but still
// holds its place in a list of lines.
std::string ObservabilityJournal::encodeLine(const ObservabilityEvent &event) {
  auto text = json::encode(event, json::Style::plain);
  if (!text)
    return {};
  *text += '\n';
  return std::move(*text);
}

// Drops the oldest by the rule persistLines() uses, so the result matches what a write would hold.
// A single event stays however large it is.
void ObservabilityJournal::trim(ObservabilityEventList &events) const {
  if (events.size() < 2)
    return;
  std::vector<std::size_t> sizes;
  sizes.reserve(events.size());
  for (const auto &event : events)
    sizes.push_back(encodeLine(event).size());
  std::size_t removed = excessCount(sizes, configuration_.maximumBytes);
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(removed));
}

std::string ObservabilityJournal::encodeLines(const ObservabilityEventList &events) const {
  std::string bytes;
  for (const auto &event : events)
    bytes += encodeLine(event);
  return bytes;
}

// Writes the list as given, without applying the byte limit; persist() is the one that trims.
core::Expected<void, platform::FileError>
ObservabilityJournal::write(const ObservabilityEventList &events) const {
  if (!fileURL_)
    return core::Unexpected(noFileError());
  if (auto folder = createFolder(); !folder)
    return core::Unexpected(std::move(folder).error());
  return platform::writeFileAtomically(*fileURL_, encodeLines(events));
}

core::Expected<void, platform::FileError>
ObservabilityJournal::persist(ObservabilityEventList events) const {
  if (!fileURL_)
    return core::Unexpected(noFileError());
  // Each event is encoded once, both to measure the list and to write it.
  std::deque<std::string> lines;
  for (const auto &event : events)
    lines.push_back(encodeLine(event));
  return persistLines(lines);
}

// Expects lines that already end in their line feed. The excess is skipped in the output but left
// in the caller's list, whose positions the writer's later drop counts refer to.
core::Expected<void, platform::FileError>
ObservabilityJournal::persistLines(const std::deque<std::string> &lines) const {
  if (!fileURL_)
    return core::Unexpected(noFileError());
  std::vector<std::size_t> sizes;
  sizes.reserve(lines.size());
  for (const auto &line : lines)
    sizes.push_back(line.size());
  std::size_t removed = lines.size() < 2 ? 0 : excessCount(sizes, configuration_.maximumBytes);
  std::size_t total = 0;
  for (std::size_t i = removed; i < sizes.size(); ++i)
    total += sizes[i];
  std::string bytes;
  bytes.reserve(total);
  for (std::size_t i = removed; i < lines.size(); ++i)
    bytes += lines[i];
  if (auto folder = createFolder(); !folder)
    return core::Unexpected(std::move(folder).error());
  return platform::writeFileAtomically(*fileURL_, bytes);
}

// Requires fileURL_ to be set, which its callers check first. A bare file name has no parent, so
// there is nothing to create.
core::Expected<void, platform::FileError> ObservabilityJournal::createFolder() const {
  std::filesystem::path folder = fileURL_->parent_path();
  if (folder.empty())
    return {};
  return platform::createDirectories(folder);
}

// Having no path, or no file at the path, counts as success, since nothing is left to remove.
core::Expected<void, platform::FileError> ObservabilityJournal::removeFile() const {
  if (!fileURL_)
    return {};
  std::error_code error;
  std::filesystem::remove(*fileURL_, error);
  if (error)
    return core::Unexpected(platform::FileError(platform::FileFailure::ioFailure,
                                                fileURL_->string() + ": " + error.message(),
                                                error.value()));
  return {};
}

// Touched only inside queued tasks and owned jointly with them. It mirrors the full list,
// including lines the byte limit kept out of the file.
struct ObservabilityJournalWriter::Lines {
  // The list last written, as its lines, oldest first.
  std::deque<std::string> kept;
};

ObservabilityJournalWriter::ObservabilityJournalWriter(core::Executor &queue,
                                                       ObservabilityJournal journal)
    : queue_(queue), journal_(std::move(journal)), lines_(std::make_shared<Lines>()) {}

void ObservabilityJournalWriter::persist(ObservabilityEventList events) {
  ObservabilityJournalChange change;
  // The largest count means everything: the task caps it at the number of lines held, so the new
  // list replaces the old one.
  change.dropped = std::numeric_limits<std::size_t>::max();
  change.added.assign(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  persist(std::move(change));
}

void ObservabilityJournalWriter::persist(ObservabilityJournalChange change) {
  // The task holds its own copy of the journal and the lines, so that they
  // stay valid should the writer go away before the queue runs it.
  queue_.post([journal = journal_, lines = lines_, change = std::move(change)] {
    auto &kept = lines->kept;
    // With a, b, c held, two dropped and d added, c and d remain. The cap matters after
    // removeFile(), when fewer lines may be held than the change drops.
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(std::min(change.dropped, kept.size())));
    // The lines are updated before the write, whose result is ignored, so after a failure the next
    // write still carries them.
    for (const auto &event : change.added)
      kept.push_back(ObservabilityJournal::encodeLine(event));
    (void)journal.persistLines(kept);
  });
}

void ObservabilityJournalWriter::removeFile() {
  queue_.post([journal = journal_, lines = lines_] {
    // Without this, the next change would write the removed events back.
    lines->kept.clear();
    (void)journal.removeFile();
  });
}

} // namespace vesk::observability
