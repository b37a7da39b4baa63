#pragma once

// A private folder into which a program the host does not control drops
// events: it runs the generated "receive.sh" as a hook and pipes each
// payload to its standard input; the script turns every payload into one
// complete event file, and the inbox hands each event file to its owner.
// The inbox itself never reads, parses or deletes event files.
//
// The folder is held by a descriptor opened once, after checking that it
// and its parent are real folders, not links: whoever can write the parent
// (an adapter, in its own data folder) cannot make the inbox read or
// delete another folder's files by swapping in a link. Event files are
// handed over as names in the folder held; once the inbox's path no longer
// names that folder (the same device and inode), the inbox stops.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "automation/AutomationError.h"
#include "platform/files/UniqueFd.h"

namespace vesk::core {
class SerialQueue;
}

namespace vesk::automation {

class FileWatch;

// One event file as a scan finds it: its name in the folder the inbox
// holds. `folder` is valid during the handler's call only.
struct HookEventFile {
  int folder = -1;
  std::string name;
  std::filesystem::path path; // the inbox's path and the name, for people

  // Opens it read-only without following a link; invalid when it cannot.
  platform::UniqueFd open() const;
  // Deletes the name (a link itself, never its target); true when gone.
  bool remove() const;
};

class HookInbox {
public:
  // Called on the inbox's queue, once per event file per scan; scans never
  // overlap.
  using Handler = std::function<void(const HookEventFile &)>;

  static constexpr const char *notAFolderText = "The hook inbox is not a folder";

  // Touches no file.
  HookInbox(std::filesystem::path root, Handler handler);
  // Stops first. Must not be called from the handler.
  ~HookInbox();
  HookInbox(const HookInbox &) = delete;
  HookInbox &operator=(const HookInbox &) = delete;

  const std::filesystem::path &rootURL() const { return root_; }
  const std::filesystem::path &commandURL() const { return command_; }

  // Makes the folder (mode 0700, with any missing parents), refuses it
  // (`notAFolderText`) when it or its parent is a link or not a folder,
  // holds it, writes the script into it, starts watching, and scans once on
  // the inbox's queue before it returns, so files dropped while nobody
  // watched are delivered during start. Must not be called from the
  // handler.
  AutomationResult<void> start();
  // Ends the watch; the folder, the script and event files stay. Safe at
  // any time, also more than once.
  void stop();
  // Scans the folder on the inbox's queue and waits for the scan (runs it
  // at once when called from the handler).
  void deliverEventFiles();
  // Whether a scan found the inbox's path naming another folder than the
  // one held (or nothing): the inbox then hands nothing over any more.
  bool isLost() const { return lost_; }

  // The script's exact text for `root`.
  static std::string scriptText(const std::filesystem::path &root);
  // Whether `name` names an event file: "event." first, ".json" last (so
  // never a hidden temporary ".event." file).
  static bool isEventFileName(std::string_view name);

private:
  void scan();

  std::filesystem::path root_;
  std::filesystem::path command_;
  Handler handler_;
  std::unique_ptr<core::SerialQueue> queue_;
  std::unique_ptr<FileWatch> watch_; // present while watching
  // The folder held since start, and who it is.
  platform::UniqueFd folder_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::atomic<bool> lost_{false};
};

} // namespace vesk::automation
