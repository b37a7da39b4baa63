#pragma once

// What the window's pages work from: the newest snapshot of the host, a
// poster of requests to the core loop, the bundle, the wall clock, the
// locale and the time zone. The window and the core talk only by posting:
// the bridge (on the core loop) observes the server and hands each
// snapshot to the window's thread, and runs the window's requests on the
// core loop with the host's services, posting any answer back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "VESK_Nimbo_Helper/HelperServer.h"
#include "VESK_Nimbo_Helper/window/HostUpdateManager.h"
#include "VESK_Nimbo_Helper/window/HostWindowSnapshot.h"
#include "core/Executor.h"
#include "core/QueueFactory.h"
#include "core/Time.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/desktop/InputRouteWords.h"

namespace vesk::platform {
class AccessibilityService;
class LoginItemService;
class Workspace;
} // namespace vesk::platform

namespace vesk::clients {
class HostWindowOpener;
} // namespace vesk::clients

namespace vesk::host::window {

// The Codex client's keyboard shortcuts as the program hands them to the
// window, so that the window needs no client library; on the core loop.
struct CodexShortcutServices {
  std::function<CodexKeybindingStatus(CodexKeybindingRead read)> keybindingStatus;
  // Writes the missing bindings, then sends the server's change
  // notification.
  std::function<void()> install;
  // Quits and reopens the ChatGPT application without bringing it forward;
  // `done` runs on the core loop once it has.
  std::function<void(core::Work done)> restart;
};

class HostWindowBridge;

// The host's services a request may use; on the core loop only.
struct HostServices {
  HelperServer &server;
  platform::AccessibilityService &accessibility;
  platform::Workspace &workspace;
  // What the Mac client calls to bring the window up.
  clients::HostWindowOpener &opener;
  // None: the host has no Codex client.
  CodexShortcutServices codex = {};
  // The installed adapters; none: the host runs none.
  adapters::ExternalAdapterManager *adapters = nullptr;
  // The sound server's inputs, whose source the microphone rows name;
  // none: they name none.
  platform::AudioInput *audioInput = nullptr;
  // The words of the desktop's input route, which the input's rows take;
  // none: the window's own.
  std::optional<platform::InputRouteWords> inputRoute = std::nullopt;
  // The bridge that runs the request (set by the bridge itself).
  HostWindowBridge *bridge = nullptr;
};

// Work the window asks of the host, run on the core loop.
using HostRequest = std::function<void(HostServices &)>;
// Posts `request` to the core loop; `answered`, when given, is posted back
// to the window's thread once the request has run.
using HostRequestPoster = std::function<void(HostRequest request, core::Work answered)>;

struct HostWindowEnvironment {
  std::shared_ptr<const HostWindowSnapshot> snapshot = std::make_shared<const HostWindowSnapshot>();
  HostRequestPoster post;
  platform::BundleInfo bundle;
  core::WallClock clock = core::systemWallClock();
  std::string locale = "en_US";
  // Empty: the system's.
  std::string timeZone;
  // The window's own thread as an executor: the pairing countdown ticks
  // and the update checks run on it. None: neither runs.
  core::Executor *windowExecutor = nullptr;
  // The program's login item, on the window's thread; none: no Startup
  // section.
  platform::LoginItemService *loginItems = nullptr;
  // The update checks' transfer settings (tests trust their own CA).
  vesk::window::HostUpdateManager::Options updateOptions;
  // Where the window's own queues are made (the Diagnostics export's): the
  // system's, or a test's that refuses some.
  core::QueueFactory makeQueue = core::systemQueues();

  // The bundle's display name, else "VESK Nimbo Host".
  std::string hostDisplayName() const;
  // Through `post`; nothing when there is no poster.
  void request(HostRequest work, core::Work answered = {}) const;
};

// The core loop's half of the hand-off. Made and attached on the core
// loop; its snapshots and answers go to the window's executor.
class HostWindowBridge : public std::enable_shared_from_this<HostWindowBridge> {
public:
  using SnapshotHandler = std::function<void(std::shared_ptr<const HostWindowSnapshot>)>;
  // While the Codex page is not shown, the keybindings a snapshot shows are
  // those read at most this long before (a file another program edits,
  // looked at once in a while rather than with every state the host
  // publishes), or read after the window's last request (an install).
  static constexpr core::Nanoseconds keybindingsRecheck = std::chrono::seconds(1);

  // The services and both executors must outlive the bridge.
  static std::shared_ptr<HostWindowBridge> make(core::Executor &core, core::Executor &window, HostServices services);

  // On the core loop: observes the server and the adapter manager, sends
  // the first snapshot at once and, after change notifications of either,
  // one snapshot made on the core loop once the changes of its turn are
  // done and the window has taken the last one.
  void attach();
  // On the core loop: stops observing; nothing more is handed over.
  void detach();
  // On the core loop: whether a window shows the Codex page. While it does,
  // each snapshot reads the keybindings file anew, and the first comes at
  // once; otherwise the file is read only when it changed, and looked at
  // at most once per `keybindingsRecheck`.
  void showCodexSetup(bool shown);

  // Called on the window's thread with the newest snapshot: at most once
  // per posted delivery, however many changes came before it. Set before
  // attach().
  void setSnapshotHandler(SnapshotHandler handler);
  // From any thread.
  void post(HostRequest request, core::Work answered);
  HostRequestPoster poster();

  // The snapshots made so far and the deliveries that reached the window:
  // at most one more made than delivered.
  std::uint64_t snapshotsMade() const;
  std::uint64_t deliveries() const;

  HostWindowBridge(core::Executor &core, core::Executor &window, HostServices services);

private:
  void publish();
  // After a delivery, for the changes that waited for it: nothing when a
  // snapshot made since has taken them in.
  void publishWaitingChanges();
  void make();
  void deliver();

  core::Executor &core_;
  core::Executor &window_;
  HostServices services_;
  std::optional<ChangeObserverToken> token_;
  std::optional<adapters::ExternalAdapterManager::ChangeObserverToken> adaptersToken_;
  std::atomic<std::uint64_t> revision_{0};
  bool codexSetupShown_ = false;
  bool makeQueued_ = false; // core loop only
  // Core loop only: the manifests as last read, and the keybindings with
  // when they were read (none: read with the next snapshot).
  HostWindowSnapshot::ManifestCache manifests_;
  std::optional<CodexKeybindingStatus> keybindings_;
  core::Instant keybindingsReadAt_{};
  SnapshotHandler handler_;

  mutable std::mutex mutex_;
  std::shared_ptr<const HostWindowSnapshot> latest_;
  bool deliveryPending_ = false;
  // A change came while the window had not taken the last snapshot; the
  // next snapshot made clears it.
  bool changedSinceMade_ = false;
  std::uint64_t deliveries_ = 0;
};

} // namespace vesk::host::window
