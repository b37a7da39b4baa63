#include "platform/workspace/X11Workspace.h"

#include <unistd.h>

namespace vesk::platform {

// Main executor only, apart from the posting closures, which hold it weakly.
struct X11Workspace::Observers {
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::pair<WorkspaceEvent, WorkspaceEventHandler>> handlers;

  void deliver(WorkspaceEvent event, const std::optional<RunningApplication> &application) {
    std::vector<std::uint64_t> ids;
    for (const auto &[id, observer] : handlers)
      if (observer.first == event)
        ids.push_back(id);
    // A handler may cancel any subscription, its own included.
    for (std::uint64_t id : ids) {
      auto found = handlers.find(id);
      if (found == handlers.end())
        continue;
      auto handler = found->second.second;
      handler(event, application);
    }
  }
};

X11Workspace::X11Workspace(std::shared_ptr<X11ClientWindows> windows, core::Executor &mainExecutor)
    : windows_(std::move(windows)), main_(mainExecutor), observers_(std::make_shared<Observers>()) {
  changes_ = windows_->onChange([weak = std::weak_ptr<Observers>(observers_), &main = main_,
                                 self = ::getpid()](const X11DesktopChange &change) {
    main.post([weak, change, self] {
      auto observers = weak.lock();
      if (!observers)
        return;
      for (const auto &launched : change.launched)
        observers->deliver(WorkspaceEvent::applicationDidLaunch, launched);
      for (const auto &ended : change.terminated)
        observers->deliver(WorkspaceEvent::applicationDidTerminate, ended);
      if (change.activated) {
        observers->deliver(WorkspaceEvent::applicationDidActivate, change.activated);
        if (change.activated->processIdentifier == self)
          observers->deliver(WorkspaceEvent::hostDidBecomeActive, std::nullopt);
      }
    });
  });
}

X11Workspace::~X11Workspace() { changes_.cancel(); }

std::vector<RunningApplication> X11Workspace::runningApplications() { return windows_->applications(); }

std::vector<RunningApplication> X11Workspace::runningApplications(std::string_view bundleIdentifier) {
  std::vector<RunningApplication> matching;
  for (auto &application : windows_->applications())
    if (application.bundleIdentifier == bundleIdentifier)
      matching.push_back(std::move(application));
  return matching;
}

std::optional<RunningApplication> X11Workspace::runningApplication(pid_t processIdentifier) {
  return windows_->application(processIdentifier);
}

std::optional<RunningApplication> X11Workspace::frontmostApplication() {
  return windows_->frontmostApplication();
}

std::optional<std::filesystem::path> X11Workspace::urlForApplication(std::string_view) { return std::nullopt; }

std::optional<BundleInfo> X11Workspace::bundleInfo(const std::filesystem::path &) { return std::nullopt; }

std::optional<RGBAImage> X11Workspace::iconForFile(const std::filesystem::path &) { return std::nullopt; }

void X11Workspace::openApplication(const std::filesystem::path &applicationURL, const OpenConfiguration &,
                                   OpenApplicationCompletion completion) {
  main_.post([completion = std::move(completion), path = applicationURL.string()] {
    completion(core::fail(WorkspaceFailure::openFailed,
                          "opening applications is not available on this desktop yet (" + path + ")"));
  });
}

bool X11Workspace::unhide(pid_t processIdentifier) { return windows_->unhideProcess(processIdentifier); }

bool X11Workspace::activate(pid_t processIdentifier, std::uint32_t options) {
  return windows_->activateProcess(processIdentifier, (options & activationOptions::activateAllWindows) != 0);
}

bool X11Workspace::openURL(std::string_view) { return false; }

bool X11Workspace::requestTermination(pid_t processIdentifier) {
  return windows_->closeProcess(processIdentifier);
}

Subscription X11Workspace::observe(WorkspaceEvent event, WorkspaceEventHandler handler) {
  std::uint64_t id = observers_->next++;
  observers_->handlers[id] = {event, std::move(handler)};
  return Subscription([weak = std::weak_ptr<Observers>(observers_), id] {
    if (auto observers = weak.lock())
      observers->handlers.erase(id);
  });
}

} // namespace vesk::platform
