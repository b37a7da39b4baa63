#pragma once

// A private folder into which a program the host does not control drops
// events: it runs the generated "receive.sh" as a hook and pipes each
// payload to its standard input; the script turns every payload into one
// complete event file, and the inbox hands each event file to its owner.
// The inbox itself never reads, parses or deletes event files.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "automation/AutomationError.h"

namespace vesk::core {
class SerialQueue;
}

namespace vesk::automation {

class FileWatch;

class HookInbox {
public:
  // Called on the inbox's queue, once per event file per scan; scans never
  // overlap.
  using Handler = std::function<void(const std::filesystem::path &)>;

  // Touches no file.
  HookInbox(std::filesystem::path root, Handler handler);
  // Stops first. Must not be called from the handler.
  ~HookInbox();
  HookInbox(const HookInbox &) = delete;
  HookInbox &operator=(const HookInbox &) = delete;

  const std::filesystem::path &rootURL() const { return root_; }
  const std::filesystem::path &commandURL() const { return command_; }

  // Makes the folder (mode 0700, with any missing parents), writes the
  // script, starts watching, and scans once on the inbox's queue before it
  // returns, so files dropped while nobody watched are delivered during
  // start. Must not be called from the handler.
  AutomationResult<void> start();
  // Ends the watch; the folder, the script and event files stay. Safe at
  // any time, also more than once.
  void stop();
  // Scans the folder on the inbox's queue and waits for the scan (runs it
  // at once when called from the handler).
  void deliverEventFiles();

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
};

} // namespace vesk::automation
