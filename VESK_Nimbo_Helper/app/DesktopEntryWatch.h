#pragma once

// The desktop-entry folders watched for what is installed, removed or
// changed after the start: a quiet moment after each burst of changes, the
// desktop is asked to read its entries again, and that reading's catalogue
// reaches the phone's list (a phone opens only what its list shows).

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "automation/FileWatch.h"
#include "core/QueueFactory.h"

namespace vesk::host {

class DesktopEntryWatch {
public:
  // How long the folders stay quiet before a reading is asked for: a
  // package writes its entries one by one, and an entry written in place
  // is read once it is whole.
  static constexpr core::Nanoseconds quietTime = std::chrono::milliseconds(200);

  // Watches those of `folders` that exist (each on its own, not the folders
  // below it); `changed` runs on the watch's queue, once per quiet moment
  // after changes, and hands the news on. The queue is made by `makeQueue`;
  // its refusal is returned.
  static core::Expected<std::unique_ptr<DesktopEntryWatch>, core::ThreadRefused>
  start(const std::vector<std::filesystem::path> &folders, const core::QueueFactory &makeQueue,
        std::function<void()> changed);
  // Ends the watches; no `changed` starts after it returns.
  ~DesktopEntryWatch();
  DesktopEntryWatch(const DesktopEntryWatch &) = delete;
  DesktopEntryWatch &operator=(const DesktopEntryWatch &) = delete;

  // How many folders are watched.
  std::size_t watched() const { return watches_.size(); }

private:
  DesktopEntryWatch(std::unique_ptr<core::SerialQueue> queue, std::function<void()> changed);
  void heard();

  std::unique_ptr<core::SerialQueue> queue_;
  std::function<void()> changed_;
  // Queue only: whether a reading is already due after the quiet time.
  bool due_ = false;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  // After the queue, so that they end before it.
  std::vector<std::unique_ptr<automation::FileWatch>> watches_;
};

} // namespace vesk::host
