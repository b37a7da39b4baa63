#pragma once

// The reading of Cursor's agent transcripts (a task's "<composer id>.jsonl",
// JSON records one a line that Cursor appends to while the task runs):
// whether the latest turn of each listed task ended in an error, kept with
// each file's identity and read again only for a transcript that changed,
// and the latest assistant message of one task. The folders of the listed
// transcripts are watched, so that a refresh in which nothing was heard
// there examines none. Where a task's transcript lies, and which tasks are
// listed, is the task registry's (CursorComposerHeaderIndex.h); its copies
// share one reader. Any thread may call it.
//
// What the bytes of a transcript say is read by the static functions below,
// on bytes alone: the reader hands them the bytes it read.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/FileWatch.h"
#include "automation/ReadOnlyStorage.h"
#include "core/Time.h"
#include "platform/files/FileIdentity.h"

namespace vesk::clients {

class CursorTranscriptReader {
public:
  // How much of a transcript's end each check reads: a turn's end record
  // is small and the latest one near the end; an assistant message may be
  // long.
  static constexpr std::int64_t latestTurnReadBytes = 65'536;
  static constexpr std::int64_t latestMessageReadBytes = 262'144;

  // What the latest-turn check found in one transcript: the answer, where
  // the record that decided it starts (none: no turn end in the last
  // latestTurnReadBytes), and where the file's last line starts with the
  // bytes just before it, so that a grown file is read from there on.
  struct LatestTurn {
    bool failed = false;
    std::optional<std::int64_t> decidedAt;
    std::optional<std::int64_t> lastLineStart;
    std::string beforeLastLine;
    friend bool operator==(const LatestTurn &, const LatestTurn &) = default;
  };

  // The readers of a transcript's bytes, on their own.
  // Whether the last turn end record ("type" "turn_ended") among the
  // last bytes of a transcript has the "status" "error".
  static bool latestTurnFailedIn(std::string_view transcriptSuffix);
  // The text elements of the last assistant record whose content is an
  // array of objects holding a text that is not blank, joined by a blank
  // line and untrimmed.
  static std::optional<std::string> latestAssistantMessageIn(std::string_view transcriptSuffix);
  // The latest-turn check on the bytes from `start` (a line's start, or
  // where the reader's limit cut in) to the end of a file, with where it
  // decided; a last line starts at `start` itself only when that is the
  // file's start.
  static LatestTurn latestTurnIn(std::string_view bytes, std::int64_t start);

  // `now`: the wall clock against which a transcript's change time is
  // judged settled.
  CursorTranscriptReader(std::filesystem::path projectsRoot, automation::ReadOnlyStorage storage,
                         core::WallClock now);
  CursorTranscriptReader(const CursorTranscriptReader &) = delete;
  CursorTranscriptReader &operator=(const CursorTranscriptReader &) = delete;

  // Whether the transcript's latest turn ended in an error; false when it
  // cannot be read.
  bool latestTurnFailedAt(const std::filesystem::path &transcript);
  // The same for each of `transcripts`, in their order: the listed ones of
  // one read of the task registry, which `listing` stands for by its
  // identity alone (the same pointer: the same list, whose settled answers
  // may be handed back whole). The transcripts must lie below the projects
  // root.
  std::vector<bool> latestTurnsFailedAt(const std::shared_ptr<const void> &listing,
                                       const std::vector<const std::filesystem::path *> &transcripts);
  // The text of the last assistant record in the transcript's last
  // latestMessageReadBytes.
  std::optional<std::string> latestAssistantMessageAt(const std::filesystem::path &transcript) const;
  // How many transcripts the latest-turn check has read.
  std::uint64_t latestTurnDerivations() const { return latestTurns_.derivations(); }

private:
  using LatestTurnCache = platform::FileDerivationCache<LatestTurn>;

  LatestTurnCache::Derive latestTurnDerivation(const std::filesystem::path &transcript) const;
  LatestTurn deriveLatestTurn(const std::filesystem::path &path, const std::optional<platform::FileIdentity> &identity,
                              const LatestTurnCache::Previous *previous) const;
  std::optional<LatestTurn> latestTurnAppended(const std::filesystem::path &path, std::int64_t size,
                                               const LatestTurn &before) const;

  const std::filesystem::path projectsRoot_;
  const automation::ReadOnlyStorage storage_;
  LatestTurnCache latestTurns_;
  // Guards the three below, for one listing's answers at a time.
  std::mutex mutex_;
  automation::FolderChanges changes_;
  std::shared_ptr<const void> settledListing_;
  std::vector<bool> settledAnswers_;
};

} // namespace vesk::clients
