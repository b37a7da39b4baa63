#pragma once

// The reading of Cursor's agent transcripts for its task registry
// (CursorComposerHeaderIndex.h): whether the latest turn of each listed
// task ended in an error, kept with each file's identity and read again
// only for a transcript that changed, and the latest assistant message of
// one task. The folders of the listed transcripts are watched, so that a
// refresh in which nothing was heard there examines none. The copies of
// an index share one reader. Any thread may call it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "automation/FileWatch.h"
#include "automation/ReadOnlyStorage.h"
#include "clients/cursor/CursorComposerHeaderIndex.h"
#include "core/Time.h"

namespace vesk::clients {

class CursorTranscriptReader {
public:
  using LatestTurn = CursorComposerHeaderIndex::LatestTurn;
  using LatestTurnCache = CursorComposerHeaderIndex::LatestTurnCache;
  using Registry = CursorComposerHeaderIndex::Registry;

  // `now`: the wall clock against which a transcript's change time is
  // judged settled.
  CursorTranscriptReader(std::filesystem::path projectsRoot, automation::ReadOnlyStorage storage,
                         core::WallClock now);
  CursorTranscriptReader(const CursorTranscriptReader &) = delete;
  CursorTranscriptReader &operator=(const CursorTranscriptReader &) = delete;

  // Whether the transcript's latest turn ended in an error; false when it
  // cannot be read.
  bool latestTurnFailedAt(const std::filesystem::path &transcript);
  // The same for each of `transcripts`, the listed ones of one read of the
  // registry, in their order.
  std::vector<bool> latestTurnsFailedAt(const std::shared_ptr<const Registry> &registry,
                                       const std::vector<const std::filesystem::path *> &transcripts);
  // The text of the last assistant record in the transcript's last
  // CursorComposerHeaderIndex::latestMessageReadBytes.
  std::optional<std::string> latestAssistantMessageAt(const std::filesystem::path &transcript) const;
  // How many transcripts the latest-turn check has read.
  std::uint64_t latestTurnDerivations() const { return latestTurns_.derivations(); }

private:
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
  std::shared_ptr<const Registry> settledRegistry_;
  std::vector<bool> settledAnswers_;
};

} // namespace vesk::clients
