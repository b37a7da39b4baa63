#pragma once

// Tells its owner when something in the ChatGPT desktop application's
// ".codex" folder changed, so that the sidebar state is read again. It
// watches the folder rather than the state file, because the application
// replaces the file by rename, which would end a watch on the file itself.

#include <filesystem>
#include <functional>
#include <memory>

namespace vesk::automation {
class ReadOnlyFileObserver;
}

namespace vesk::clients {

// Used from one thread (the owner's); the callback arrives on the file
// observer's own queue, once for each batch of events it delivers, unfiltered,
// so the callback hops to wherever its work belongs.
// Watches the folder of the global state file, as a client watches it; the
// handler comes on the watcher's own thread.
class ChatGPTDesktopStateWatching {
public:
  virtual ~ChatGPTDesktopStateWatching() = default;
  virtual void start(std::function<void()> onChange) = 0;
  virtual void stop() = 0;
};

class ChatGPTDesktopStateMonitor final : public ChatGPTDesktopStateWatching {
public:
  explicit ChatGPTDesktopStateMonitor(std::filesystem::path directoryURL);
  ~ChatGPTDesktopStateMonitor() override;
  ChatGPTDesktopStateMonitor(const ChatGPTDesktopStateMonitor &) = delete;
  ChatGPTDesktopStateMonitor &operator=(const ChatGPTDesktopStateMonitor &) = delete;

  // Stops any observer held, then watches the folder. A folder that cannot
  // be watched (one that does not exist yet, say) leaves the monitor without
  // an observer until the next start: silently, without a retry.
  void start(std::function<void()> onChange) override;
  // No callback starts after it returns. Must not run inside the callback.
  void stop() override;

  const std::filesystem::path &directoryURL() const { return directoryURL_; }
  bool isWatching() const { return source_ != nullptr; }

private:
  std::filesystem::path directoryURL_;
  std::unique_ptr<automation::ReadOnlyFileObserver> source_;
};

} // namespace vesk::clients
