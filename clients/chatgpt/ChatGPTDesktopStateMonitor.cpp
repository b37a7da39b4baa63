/*
 * Wraps a file observer on one folder so that it can be started again and stopped, and holds it
 * just while it is watching.
 */
#include "clients/chatgpt/ChatGPTDesktopStateMonitor.h"

#include "automation/ReadOnlyStorage.h"

namespace vesk::clients {

ChatGPTDesktopStateMonitor::ChatGPTDesktopStateMonitor(std::filesystem::path directoryURL)
    : directoryURL_(std::move(directoryURL)) {}

ChatGPTDesktopStateMonitor::~ChatGPTDesktopStateMonitor() { stop(); }

void ChatGPTDesktopStateMonitor::start(std::function<void()> onChange) {
  stop();
  auto observer = std::make_unique<automation::ReadOnlyFileObserver>(directoryURL_, std::move(onChange));
  // The observer is stored after it has started, so `isWatching` stays false when the start fails.
  if (!observer->start())
    return;
  source_ = std::move(observer);
}

void ChatGPTDesktopStateMonitor::stop() {
  if (!source_)
    return;
  source_->stop();
  source_.reset();
}

} // namespace vesk::clients
