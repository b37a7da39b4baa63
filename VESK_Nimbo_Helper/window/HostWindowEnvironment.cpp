/*
 * Carries snapshots from the core loop to the window's thread and requests the other way. A change
 * notification leads through publish() to make(), which stores the newest snapshot and posts
 * deliver() to the window. Deliveries are throttled by the window: while one is pending, changes
 * only set a flag, and deliver() then asks the core for another snapshot. The mutex guards just
 * the fields both threads touch; posted work holds the bridge weakly and does nothing once it is
 * gone.
 */
#include "VESK_Nimbo_Helper/window/HostWindowEnvironment.h"

#include <utility>

namespace vesk::host::window {

std::string HostWindowEnvironment::hostDisplayName() const {
  // An empty name in the bundle counts as missing.
  auto name = bundle.string(platform::bundleDisplayNameKey);
  return name && !name->empty() ? *name : std::string("VESK Nimbo Host");
}

// Without a poster both arguments are dropped, so `answered` never runs.
void HostWindowEnvironment::request(HostRequest work, core::Work answered) const {
  if (post)
    post(std::move(work), std::move(answered));
}

HostWindowBridge::HostWindowBridge(core::Executor &core, core::Executor &window, HostServices services)
    : core_(core), window_(window), services_(services) {
  // Lets a request reach the bridge that runs it, as the Codex page's does.
  services_.bridge = this;
}

std::shared_ptr<HostWindowBridge> HostWindowBridge::make(core::Executor &core, core::Executor &window,
                                                         HostServices services) {
  return std::make_shared<HostWindowBridge>(core, window, services);
}

void HostWindowBridge::setSnapshotHandler(SnapshotHandler handler) { handler_ = std::move(handler); }

void HostWindowBridge::attach() {
  if (token_)
    return;
  token_ = services_.server.addChangeObserver([weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->publish();
  });
  if (services_.adapters)
    adaptersToken_ = services_.adapters->addChangeObserver([weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->publish();
    });
  // Called directly, so the first snapshot does not wait for another turn of the loop. The token
  // must already be set, because make() returns without one.
  make();
}

void HostWindowBridge::detach() {
  if (token_)
    services_.server.removeChangeObserver(*token_);
  // A make() already queued finds no token and stops. Clearing latest_ below likewise leaves a
  // posted delivery with nothing to hand over.
  token_.reset();
  if (adaptersToken_ && services_.adapters)
    services_.adapters->removeChangeObserver(*adaptersToken_);
  adaptersToken_.reset();
  std::lock_guard lock(mutex_);
  latest_.reset();
}

void HostWindowBridge::showCodexSetup(bool shown) {
  codexSetupShown_ = shown;
  if (shown && token_)
    publish();
}

void HostWindowBridge::publish() {
  // A snapshot is made at most once per delivery: not while one is queued
  // to be made, and not while the window has not taken the last one (it is
  // made again when the window has, from everything changed by then). A
  // change notification costs a flag, however fast the changes come.
  if (makeQueued_)
    return;
  {
    std::lock_guard lock(mutex_);
    if (deliveryPending_) {
      changedSinceMade_ = true;
      return;
    }
  }
  makeQueued_ = true;
  core_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // Cleared before make(), so a change reported while the snapshot is being read queues
      // another. Three changes in one turn still give one snapshot: the first posts, the other two
      // return early.
      self->makeQueued_ = false;
      self->make();
    }
  });
}

void HostWindowBridge::make() {
  if (!token_)
    return;
  std::function<CodexKeybindingStatus()> keybindings;
  if (services_.codex.keybindingStatus)
    keybindings = [this] {
      const auto now = core_.now();
      // With the page hidden and a one-second recheck, a status read at 10.0 s is reused at 10.4 s
      // and read again at 11.0 s. While the page is shown, the age does not matter.
      if (codexSetupShown_ || !keybindings_ || now - keybindingsReadAt_ >= keybindingsRecheck) {
        keybindings_ = services_.codex.keybindingStatus(codexSetupShown_ ? CodexKeybindingRead::always
                                                                         : CodexKeybindingRead::whenChanged);
        keybindingsReadAt_ = now;
      }
      return *keybindings_;
    };
  // Read before the lock is taken, so the window's thread never waits for it.
  auto snapshot = std::make_shared<const HostWindowSnapshot>(HostWindowSnapshot::read(
      services_.server, ++revision_, keybindings, services_.adapters, services_.audioInput, &manifests_,
      services_.inputRoute));
  {
    std::lock_guard lock(mutex_);
    latest_ = std::move(snapshot);
    changedSinceMade_ = false;
    // The delivery already posted, for example before a detach and a new attach, will take this
    // newer snapshot, so no second one is posted.
    if (deliveryPending_)
      return;
    deliveryPending_ = true;
  }
  window_.post([weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->deliver();
  });
}

void HostWindowBridge::deliver() {
  std::shared_ptr<const HostWindowSnapshot> snapshot;
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    deliveryPending_ = false;
    // Left set: a snapshot the core loop makes before the posted work runs
    // takes these changes in and clears it.
    changed = changedSinceMade_;
    snapshot = std::move(latest_);
    latest_.reset();
    if (snapshot)
      ++deliveries_;
  }
  // Called without the lock, so the handler may call deliveries(). After a detach the snapshot can
  // be null; it is then neither counted nor handed over.
  if (snapshot && handler_)
    handler_(std::move(snapshot));
  if (changed)
    core_.post([weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->publishWaitingChanges();
    });
}

void HostWindowBridge::publishWaitingChanges() {
  {
    // A snapshot made between the delivery and this work has cleared the flag; publishing again
    // would repeat it.
    std::lock_guard lock(mutex_);
    if (!changedSinceMade_)
      return;
  }
  publish();
}

// If the bridge is gone by the time this runs, neither the request nor its answer does. The answer
// follows the request's return, not the end of work the request started.
void HostWindowBridge::post(HostRequest request, core::Work answered) {
  core_.post([weak = weak_from_this(), request = std::move(request), answered = std::move(answered)]() mutable {
    auto self = weak.lock();
    if (!self)
      return;
    request(self->services_);
    // A request may have changed what the keybindings file says.
    self->keybindings_.reset();
    if (answered)
      self->window_.post(std::move(answered));
  });
}

// The poster does not keep the bridge alive; requests made after it is gone are dropped.
HostRequestPoster HostWindowBridge::poster() {
  return [weak = weak_from_this()](HostRequest request, core::Work answered) {
    if (auto self = weak.lock())
      self->post(std::move(request), std::move(answered));
  };
}

// No lock is needed, since the revision is atomic; it doubles as the count because each snapshot
// raises it by one from 0.
std::uint64_t HostWindowBridge::snapshotsMade() const { return revision_; }

std::uint64_t HostWindowBridge::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

} // namespace vesk::host::window
