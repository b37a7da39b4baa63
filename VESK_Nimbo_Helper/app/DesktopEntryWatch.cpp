#include "VESK_Nimbo_Helper/app/DesktopEntryWatch.h"

#include <utility>

namespace vesk::host {

DesktopEntryWatch::DesktopEntryWatch(std::unique_ptr<core::SerialQueue> queue, std::function<void()> changed)
    : queue_(std::move(queue)), changed_(std::move(changed)) {}

core::Expected<std::unique_ptr<DesktopEntryWatch>, core::ThreadRefused>
DesktopEntryWatch::start(const std::vector<std::filesystem::path> &folders, const core::QueueFactory &makeQueue,
                         std::function<void()> changed) {
  auto queue = makeQueue("com.tarnel.vesknimbo.desktop-entry-watch");
  if (!queue)
    return core::Unexpected(queue.error());
  std::unique_ptr<DesktopEntryWatch> watch(new DesktopEntryWatch(std::move(*queue), std::move(changed)));
  for (const auto &folder : folders) {
    // Entries added, removed or renamed, and written in place (the end of
    // the write is what counts).
    auto opened = automation::openWatch(folder, automation::folderEntryEvents | automation::folderContentEvents, 0);
    if (!opened)
      continue;
    auto &made = watch->watches_.emplace_back(std::make_unique<automation::FileWatch>(*watch->queue_));
    made->begin(std::move(*opened), [self = watch.get()] { self->heard(); });
  }
  return watch;
}

DesktopEntryWatch::~DesktopEntryWatch() {
  for (auto &watch : watches_)
    watch->end();
  ended_->store(true);
  // The quiet time's task, if one waits, finds the watch ended.
  queue_->sync();
}

void DesktopEntryWatch::heard() {
  if (std::exchange(due_, true))
    return;
  (void)queue_->postAfter(quietTime, [this, ended = ended_] {
    if (ended->load())
      return;
    due_ = false;
    changed_();
  });
}

} // namespace vesk::host
