#pragma once

// A private folder into which a program the host does not control drops
// events: it runs the generated "receive.sh" as a hook and pipes each
// payload to its standard input; the script turns every payload into one
// complete event file, and the inbox hands each event file to its owner.
// The inbox itself never reads, parses or deletes event files.
//
// What it hands over, and when, is bounded in work: the folder watch names
// each file that arrives (created or moved in), and those names are handed
// over in the order reported, a name reported again while it waits counted
// once. The whole folder is listed only when the watch starts, when the
// kernel's queue of events overflowed, or when more names wait than the
// inbox keeps; a listing hands over its event files (regular files of one
// name: the script makes nothing else) oldest first by modification time
// (nanoseconds), ties by name, at most `maximumListedFiles` at a time, and
// takes up after the last one when those are done; names reported since
// come after. A file the owner refuses is dropped from the names and
// looked at again only when the watch names it again (or a listing finds
// it): the inbox's own deletions, other files and pokes of the folder cost
// nothing. An owner that has no room for a file yet says so; the inbox then
// waits, the file first, until the owner resumes it.
//
// The folder is held by a descriptor opened once, after checking that it
// and its parent are real folders, not links: whoever can write the parent
// (an adapter, in its own data folder) cannot make the inbox read or
// delete another folder's files by swapping in a link. Event files are
// handed over as names in the folder held; once the inbox's path no longer
// names that folder (the same device and inode), the inbox stops.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "automation/AutomationError.h"
#include "automation/ChildProcess.h"
#include "automation/FileWatch.h"
#include "core/QueueFactory.h"
#include "platform/files/UniqueFd.h"

namespace vesk::core {
class SerialQueue;
}

namespace vesk::automation {

// One event file as the inbox hands it over: its name in the folder the
// inbox holds. `folder` is valid during the handler's call only.
struct HookEventFile {
  int folder = -1;
  const std::string &name;
  const std::filesystem::path &root;
  // Asks the inbox to go on handing files over after the handler answered
  // `waitForRoom`. Any thread, any time (a copy outlives the call); nothing
  // once the inbox has stopped.
  const std::function<void()> &resume;

  // The inbox's path and the name, for people.
  std::filesystem::path path() const { return root / name; }

  // Opens it read-only without following a link; invalid when it cannot.
  platform::UniqueFd open() const;
  // Deletes the name (a link itself, never its target); true when gone.
  bool remove() const;
};

// What the owner did with a file it was handed.
enum class HookIntake {
  taken,      // it took the file (read and deleted it, or dropped it)
  refused,    // it leaves the file there; not looked at again until named again
  waitForRoom // not now: the inbox hands nothing more over until resumed
};

class HookInbox {
public:
  // Called on the inbox's queue, one file at a time.
  using Handler = std::function<HookIntake(const HookEventFile &)>;

  static constexpr const char *notAFolderText = "The hook inbox is not a folder";
  // Names reported and kept waiting: past it, the folder is listed instead
  // (each name costs its bytes; a listing, a stat of every file).
  static constexpr std::size_t maximumWaitingNames = 4096;
  // Files one listing hands over: a folder holding more is listed again
  // for the next ones once these are done, so that a folder of n files
  // costs n / 16,384 listings, and what a listing holds stays near a MiB.
  static constexpr std::size_t maximumListedFiles = 16'384;
  // Files whose time the first listing remembers for the next (16 bytes
  // each).
  static constexpr std::size_t maximumRememberedFiles = 262'144;

  // Touches no file, and makes no thread: its queue is made by `makeQueue`
  // as it first starts.
  HookInbox(std::filesystem::path root, Handler handler, core::QueueFactory makeQueue = core::systemQueues());
  // Stops first. Must not be called from the handler.
  ~HookInbox();
  HookInbox(const HookInbox &) = delete;
  HookInbox &operator=(const HookInbox &) = delete;

  const std::filesystem::path &rootURL() const { return root_; }
  const std::filesystem::path &commandURL() const { return command_; }

  // Makes the folder (mode 0700, with any missing parents), refuses it
  // (`notAFolderText`) when it or its parent is a link or not a folder,
  // holds it, writes the script into it, starts watching, and lists the
  // folder once on the inbox's queue before it returns, so files dropped
  // while nobody watched are handed over during start (as far as the owner
  // has room). A queue the system refused fails it (`creationFailed`, the
  // refusal in words); the next start tries again. Must not be called from
  // the handler.
  AutomationResult<void> start();
  // Ends the watch; the folder, the script and event files stay. No
  // handler runs once it has returned. Safe at any time, also more than
  // once; must not be called from the handler.
  void stop();
  // Lists the folder anew, as after an overflow, and hands its event files
  // over on the inbox's queue; waits for that (runs at once when called
  // from the handler).
  void deliverEventFiles();
  // Whether the inbox found its path naming another folder than the one
  // held (or nothing): it then hands nothing over any more.
  bool isLost() const { return lost_; }

  // The script's exact text for `root`.
  static std::string scriptText(const std::filesystem::path &root);
  // Whether `name` names an event file: "event." first, ".json" last (so
  // never a hidden temporary ".event." file).
  static bool isEventFileName(std::string_view name);

private:
  // Where a listing left off: the last file it handed over.
  struct ListingMark {
    std::int64_t modified = 0; // nanoseconds
    std::string name;
  };

  // The queue's own: what arrived, a listing, and handing over.
  void arrived(FolderArrivals arrivals);
  void pass();
  bool stillHeld();
  void list();

  std::filesystem::path root_;
  std::filesystem::path command_;
  Handler handler_;
  core::QueueFactory makeQueue_;
  std::unique_ptr<core::SerialQueue> queue_; // made by the first start
  std::unique_ptr<FileWatch> watch_; // present while watching
  // Posts to the queue until the watch stops: how `resume` reaches it.
  std::shared_ptr<QueueMailbox> mailbox_;
  std::function<void()> resume_;
  std::atomic<bool> watching_{false};
  // The folder held since start, and who it is.
  platform::UniqueFd folder_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::atomic<bool> lost_{false};
  // On the queue only. The last listing's files, oldest first, and the
  // next to hand over; where it was cut short, if it was.
  std::vector<ListingMark> listed_;
  std::size_t nextListed_ = 0;
  std::optional<ListingMark> listedUpTo_;
  // What the first listing of a folder cut short found of each event file
  // (by inode: its time, or that it is no event file), so that the
  // listings taking up after it read the folder without a stat of each
  // file again; at most `maximumRememberedFiles`, sorted by inode.
  std::vector<std::pair<ino_t, std::int64_t>> remembered_;
  bool listingDue_ = false;
  // The names reported since, in order, and the same as a set.
  std::deque<std::string> names_;
  std::unordered_set<std::string> waiting_;
  bool waitingForRoom_ = false;
};

} // namespace vesk::automation
