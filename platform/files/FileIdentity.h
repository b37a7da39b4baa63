#pragma once

// What a poll derives from a file, kept with the file's identity and
// derived again only when that changes: polls then cost what changed, not
// how many files the user has.
//
// A file's identity is its device, inode, size, modification and change
// times. The kernel stamps those times from a coarse clock, so a rewrite of
// the same size within one tick keeps every field; a derivation made while
// the change time was under `settleTime` old is therefore not trusted and
// is made again at the next lookup.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <unordered_map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

#include "core/Time.h"

namespace vesk::platform {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  // How many names the file has, and whether the path it was examined by
  // is a symbolic link. Neither is part of the identity: a new name moves
  // the change time anyway.
  nlink_t links = 1;
  bool throughSymbolicLink = false;

  // Of the file `path` names, links followed; none when it cannot be
  // examined (missing, no access).
  static std::optional<FileIdentity> of(const std::filesystem::path &path);
  // Of the file `info` describes (never through a link: stat's own answer
  // for a link is the link's).
  static FileIdentity of(const struct stat &info);

  core::Date changedAt() const;
  // The same file (device and inode), whatever its contents.
  bool isSameFile(const FileIdentity &other) const { return device == other.device && inode == other.inode; }
  // The same file, grown: what an appending writer leaves.
  bool isGrowthOf(const FileIdentity &earlier) const { return isSameFile(earlier) && size > earlier.size; }
  // Whether the file can be changed through a name other than the path it
  // was examined by: a hard link, or the target of a symbolic link. inotify
  // reports a write only to the folder of the name written through, so a
  // watch of this path's folder does not hear such a change.
  bool hasOtherNames() const { return throughSymbolicLink || links > 1; }

  friend bool operator==(const FileIdentity &a, const FileIdentity &b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec && a.changed.tv_sec == b.changed.tv_sec &&
           a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

// How long after a change a file's identity may still hide a further one.
inline constexpr std::chrono::seconds fileIdentitySettleTime{2};

// Whether a derivation from a file of this identity, made at `now`, may be
// trusted until the identity changes. A missing file is settled.
bool isSettled(const std::optional<FileIdentity> &identity, core::Date now);

// A derivation per path, kept with the identity it was made from. Any
// thread may call it; a derivation runs outside the lock, so two threads
// asking for the same path at once may both derive it (the later result
// stays).
template <class Value>
class FileDerivationCache {
public:
  // What was derived from the file before, offered to the next derivation
  // of the same path (it may read only what was appended since).
  struct Previous {
    std::optional<FileIdentity> identity;
    Value value;
  };
  // Given the identity the file had just before (none: it could not be
  // examined) and the earlier derivation (none the first time).
  using Derive = std::function<Value(const std::optional<FileIdentity> &, const Previous *)>;

  explicit FileDerivationCache(core::WallClock now = core::systemWallClock()) : now_(std::move(now)) {}

  // The value for `path`: the kept one when the file's identity is the one
  // it was derived from and that derivation was settled, else `derive`'s.
  Value value(const std::filesystem::path &path, const Derive &derive) {
    auto identity = FileIdentity::of(path);
    // Settled or not by the clock of the examination, not of the end of the
    // read: a write in the same tick as the change the identity shows may
    // follow the examination however long the read then takes.
    const core::Date examinedAt = now_();
    std::optional<Previous> previous;
    {
      std::lock_guard lock(mutex_);
      auto found = entries_.find(path.native());
      if (found != entries_.end()) {
        found->second.used = generation_;
        if (found->second.settled && found->second.previous.identity == identity)
          return found->second.previous.value;
        previous = found->second.previous;
      }
    }
    Value derived = derive(identity, previous ? &*previous : nullptr);
    bool settled = isSettled(identity, examinedAt);
    std::lock_guard lock(mutex_);
    ++derivations_;
    entries_.insert_or_assign(path.native(), Entry{Previous{identity, derived}, settled, generation_});
    return derived;
  }

  // For a caller that watches the file's folder and has heard nothing
  // there since it last asked: the kept value when its derivation had
  // settled, without examining the file. A file that had other names when
  // it was examined (FileIdentity::hasOtherNames) may have changed without
  // a word in that folder: it is looked up as `value` does, and
  // `otherNamesMet` is set. None when no settled value is kept. Counts as
  // asked for.
  std::optional<Value> quietValue(const std::filesystem::path &path, const Derive &derive, bool &otherNamesMet) {
    {
      std::lock_guard lock(mutex_);
      auto found = entries_.find(path.native());
      if (found == entries_.end() || !found->second.settled)
        return std::nullopt;
      found->second.used = generation_;
      const auto &identity = found->second.previous.identity;
      if (!identity || !identity->hasOtherNames())
        return found->second.previous.value;
    }
    otherNamesMet = true;
    return value(path, derive);
  }

  // Forgets every path not asked for since the previous sweep: the files a
  // poll no longer reads (a deleted task's) are not kept for ever.
  void sweep() {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto &entry) { return entry.second.used != generation_; });
    ++generation_;
  }

  // How many derivations were made, and how many paths are kept.
  std::uint64_t derivations() const {
    std::lock_guard lock(mutex_);
    return derivations_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

private:
  struct Entry {
    Previous previous;
    bool settled = false;
    std::uint64_t used = 0;
  };

  core::WallClock now_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t generation_ = 0;
  std::uint64_t derivations_ = 0;
};

} // namespace vesk::platform
