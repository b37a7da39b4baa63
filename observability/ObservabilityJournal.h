#pragma once

// The diagnostics journal: one JSON Lines file per role that keeps the recent
// events on disk, so that they can be shown again after a restart. The file is
// rewritten whole after each burst of events and kept within three limits: a
// number of events, a number of bytes and an age.

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

  // Replaces the file atomically with the list, creating its folders.
  core::Expected<void, platform::FileError> write(const ObservabilityEventList &events) const;
  // Trims a copy of the list and writes it.
  core::Expected<void, platform::FileError> persist(ObservabilityEventList events) const;
  // Deletes the file when there is one.
  core::Expected<void, platform::FileError> removeFile() const;

private:
  // The folder that holds the file, with its missing parents.
  core::Expected<void, platform::FileError> createFolder() const;

  std::optional<std::filesystem::path> fileURL_;
  ObservabilityJournalConfiguration configuration_;
};

// The one place that touches the journal file after start-up: every write
// and deletion runs on the queue it is given, one at a time and in the order
// they were asked for. Errors are dropped; the next write tries again with
// the whole list.
class ObservabilityJournalWriter {
public:
  ObservabilityJournalWriter(core::Executor &queue, ObservabilityJournal journal);

  void persist(ObservabilityEventList events);
  void removeFile();

private:
  core::Executor &queue_;
  ObservabilityJournal journal_;
};

} // namespace vesk::observability
