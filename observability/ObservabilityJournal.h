#pragma once

// The diagnostics journal: one JSON Lines file per role that keeps the recent
// events on disk, so that they can be shown again after a restart. The file is
// rewritten whole after each burst of events and kept within three limits: a
// number of events, a number of bytes and an age.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Executor.h"
#include "core/Expected.h"
#include "core/Time.h"
#include "observability/vocabulary/ObservabilityEvent.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/files/Files.h"

namespace vesk::observability {

struct ObservabilityJournalConfiguration {
  std::int64_t maximumEvents = 500;
  std::int64_t maximumBytes = 1'000'000;
  double retentionInterval = 604'800; // seconds: seven days

  // The limits raised to their floors: 1 event, 1,024 bytes and 60 seconds
  // (an interval that is not a number becomes 60). The center keeps its
  // limits as given and does not use this.
  static ObservabilityJournalConfiguration
  clamped(std::int64_t maximumEvents, std::int64_t maximumBytes, double retentionInterval);

  friend bool operator==(const ObservabilityJournalConfiguration &,
                         const ObservabilityJournalConfiguration &) = default;
};

// The journal's file and limits, and the operations on lists of events and on
// the file. A plain value without locks: the center keeps one copy on the
// main executor and gives another to its writer.
class ObservabilityJournal {
public:
  // Without a file nothing is read or written (see defaultFileURL).
  ObservabilityJournal(std::optional<std::filesystem::path> fileURL,
                       ObservabilityJournalConfiguration configuration);

  // "Diagnostics/<role>.jsonl" in the host's support folder
  // (platform::hostSupportDirectory); nothing when it has none.
  static std::optional<std::filesystem::path> defaultFileURL(ObservabilityRole role,
                                                             const platform::BundleInfo &bundle);

  const std::optional<std::filesystem::path> &fileURL() const { return fileURL_; }
  const ObservabilityJournalConfiguration &configuration() const { return configuration_; }

  // The events of the file no older than the retention interval before
  // `now`, in file order. Never fails: a missing or unreadable file gives
  // none, and a line that does not decode is skipped.
  ObservabilityEventList load(core::Date now) const;
  // How much of the end of the file load reads at most.
  std::size_t loadLimit() const;

  // Drops the events older than the retention interval before the new
  // event's date, appends the new event, and drops the oldest beyond
  // maximumEvents. A caller that knows `events` to be in date order (as a
  // list only ever appended to with a clock that never went back is) says
  // so: the expired ones are then all at the front, and only they are
  // looked at.
  ObservabilityEventList prune(ObservabilityEvent event, ObservabilityEventList events,
                               bool inDateOrder = false) const;
  // Drops the oldest events until the file would take at most maximumBytes,
  // but never the last one.
  void trim(ObservabilityEventList &events) const;
  // The file's bytes: each event's JSON and a line feed; an event that
  // cannot be encoded is left out.
  std::string encodeLines(const ObservabilityEventList &events) const;
  // One event's line, its JSON and a line feed; empty when it cannot be
  // encoded.
  static std::string encodeLine(const ObservabilityEvent &event);

  // Replaces the file atomically with the list, creating its folders.
  core::Expected<void, platform::FileError> write(const ObservabilityEventList &events) const;
  // Trims a copy of the list and writes it.
  core::Expected<void, platform::FileError> persist(ObservabilityEventList events) const;
  // The same for a list whose lines are made already (encodeLine's, one per
  // event, oldest first): the oldest are left out as trim would drop their
  // events, and the rest joined and written.
  core::Expected<void, platform::FileError> persistLines(const std::deque<std::string> &lines) const;
  // Deletes the file when there is one.
  core::Expected<void, platform::FileError> removeFile() const;

private:
  // The folder that holds the file, with its missing parents.
  core::Expected<void, platform::FileError> createFolder() const;

  std::optional<std::filesystem::path> fileURL_;
  ObservabilityJournalConfiguration configuration_;
};

// What changed in a list since it was last handed to the writer: its
// `dropped` oldest events went, and `added` came after the rest, oldest
// first.
struct ObservabilityJournalChange {
  std::size_t dropped = 0;
  std::vector<ObservabilityEvent> added;
};

// The one place that touches the journal file after start-up: every write
// and deletion runs on the queue it is given, one at a time and in the order
// they were asked for. Errors are dropped; the next write tries again with
// the whole list.
//
// The writer keeps the list it last wrote as the file's lines, each made
// once, when its event was handed over: a rewrite of the whole file (up to
// 500 events, after every burst) joins lines, and encodes only what came
// since.
class ObservabilityJournalWriter {
public:
  ObservabilityJournalWriter(core::Executor &queue, ObservabilityJournal journal);

  // Rewrites the file with `events`, in place of the list it kept.
  void persist(ObservabilityEventList events);
  // Rewrites the file with the list it kept, changed.
  void persist(ObservabilityJournalChange change);
  // Deletes the file and forgets the list.
  void removeFile();

private:
  struct Lines;
  core::Executor &queue_;
  ObservabilityJournal journal_;
  // Touched only by the queue's tasks, which hold it.
  std::shared_ptr<Lines> lines_;
};

} // namespace vesk::observability
