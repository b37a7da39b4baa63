#pragma once

// The desktop-entry folders watched for what is installed, removed or
// changed after the start: once the folders have been quiet for a moment
// after a burst of changes, the desktop is asked to read its entries again,
// and that reading's catalogue reaches the phone's list (a phone opens only
// what its list shows).
//
// A folder that does not exist yet (a fresh account has no
// ~/.local/share/applications until its first per-user install) is waited
// for: the nearest folder above it that exists is watched until it
// appears, and one deleted is waited for again the same way. Every folder
// is watched on one inotify instance, since a user has few of them (128 by
// default, shared by every program of the session).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Executor.h"
#include "core/QueueFactory.h"
#include "core/Timer.h"

namespace vesk::host {

class DesktopEntryWatch {
public:
  // How long the folders stay quiet before a reading is asked for: a
  // package writes its entries one by one, and an entry written in place
  // is read once it is whole.
  static constexpr core::Nanoseconds quietTime = std::chrono::milliseconds(200);
  // The longest a burst of changes holds its reading back, so that a
  // writer that never pauses (hundreds of entries installed at once) still
  // reaches the phone while it writes. A reading of thousands of entries
  // takes a good part of a second on a busy machine: readings that follow
  // each other closer than this would do little else.
  static constexpr core::Nanoseconds longestWait = std::chrono::seconds(2);

  // When a reading is due after changes: `quietTime` after the last change,
  // or `longestWait` after the first change since the last reading,
  // whichever comes first. Lives on `executor`: heard, armed, ended and
  // destroyed there.
  class Settling {
  public:
    Settling(core::Executor &executor, std::function<void()> due);
    // A change was heard: the reading waits for the quiet after it.
    void heard();
    // No reading is due any more, whatever was heard.
    void cancel();

  private:
    core::Executor &executor_;
    core::Timer timer_;
    std::function<void()> due_;
    // When the first change since the last reading was heard.
    std::optional<core::Instant> firstHeard_;
  };

  // What the watch tells its owner, on the watch's queue.
  struct Handlers {
    // The entries changed, and a reading is due (Settling).
    std::function<void()> changed;
    // A sentence for a person: the folders cannot be watched at all (no
    // inotify instance), or one of them cannot be watched (said once, and
    // again only after it was watched in between).
    std::function<void(std::string)> notice;
  };

  // Watches `folders` (each on its own, not the folders below it) on a
  // queue made by `makeQueue`, whose refusal is returned. What cannot be
  // watched at the start has been told to `notice` by the time it returns.
  static core::Expected<std::unique_ptr<DesktopEntryWatch>, core::ThreadRefused>
  start(const std::vector<std::filesystem::path> &folders, const core::QueueFactory &makeQueue, Handlers handlers);
  // Ends the watch; no handler starts after it returns.
  ~DesktopEntryWatch();
  DesktopEntryWatch(const DesktopEntryWatch &) = delete;
  DesktopEntryWatch &operator=(const DesktopEntryWatch &) = delete;

private:
  struct State;
  DesktopEntryWatch(std::unique_ptr<core::SerialQueue> queue, std::shared_ptr<State> state);

  std::unique_ptr<core::SerialQueue> queue_;
  // Used on the queue only.
  std::shared_ptr<State> state_;
};

} // namespace vesk::host
