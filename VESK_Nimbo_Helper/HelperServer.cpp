// The server's parts and its lifetime, and what it publishes: its
// construction, the clients' registration, the start and the stop, the
// installed versions and the permissions, the change notification, the
// link status, the pairing state and the controllers, and the leases a
// departing controller held. The listener and the connections, the
// dispatch of controllers' requests and dictation are in files of their
// own beside this one.

#include "VESK_Nimbo_Helper/HelperServer.h"

#include <filesystem>
#include <utility>

#include "dictation/UnavailableDictationService.h"
#include "platform/audio/AudioInput.h"
#include "platform/workspace/Workspace.h"

namespace vesk::host {

using Resource = domain::ControllerInteractionResource;

// environment_ is declared first and executor_ second, so the environment is in place before any
// other member reads it, the two timers included. No callback is connected here: a weak pointer to
// the server can be had only once a shared pointer owns it, which is why make() does that
// afterwards.
HelperServer::HelperServer(HelperServerEnvironment environment)
    : environment_(std::move(environment)), executor_(environment_.mainExecutor),
      bundleReader_("com.tarnel.vesknimbo.helper.bundles", environment_.makeQueue) {
  helperName_ = environment_.hostName.empty() ? std::string(unnamedHostName) : environment_.hostName;
  softwareVersion_ = environment_.softwareVersion;
  // Never null after this, so the rest of the server calls it without a check.
  dictation_ = environment_.dictation ? environment_.dictation
                                      : std::make_shared<dictation::UnavailableDictationService>(executor_);
  interactionLeases_ = std::make_shared<ControllerInteractionLeaseManager>(executor_);
  pairing_ = std::make_shared<PairingController>(environment_.defaults, environment_.keys, environment_.keyService,
                                                 environment_.serviceType, executor_, environment_.clock,
                                                 environment_.fixedPairingCode);
  // The identity is made once and stored, so a later server on the same settings has the same one.
  // An empty stored value counts as none.
  auto storedID = environment_.defaults.string(helperIDKey);
  if (storedID && !storedID->empty()) {
    helperID_ = *storedID;
  } else {
    helperID_ = core::Uuid::random().string();
    environment_.defaults.setString(helperIDKey, helperID_);
  }
  // Read directly and not through refreshPermissions(), since no one can be observing yet.
  accessibilityGranted_ = readAccessibilityTrust();
  microphonePermission_ = readMicrophonePermission();
}

// Connects the parts' reports to the finished server. The server owns these parts, so each
// callback holds it weakly: a strong pointer would form a cycle, and the destructor would never
// run.
std::shared_ptr<HelperServer> HelperServer::make(HelperServerEnvironment environment) {
  auto server = std::make_shared<HelperServer>(std::move(environment));
  std::weak_ptr<HelperServer> weak = server;
  server->interactionLeases_->onJoystickExpiry = [weak](const std::string &ownerID) {
    if (auto self = weak.lock())
      self->releaseInteraction(Resource::joystick, ownerID);
  };
  server->pairing_->onExpiry = [weak] {
    if (auto self = weak.lock())
      self->pairingChanged();
  };
  server->dictation_->onResult = [weak](const domain::DictationActionResult &result) {
    if (auto self = weak.lock())
      self->deliverDictationResult(result);
  };
  return server;
}

// Cancels the listener and nothing more. Stopping the clients, releasing the leases and closing
// the sessions is done by stop(), and a server dropped without it skips those steps.
HelperServer::~HelperServer() {
  if (listener_)
    listener_->cancel();
}

// Returns false for a null adapter or when the registry refuses the registration. The callbacks
// are set only after the registry has accepted it, so a refused adapter is left as it was.
bool HelperServer::registerAdapter(clients::ClientRegistration registration) {
  if (!registration.adapter)
    return false;
  // Copied out first, because the registration is moved into the registry on the next step.
  auto adapter = registration.adapter;
  if (!clientAdapters_.registerAdapter(std::move(registration)))
    return false;
  // Needs a server owned by a shared pointer, as make() returns it. Otherwise this is empty and
  // every report below is dropped without a word.
  std::weak_ptr<HelperServer> weak = weak_from_this();
  adapter->setOnState([weak](const domain::ClientStateSnapshot &snapshot) {
    if (auto self = weak.lock())
      self->adapterStateChanged(snapshot);
  });
  adapter->setOnActionResult([weak](const domain::ClientActionResult &result) {
    if (auto self = weak.lock())
      self->deliverClientActionResult(result);
  });
  // Such a report names only the request, so the client's ID is captured here to tell whose result
  // it was.
  adapter->setOnUnclaimedResult([weak, clientID = adapter->manifest().id](
                                    const core::Uuid &requestID, bool success,
                                    const std::optional<std::string> &failureCode) {
    if (auto self = weak.lock())
      self->recordUnclaimedResult(clientID, requestID, success, failureCode);
  });
  return true;
}

bool HelperServer::registerAdapter(std::shared_ptr<clients::HostClientAdapter> adapter) {
  return registerAdapter(clients::ClientRegistration{std::move(adapter)});
}

// Does nothing when already started. The order matters: the flag is set before anything that may
// look at it, and the pairing code is opened and announced before the listener is made, whose
// request says whether pairing is available.
void HelperServer::start() {
  if (isStarted_)
    return;
  isStarted_ = true;
  // This report outranks the sessions in linkStatus(), so the status published next is "starting",
  // also when the server is started again after a stop.
  listenerReport_ = HostLinkStatus::starting();
  publishStatus();
  installObservers();
  refreshInstalledClientVersions();
  openPairing();
  syncPairingState();
  startListener();
  // The clients start once the listener is up, so that a client's first
  // forced refresh and its polling follow the listener at start-up.
  clientAdapters_.startAll();
}

void HelperServer::stop() {
  if (!isStarted_)
    return;
  // Cleared first, so that a call such as keyStoreChanged() arriving during the teardown returns
  // at once.
  isStarted_ = false;
  removeObservers();
  // The adapters are still called after this: releasing the leases below reaches their
  // releaseInteraction(), which must therefore work on a stopped client.
  clientAdapters_.stopAll();
  pairing_->cancelExpiryTask();
  // Both timers end before the listener does, so that neither can fire later and bring a listener
  // back.
  listenerUpgradeTimer_.cancel();
  listenerRestartTimer_.cancel();
  if (listener_) {
    listener_->cancel();
    listener_.reset();
  }
  // Whatever the departing controllers were doing stops with them.
  for (Resource resource : {Resource::dictation, Resource::joystick})
    if (auto owner = interactionLeases_->owner(resource))
      releaseLeasesOf(owner->id);
  // Comes last, once the leases of the departing controllers have been released.
  sessionManager_.closeAll();
}

void HelperServer::installObservers() {
  // Observers already held are kept, so a second call does not make each notification count twice.
  // Without a workspace there is nothing to observe.
  if (!clientVersionObservers_.empty() || !environment_.workspace)
    return;
  // Whatever application a notification names, the versions are read
  // again, on a later turn of the main executor.
  auto refresh = [weak = weak_from_this(), &executor = executor_](platform::WorkspaceEvent,
                                                                  const std::optional<platform::RunningApplication> &) {
    // The executor is captured by itself, so the notification can be posted without touching the
    // server, which may be gone by then; the weak pointer is checked only when the posted task
    // runs.
    executor.post([weak] {
      if (auto self = weak.lock())
        self->refreshInstalledClientVersions();
    });
  };
  for (auto event : {platform::WorkspaceEvent::applicationDidLaunch, platform::WorkspaceEvent::applicationDidTerminate,
                     platform::WorkspaceEvent::hostDidBecomeActive})
    clientVersionObservers_.push_back(environment_.workspace->observe(event, refresh));
}

// Leaves the list empty, which is also what lets installObservers() install them again at the next
// start.
void HelperServer::removeObservers() { clientVersionObservers_.clear(); }

void HelperServer::refreshInstalledClientVersions() {
  // The workspace answers on the main executor; the bundles are files.
  std::vector<std::pair<domain::ClientID, std::optional<std::filesystem::path>>> located;
  // A client the workspace does not find stays in the list with no path, so it still gets an entry
  // in the map, holding a default version.
  for (const auto &client : environment_.desktopClients)
    located.emplace_back(client.clientID, environment_.workspace
                                              ? environment_.workspace->urlForApplication(client.bundleIdentifier)
                                              : std::nullopt);
  auto reader = bundleReader_.get();
  // Nothing is assigned and no notification is sent in this case.
  if (!reader) {
    observability::ObservabilityLog(observability::ObservabilityDomain::host, "host.clientVersions.threadRefused")
        .warning();
    return;
  }
  (*reader)->post([located = std::move(located), weak = weak_from_this(), &executor = executor_] {
    // This runs on the reader's queue and works only on what it captured. It must not touch the
    // server's members, which belong to the main executor.
    std::map<domain::ClientID, clients::InstalledDesktopClientVersion> versions;
    for (const auto &[clientID, bundleURL] : located)
      versions[clientID] = bundleURL ? clients::InstalledDesktopClientVersion::probe(*bundleURL)
                                     : clients::InstalledDesktopClientVersion{};
    // The finished map goes back to the main executor, and the task is mutable so that the map can
    // be moved and not copied. If the server has gone meanwhile, the result is dropped.
    executor.post([weak, versions = std::move(versions)]() mutable {
      if (auto self = weak.lock()) {
        self->installedClientVersions_ = std::move(versions);
        self->sendChangeNotification();
      }
    });
  });
}

bool HelperServer::readAccessibilityTrust() const {
  // The first half guards the second: calling an empty std::function throws.
  return environment_.accessibilityTrusted && environment_.accessibilityTrusted();
}

MicrophonePermission HelperServer::readMicrophonePermission() const {
  if (!environment_.audioInput)
    return MicrophonePermission::notRequested;
  const auto authorization = environment_.audioInput->microphoneAuthorization();
  return microphonePermissionFromStatus(microphoneAuthorizationStatus(authorization));
}

// Two notifications are sent on purpose of the two assignments: an observer called by the first
// sees the new Accessibility answer beside the old microphone permission, and the second brings
// both up to date.
void HelperServer::refreshPermissions() {
  accessibilityGranted_ = readAccessibilityTrust();
  sendChangeNotification();
  microphonePermission_ = readMicrophonePermission();
  sendChangeNotification();
}

void HelperServer::setAccessibilityGranted(bool granted) {
  // Holds until the next refreshPermissions(), which replaces it with what the environment answers
  // then.
  accessibilityGranted_ = granted;
  sendChangeNotification();
}

void HelperServer::requestMicrophoneAccess() {
  // The yes or no handed over is ignored; the permissions are read again from their sources.
  auto reread = [weak = weak_from_this()](bool) {
    if (auto self = weak.lock())
      self->refreshPermissions();
  };
  if (!environment_.audioInput) {
    // Posted and not called directly, so that without an audio input, too, the observers hear of
    // it after this method has returned.
    executor_.post([reread] { reread(false); });
    return;
  }
  // The audio input answers on the main executor.
  environment_.audioInput->requestMicrophoneAccess(reread);
}

ChangeObserverToken HelperServer::addChangeObserver(std::function<void()> observer) {
  // Tokens count up from 1 and are not used again, so a stale token cannot remove a newer
  // observer. The map is sorted by token, which makes its order the order of adding.
  auto token = nextChangeObserver_++;
  changeObservers_.emplace(token, std::move(observer));
  return token;
}

void HelperServer::removeChangeObserver(ChangeObserverToken token) { changeObservers_.erase(token); }

void HelperServer::sendChangeNotification() {
  // Each observer is looked up again before it is called: one may remove
  // another (or itself) or add one, which hears of the next change only.
  const auto last = nextChangeObserver_;
  // With observers 1, 2 and 3, last is 4. If observer 1 removes 2 and adds a new one as 4, the
  // lookup after token 1 finds 3, which is called, and then 4, which ends the loop.
  for (auto it = changeObservers_.begin(); it != changeObservers_.end() && it->first < last;) {
    const auto token = it->first;
    // A copy, because an observer that removes itself would otherwise destroy the function while
    // it is running.
    auto observer = it->second;
    observer();
    it = changeObservers_.upper_bound(token);
  }
}

// The first match decides: a compatibility issue, then the listener's own report, then the
// sessions. One authorised session is enough for "connected"; a connection that is ready but not
// authorised gives "authenticating", and none at all gives "available".
HostLinkStatus HelperServer::linkStatus() const {
  if (compatibilityIssue_)
    return HostLinkStatus::updateRequired();
  if (listenerReport_)
    return *listenerReport_;
  bool anyReady = false;
  for (const auto &session : sessionManager_.allSessions()) {
    if (session->authorized)
      return HostLinkStatus::connected();
    anyReady = anyReady || session->connectionReady;
  }
  return anyReady ? HostLinkStatus::authenticating() : HostLinkStatus::available();
}

void HelperServer::publishStatus() {
  auto status = linkStatus();
  if (status != status_) {
    // Stored before the observer is called, so that one reading status() sees the new value. An
    // unchanged status skips the observer but not the change notification below.
    status_ = std::move(status);
    if (observers.statusChanged)
      observers.statusChanged(status_);
  }
  sendChangeNotification();
}

// Changes the pairing state only. Callers follow it with syncPairingState() to announce the result
// and with startListener() to bring the listener into line.
void HelperServer::openPairing() {
  keysStoredNowhere_ = environment_.keysStoredNowhere ? environment_.keysStoredNowhere() : std::nullopt;
  if (keysStoredNowhere_)
    pairing_->closePairing();
  else
    pairing_->openPairing();
}

void HelperServer::keyStoreChanged() {
  // Goes on only while a code is being withheld. With a code already open, keysStoredNowhere_ is
  // empty and the call ends here, so the code is not replaced.
  if (!isStarted_ || !environment_.keysStoredNowhere || !keysStoredNowhere_)
    return;
  auto why = environment_.keysStoredNowhere();
  // The same reason as before: there is nothing new to announce.
  if (why == keysStoredNowhere_)
    return;
  keysStoredNowhere_ = std::move(why);
  if (keysStoredNowhere_) {
    // Still nowhere, for another reason: said as it now stands.
    syncPairingState();
    return;
  }
  pairing_->openPairing();
  syncPairingState();
  startListener();
}

void HelperServer::syncPairingState() {
  // A change of the reason counts as well, even when code and expiry stay the same, so observers
  // hear why there is no code.
  bool codeChanged = announcedPairingCode_ != pairing_->code() || announcedPairingExpiry_ != pairing_->expiresAt() ||
                     announcedKeysStoredNowhere_ != keysStoredNowhere_;
  // The announced values are updated before the observer is called, so a nested call from inside
  // it finds no difference and does not announce the same code twice.
  announcedPairingCode_ = pairing_->code();
  announcedPairingExpiry_ = pairing_->expiresAt();
  announcedKeysStoredNowhere_ = keysStoredNowhere_;
  if (codeChanged && observers.pairingCodeChanged)
    observers.pairingCodeChanged(announcedPairingCode_, announcedPairingExpiry_);
  sendChangeNotification();
}

void HelperServer::pairingChanged() {
  syncPairingState();
  startListener();
}

// Connected controllers take precedence: with three paired and two of them connected this says "2
// connected", and with none connected "3 paired".
std::string HelperServer::controllersSummary() const {
  if (!connectedControllerIDs_.empty())
    return std::to_string(connectedControllerIDs_.size()) + " connected";
  const auto &paired = pairing_->pairedControllers();
  if (paired.empty())
    return "Not paired";
  return std::to_string(paired.size()) + " paired";
}

std::optional<domain::ClientManifest> HelperServer::clientManifest(const domain::ClientID &clientID) const {
  if (auto adapter = clientAdapters_.adapter(clientID))
    return adapter->manifest();
  return std::nullopt;
}

domain::TranscriptionStateSnapshot HelperServer::dictationState() const {
  return dictationState_ ? *dictationState_ : dictation_->transcriptionState();
}

std::optional<domain::ClientStateSnapshot> HelperServer::latestClientState(const domain::ClientID &clientID) const {
  auto found = latestClientStates_.find(clientID.rawValue);
  if (found == latestClientStates_.end())
    return std::nullopt;
  return found->second;
}

// Controllers: their leases, the connected ones, the paired ones.

void HelperServer::releaseLeasesOf(const std::string &deviceID) {
  // Releases all the device holds in one go. When stop() finds one controller owning both leases,
  // the first pass releases both and the second finds no owner.
  auto released = interactionLeases_->releaseAll(deviceID);
  for (Resource resource : released)
    releaseInteraction(resource, deviceID);
  // Only a dictation lease cancels the dictation, so a controller that held just the joystick
  // leaves another's recording alone. The cancel carries a fresh random ID because no controller
  // waits for its answer.
  if (released.contains(Resource::dictation)) {
    dictationLeaseClient_.reset();
    dictation_->enqueue(domain::DictationActionCancel{}, core::Uuid::random());
  }
}

void HelperServer::releaseInteraction(Resource resource, const std::string &deviceID) {
  // Every registered adapter is told, whichever client the lease was used with.
  clientAdapters_.forEach(
      [&](clients::HostClientAdapter &adapter) { adapter.releaseInteraction(resource, deviceID); });
}

void HelperServer::updateConnectedControllers() {
  // A set, so a controller with two authorised sessions counts once. Sessions without a device ID
  // are left out.
  std::set<std::string> ids;
  for (const auto &session : sessionManager_.authorizedSessions())
    if (session->deviceID)
      ids.insert(*session->deviceID);
  connectedControllerIDs_ = std::move(ids);
  // Runs after the new set is in place, since the test reads it. Versions are kept only for
  // connected controllers, so pairedControllers() shows none for one that has left.
  std::erase_if(controllerSoftwareVersions_,
                [&](const auto &entry) { return !connectedControllerIDs_.contains(entry.first); });
  sendChangeNotification();
}

PairingAvailability HelperServer::pairingAvailability() const {
  // The order decides what the window says when several reasons hold: a full list of controllers
  // hides a missing key store, and that hides a lockout.
  if (pairing_->isAtCapacity())
    return {PairingAvailabilityKind::atCapacity, {}};
  if (keysStoredNowhere_)
    return {PairingAvailabilityKind::noKeyStore, {}, {}, *keysStoredNowhere_};
  if (pairing_->isLockedOut())
    return {PairingAvailabilityKind::lockedOut, {}};
  // Strictly before: at the very moment of expiry the code is no longer available.
  if (environment_.clock() < pairing_->expiresAt())
    return {PairingAvailabilityKind::available, pairing_->expiresAt()};
  if (const auto &paired = pairing_->closedByPairing())
    return {PairingAvailabilityKind::paired, {}, *paired};
  return {PairingAvailabilityKind::expired, {}};
}

std::vector<PairedController> HelperServer::pairedControllers() const {
  std::vector<PairedController> controllers;
  for (const auto &record : pairing_->pairedControllers()) {
    PairedController controller{record.id, record.name, connectedControllerIDs_.contains(record.id), std::nullopt,
                                lockedKeyControllers_.contains(record.id)};
    if (auto found = controllerSoftwareVersions_.find(record.id); found != controllerSoftwareVersions_.end())
      controller.softwareVersion = found->second;
    controllers.push_back(std::move(controller));
  }
  return controllers;
}

void HelperServer::keyRemovalNotKept(std::string sentence) {
  // Only the latest sentence is kept; it replaces an earlier one.
  removalNotKept_ = std::move(sentence);
  sendChangeNotification();
}

// Works for an ID that is not paired as well: its sessions and leases still go, and only the
// revocation and the new code are left out. The listener is made again after the pairing has been
// removed, so that it starts from the controllers that remain.
void HelperServer::revokeController(const std::string &controllerID) {
  listenerUpgradeTimer_.cancel();
  sessionManager_.disconnect(controllerID);
  // Its sessions are gone without a teardown: undo its leases here.
  releaseLeasesOf(controllerID);
  if (pairing_->isPaired(controllerID)) {
    pairing_->revoke(controllerID);
    // Room for another: a new code, only where its key could be stored.
    openPairing();
  }
  lockedKeyControllers_.erase(controllerID);
  syncPairingState();
  updateConnectedControllers();
  // Must be cleared before publishStatus(), because linkStatus() answers "update required" for as
  // long as an issue is set.
  compatibilityIssue_.reset();
  startListener();
  publishStatus();
}

} // namespace vesk::host
