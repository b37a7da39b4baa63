#include "VESK_Nimbo_Helper/HelperServer.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include "clients/AgentClientAdapterKit.h"
#include "clients/ClientDictationTarget.h"
#include "dictation/UnavailableDictationService.h"
#include "link/ControllerCredential.h"
#include "platform/audio/AudioInput.h"
#include "platform/workspace/Workspace.h"
#include "wire/ControllerProtocolVersion.h"

namespace vesk::host {

namespace obs = observability;
using Payload = wire::ControllerWirePayload;
using Resource = domain::ControllerInteractionResource;

namespace {

template <class E>
std::string caseName(E value) {
  return std::string(core::enumName(value));
}

// The position of a payload case in the payload's variant.
template <class Case, class Variant>
struct PayloadCaseIndex;
template <class Case, class... Cases>
struct PayloadCaseIndex<Case, std::variant<Cases...>> {
  static constexpr std::size_t value = [] {
    std::size_t index = 0;
    static_cast<void>(((std::is_same_v<Case, Cases> ? false : (++index, true)) && ...));
    return index;
  }();
};
template <class Case>
constexpr std::size_t payloadCaseIndex = PayloadCaseIndex<Case, Payload::Case>::value;

} // namespace

std::string_view describe(HostListenerFailure failure) {
  switch (failure) {
  case HostListenerFailure::notStarted:
    return "The listener could not be started";
  }
  return "The listener could not be started";
}

HelperServer::HelperServer(HelperServerEnvironment environment)
    : environment_(std::move(environment)), executor_(environment_.mainExecutor) {
  helperName_ = environment_.hostName.empty() ? std::string(unnamedHostName) : environment_.hostName;
  softwareVersion_ = environment_.softwareVersion;
  dictation_ = environment_.dictation ? environment_.dictation
                                      : std::make_shared<dictation::UnavailableDictationService>(executor_);
  interactionLeases_ = std::make_shared<ControllerInteractionLeaseManager>(executor_);
  pairing_ = std::make_shared<PairingController>(environment_.defaults, environment_.keys, environment_.keyService,
                                                 environment_.serviceType, executor_, environment_.clock,
                                                 environment_.fixedPairingCode);
  auto storedID = environment_.defaults.string(helperIDKey);
  if (storedID && !storedID->empty()) {
    helperID_ = *storedID;
  } else {
    helperID_ = core::Uuid::random().string();
    environment_.defaults.setString(helperIDKey, helperID_);
  }
  accessibilityGranted_ = readAccessibilityTrust();
  microphonePermission_ = readMicrophonePermission();
}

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

HelperServer::~HelperServer() {
  if (listener_)
    listener_->cancel();
}

bool HelperServer::registerAdapter(clients::ClientRegistration registration) {
  if (!registration.adapter)
    return false;
  auto adapter = registration.adapter;
  if (!clientAdapters_.registerAdapter(std::move(registration)))
    return false;
  std::weak_ptr<HelperServer> weak = weak_from_this();
  adapter->setOnState([weak](const domain::ClientStateSnapshot &snapshot) {
    if (auto self = weak.lock())
      self->adapterStateChanged(snapshot);
  });
  adapter->setOnActionResult([weak](const domain::ClientActionResult &result) {
    if (auto self = weak.lock())
      self->deliverClientActionResult(result);
  });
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

void HelperServer::start() {
  if (isStarted_)
    return;
  isStarted_ = true;
  listenerReport_ = HostLinkStatus::starting();
  publishStatus();
  installObservers();
  refreshInstalledClientVersions();
  pairing_->openPairing();
  syncPairingState();
  startListener();
  // The clients start once the listener is up, so that a client's first
  // forced refresh and its polling follow the listener at start-up.
  clientAdapters_.startAll();
}

void HelperServer::stop() {
  if (!isStarted_)
    return;
  isStarted_ = false;
  removeObservers();
  clientAdapters_.stopAll();
  pairing_->cancelExpiryTask();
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
  sessionManager_.closeAll();
}

void HelperServer::installObservers() {
  if (!clientVersionObservers_.empty() || !environment_.workspace)
    return;
  // Whatever application a notification names, the versions are read
  // again, on a later turn of the main executor.
  auto refresh = [weak = weak_from_this(), &executor = executor_](platform::WorkspaceEvent,
                                                                  const std::optional<platform::RunningApplication> &) {
    executor.post([weak] {
      if (auto self = weak.lock())
        self->refreshInstalledClientVersions();
    });
  };
  for (auto event : {platform::WorkspaceEvent::applicationDidLaunch, platform::WorkspaceEvent::applicationDidTerminate,
                     platform::WorkspaceEvent::hostDidBecomeActive})
    clientVersionObservers_.push_back(environment_.workspace->observe(event, refresh));
}

void HelperServer::removeObservers() { clientVersionObservers_.clear(); }

void HelperServer::refreshInstalledClientVersions() {
  // The workspace answers on the main executor; the bundles are files.
  std::vector<std::pair<domain::ClientID, std::optional<std::filesystem::path>>> located;
  for (const auto &client : environment_.desktopClients)
    located.emplace_back(client.clientID, environment_.workspace
                                              ? environment_.workspace->urlForApplication(client.bundleIdentifier)
                                              : std::nullopt);
  bundleReader_.post([located = std::move(located), weak = weak_from_this(), &executor = executor_] {
    std::map<domain::ClientID, clients::InstalledDesktopClientVersion> versions;
    for (const auto &[clientID, bundleURL] : located)
      versions[clientID] = bundleURL ? clients::InstalledDesktopClientVersion::probe(*bundleURL)
                                     : clients::InstalledDesktopClientVersion{};
    executor.post([weak, versions = std::move(versions)]() mutable {
      if (auto self = weak.lock()) {
        self->installedClientVersions_ = std::move(versions);
        self->sendChangeNotification();
      }
    });
  });
}

bool HelperServer::readAccessibilityTrust() const {
  return environment_.accessibilityTrusted && environment_.accessibilityTrusted();
}

MicrophonePermission HelperServer::readMicrophonePermission() const {
  if (!environment_.audioInput)
    return MicrophonePermission::notRequested;
  const auto authorization = environment_.audioInput->microphoneAuthorization();
  return microphonePermissionFromStatus(microphoneAuthorizationStatus(authorization));
}

void HelperServer::refreshPermissions() {
  accessibilityGranted_ = readAccessibilityTrust();
  sendChangeNotification();
  microphonePermission_ = readMicrophonePermission();
  sendChangeNotification();
}

void HelperServer::setAccessibilityGranted(bool granted) {
  accessibilityGranted_ = granted;
  sendChangeNotification();
}

void HelperServer::requestMicrophoneAccess() {
  auto reread = [weak = weak_from_this()](bool) {
    if (auto self = weak.lock())
      self->refreshPermissions();
  };
  if (!environment_.audioInput) {
    executor_.post([reread] { reread(false); });
    return;
  }
  // The audio input answers on the main executor.
  environment_.audioInput->requestMicrophoneAccess(reread);
}

ChangeObserverToken HelperServer::addChangeObserver(std::function<void()> observer) {
  auto token = nextChangeObserver_++;
  changeObservers_.emplace(token, std::move(observer));
  return token;
}

void HelperServer::removeChangeObserver(ChangeObserverToken token) { changeObservers_.erase(token); }

void HelperServer::sendChangeNotification() {
  // Each observer is looked up again before it is called: one may remove
  // another (or itself) or add one, which hears of the next change only.
  const auto last = nextChangeObserver_;
  for (auto it = changeObservers_.begin(); it != changeObservers_.end() && it->first < last;) {
    const auto token = it->first;
    auto observer = it->second;
    observer();
    it = changeObservers_.upper_bound(token);
  }
}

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
    status_ = std::move(status);
    if (observers.statusChanged)
      observers.statusChanged(status_);
  }
  sendChangeNotification();
}

void HelperServer::syncPairingState() {
  bool codeChanged = announcedPairingCode_ != pairing_->code() || announcedPairingExpiry_ != pairing_->expiresAt();
  announcedPairingCode_ = pairing_->code();
  announcedPairingExpiry_ = pairing_->expiresAt();
  if (codeChanged && observers.pairingCodeChanged)
    observers.pairingCodeChanged(announcedPairingCode_, announcedPairingExpiry_);
  sendChangeNotification();
}

void HelperServer::pairingChanged() {
  syncPairingState();
  startListener();
}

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

// Listener and connections.

void HelperServer::startListener() {
  listenerRestartTimer_.cancel();
  if (listener_) {
    listener_->cancel();
    listener_.reset();
  }
  bool pairingFlag = pairing_->isCodeAcceptable();

  link::BonjourHostAdvertisement advertisement;
  advertisement.hostID = helperID_;
  advertisement.protocolMajor = wire::ControllerProtocolVersion::major;
  advertisement.protocolMinor = wire::ControllerProtocolVersion::minor;
  advertisement.protocolSupport = wire::ControllerProtocolVersion::supported;
  advertisement.isPairingAvailable = pairingFlag;
  advertisement.softwareVersion = softwareVersion_;

  ListenerRequest request;
  request.credentials = pairing_->acceptedCredentials();
  listenerCredentials_ = request.credentials;
  request.service = {helperName_, environment_.serviceType, advertisement.txtRecord()};
  request.pairingAvailable = pairingFlag;

  std::weak_ptr<HelperServer> weak = weak_from_this();
  core::Executor &executor = executor_;
  // Each report names the listener it came from, so that a late report of a
  // replaced listener changes nothing.
  auto generation = std::make_shared<int>(0);
  ListenerCallbacks callbacks;
  callbacks.onState = [weak, &executor, generation](const platform::ListenerState &state) {
    executor.post([weak, state, generation] {
      auto self = weak.lock();
      if (self && self->listenerGeneration_ == generation)
        self->listenerStateChanged(state);
    });
  };
  callbacks.onConnection = [weak, &executor](std::shared_ptr<HostConnection> connection) {
    executor.post([weak, connection] {
      if (auto self = weak.lock())
        self->acceptConnection(connection);
      else
        connection->cancel();
    });
  };
  callbacks.onRegistration = [weak, &executor, generation](const platform::ServiceRegistration &registration) {
    executor.post([weak, registration, generation] {
      auto self = weak.lock();
      if (self && self->listenerGeneration_ == generation && self->observers.advertisementChanged)
        self->observers.advertisementChanged(registration);
    });
  };
  listenerGeneration_ = generation;
  auto made = environment_.makeListener(request, std::move(callbacks));
  if (!made) {
    listenerReport_ = HostLinkStatus::failed(made.error().message());
    listenerLog_.error();
    publishStatus();
    return;
  }
  listener_ = std::move(*made);
}

void HelperServer::refreshListenerCredentials() {
  if (!isStarted_)
    return;
  // A new listener has a new port, which a controller must look up again:
  // made only when it accepts something the current one does not.
  auto credentials = pairing_->acceptedCredentials();
  const bool same = std::ranges::equal(credentials, listenerCredentials_, [](const auto &a, const auto &b) {
    return a.identity == b.identity && a.key == b.key;
  });
  if (!same)
    startListener();
}

void HelperServer::listenerStateChanged(const platform::ListenerState &state) {
  using Kind = platform::ListenerState::Kind;
  switch (state.kind) {
  case Kind::waiting:
    listenerReport_ = HostLinkStatus::waiting(state.error);
    listenerLog_.error();
    break;
  case Kind::failed:
    listenerReport_ = HostLinkStatus::failed(state.error);
    listenerLog_.error();
    // The listening socket itself failed: nothing listens until a new one.
    scheduleListenerRestart();
    break;
  case Kind::ready:
    listenerReport_.reset();
    if (listener_ && observers.listenerReady)
      observers.listenerReady(listener_->port());
    break;
  case Kind::cancelled:
    return;
  case Kind::setup:
    listenerReport_ = HostLinkStatus::starting();
    break;
  }
  publishStatus();
}

void HelperServer::scheduleListenerRestart() {
  // The timer is a member: destroying the server cancels the restart.
  listenerRestartTimer_.arm(listenerRestartDelay, [this] {
    if (isStarted_)
      startListener();
  });
}

void HelperServer::acceptConnection(const std::shared_ptr<HostConnection> &wire) {
  sessionManager_.registerSession(wire);
  std::weak_ptr<HelperServer> weak = weak_from_this();
  std::weak_ptr<HostConnection> weakWire = wire;
  core::Executor &executor = executor_;
  // A connection on the main executor's own thread (the program's sockets
  // run on the core loop) is handled at once; one reporting from another
  // thread is moved over first.
  wire->setOnStateChange([weak, weakWire, &executor](const link::ControllerWireState &state) {
    auto handle = [weak, weakWire, state] {
      auto self = weak.lock();
      auto connection = weakWire.lock();
      if (self && connection)
        self->handleConnectionState(state, connection);
    };
    if (executor.isCurrent())
      handle();
    else
      executor.post(std::move(handle));
  });
  // Taken by value, so that a connection that hands its envelope over is
  // moved from rather than copied; handled where it arrives, it is never
  // copied into a task.
  wire->setOnEnvelope([weak, weakWire, &executor](wire::ControllerWireEnvelope envelope) {
    if (executor.isCurrent()) {
      auto self = weak.lock();
      auto connection = weakWire.lock();
      if (self && connection)
        self->handleEnvelope(std::move(envelope), connection);
      return;
    }
    executor.post([weak, weakWire, envelope = std::move(envelope)]() mutable {
      auto self = weak.lock();
      auto connection = weakWire.lock();
      if (self && connection)
        self->handleEnvelope(std::move(envelope), connection);
    });
  });
  // No diagnostic callback: the connection's diagnostics name message ids
  // and sizes only, and nothing here would keep them.
  wire->start();
}

void HelperServer::handleConnectionState(const link::ControllerWireState &state,
                                         const std::shared_ptr<HostConnection> &wire) {
  using Kind = link::ControllerWireState::Kind;
  if (state.kind == Kind::setup)
    return;
  if (state.kind == Kind::ready) {
    if (auto session = sessionManager_.session(wire.get()))
      session->connectionReady = true;
    listenerReport_.reset();
    publishStatus();
    return;
  }
  // Teardown. The connection is cancelled whatever ended it, so that one
  // that failed on send does not stay open without a session.
  wire->cancel();
  auto session = sessionManager_.session(wire.get());
  if (session && session->deviceID)
    releaseLeasesOf(*session->deviceID);
  // Only a handshake that offered the code's identity and then failed on
  // its key is a guess at the code; a probe that connects and closes, or
  // speaks something else, is not, or anyone could lock pairing out.
  bool guessedTheCode = state.kind == Kind::failed && state.rejectedPresharedKeyIdentity &&
                        *state.rejectedPresharedKeyIdentity == link::ControllerCredential::pairingIdentity;
  if (guessedTheCode && session && !session->authorized && pairing_->isCodeAcceptable()) {
    pairing_->recordFailure();
    syncPairingState();
    if (pairing_->isLockedOut())
      startListener();
  }
  bool wasAuthorised = session && session->authorized;
  sessionManager_.remove(wire.get());
  updateConnectedControllers();
  // What only a present controller may keep going ends with the last one;
  // a probe that never authenticated ends nothing.
  if (wasAuthorised && sessionManager_.authorizedSessions().empty())
    clientAdapters_.forEach([](clients::HostClientAdapter &adapter) { adapter.lastControllerLeft(); });
  listenerReport_.reset();
  publishStatus();
}

void HelperServer::releaseLeasesOf(const std::string &deviceID) {
  auto released = interactionLeases_->releaseAll(deviceID);
  for (Resource resource : released)
    releaseInteraction(resource, deviceID);
  if (released.contains(Resource::dictation)) {
    dictationLeaseClient_.reset();
    dictation_->enqueue(domain::DictationActionCancel{}, core::Uuid::random());
  }
}

void HelperServer::releaseInteraction(Resource resource, const std::string &deviceID) {
  clientAdapters_.forEach(
      [&](clients::HostClientAdapter &adapter) { adapter.releaseInteraction(resource, deviceID); });
}

void HelperServer::updateConnectedControllers() {
  std::set<std::string> ids;
  for (const auto &session : sessionManager_.authorizedSessions())
    if (session->deviceID)
      ids.insert(*session->deviceID);
  connectedControllerIDs_ = std::move(ids);
  std::erase_if(controllerSoftwareVersions_,
                [&](const auto &entry) { return !connectedControllerIDs_.contains(entry.first); });
  sendChangeNotification();
}

PairingAvailability HelperServer::pairingAvailability() const {
  if (pairing_->isAtCapacity())
    return {PairingAvailabilityKind::atCapacity, {}};
  if (pairing_->isLockedOut())
    return {PairingAvailabilityKind::lockedOut, {}};
  if (environment_.clock() < pairing_->expiresAt())
    return {PairingAvailabilityKind::available, pairing_->expiresAt()};
  return {PairingAvailabilityKind::expired, {}};
}

std::vector<PairedController> HelperServer::pairedControllers() const {
  std::vector<PairedController> controllers;
  for (const auto &record : pairing_->pairedControllers()) {
    PairedController controller{record.id, record.name, connectedControllerIDs_.contains(record.id), std::nullopt};
    if (auto found = controllerSoftwareVersions_.find(record.id); found != controllerSoftwareVersions_.end())
      controller.softwareVersion = found->second;
    controllers.push_back(std::move(controller));
  }
  return controllers;
}

void HelperServer::revokeController(const std::string &controllerID) {
  listenerUpgradeTimer_.cancel();
  sessionManager_.disconnect(controllerID);
  // Its sessions are gone without a teardown: undo its leases here.
  releaseLeasesOf(controllerID);
  pairing_->revoke(controllerID);
  syncPairingState();
  updateConnectedControllers();
  compatibilityIssue_.reset();
  startListener();
  publishStatus();
}

// Bookkeeping of requests.

void HelperServer::record(obs::ObservabilityEventName name, obs::ObservabilityDomain domain,
                          obs::ObservabilitySeverity severity, std::optional<TraceContext> trace,
                          obs::ObservabilityStage stage, obs::ObservabilityOutcome outcome,
                          std::optional<obs::ObservabilityTechnique> technique, std::optional<std::string> failureCode,
                          std::optional<std::int64_t> durationMilliseconds) {
  if (!environment_.recordEvent)
    return;
  environment_.recordEvent(HostEvent{name, domain, severity, std::move(trace), stage, outcome, technique,
                                     std::move(failureCode), durationMilliseconds});
}

std::optional<std::int64_t> HelperServer::elapsedMilliseconds(std::optional<core::Date> startedAt) const {
  if (!startedAt)
    return std::nullopt;
  double milliseconds = (environment_.clock() - *startedAt).count() * 1000.0;
  // A start in the future (the clock was set back) counts as no time.
  if (!(milliseconds > 0))
    return 0;
  if (milliseconds >= 9.2e18)
    return INT64_MAX;
  return static_cast<std::int64_t>(std::trunc(milliseconds));
}

void HelperServer::recordCompletion(const PendingReply *reply, obs::ObservabilityDomain domain, bool success,
                                    const std::optional<std::string> &failureCode) {
  std::optional<TraceContext> trace;
  std::optional<std::int64_t> duration;
  if (reply) {
    trace = reply->trace();
    duration = elapsedMilliseconds(reply->startedAt());
  }
  auto severity = success ? obs::ObservabilitySeverity::info : obs::ObservabilitySeverity::error;
  auto outcome = success ? obs::ObservabilityOutcome::succeeded : obs::ObservabilityOutcome::failed;
  record(obs::ObservabilityEventName::techniqueCompleted, domain, severity, trace, obs::ObservabilityStage::client,
         outcome, std::nullopt, failureCode, duration);
  record(obs::ObservabilityEventName::resultSent, domain, severity, trace, obs::ObservabilityStage::result, outcome,
         obs::ObservabilityTechnique::network, failureCode, duration);
}

// Dispatch.

const HelperServer::RouteTable &HelperServer::routes() {
  // Every payload case not listed here is dropped: what the host itself
  // sends (results, states, assets, pong) and kinds this build does not know.
  static const RouteTable table = [] {
    RouteTable routes{};
    routes[payloadCaseIndex<Payload::Hello>] = {&HelperServer::routeHello, Access::open, Answer::once};
    routes[payloadCaseIndex<Payload::PairingRequest>] = {&HelperServer::routePairing, Access::open, Answer::once};
    routes[payloadCaseIndex<Payload::Ping>] = {&HelperServer::routePing, Access::open, Answer::once};
    routes[payloadCaseIndex<Payload::ClientRefresh>] = {&HelperServer::routeClientRefresh, Access::authorised,
                                                        Answer::once};
    routes[payloadCaseIndex<Payload::ClientAction>] = {&HelperServer::routeClientAction, Access::authorised,
                                                       Answer::once, true};
    // Answered only when the client has an asset to give.
    routes[payloadCaseIndex<Payload::ClientAssetRequest>] = {&HelperServer::routeClientAssetRequest,
                                                             Access::authorised, Answer::once};
    routes[payloadCaseIndex<Payload::ClientRealtime>] = {&HelperServer::routeClientRealtime, Access::authorised,
                                                         Answer::never};
    routes[payloadCaseIndex<Payload::DictationAction>] = {&HelperServer::routeDictation, Access::authorisedOrRefused,
                                                          Answer::once, true, &HelperServer::refuseDictation};
    routes[payloadCaseIndex<Payload::ClientCatalogRequest>] = {&HelperServer::routeClientCatalog,
                                                               Access::authorised, Answer::once};
    return routes;
  }();
  return table;
}

bool HelperServer::answerIncompatible(const wire::ControllerWireEnvelope &envelope,
                                      const std::shared_ptr<HostConnection> &wire) {
  const auto *hello = envelope.payload.get<Payload::Hello>();
  std::optional<domain::ControllerProtocolSupport> support;
  if (hello)
    support = hello->body.protocolSupport;
  auto compatibility = wire::evaluateCompatibility(envelope.protocolMajor, envelope.protocolMinor, support);
  if (compatibility == wire::ControllerProtocolCompatibility::compatible)
    return false;
  domain::ControllerCompatibilityIssue issue;
  issue.target = compatibility == wire::ControllerProtocolCompatibility::localUpdateRequired
                     ? domain::ControllerUpdateTarget::host
                     : domain::ControllerUpdateTarget::controller;
  issue.hostName = helperName_;
  if (hello)
    issue.remoteSoftware = hello->body.softwareVersion;
  issue.remoteProtocolMajor = envelope.protocolMajor;
  compatibilityIssue_ = issue;
  publishStatus();
  PendingReply(wire, envelope.traceContext, std::nullopt)
      .answer(Payload::PairingResult{
          {false, helperID_, helperName_, domain::ControllerActionFailure::incompatibleVersion}});
  return true;
}

void HelperServer::handleEnvelope(wire::ControllerWireEnvelope envelope, const std::shared_ptr<HostConnection> &wire) {
  if (answerIncompatible(envelope, wire))
    return;
  auto session = sessionManager_.session(wire.get());
  if (!session)
    return;
  const core::Uuid requestID = envelope.messageID;
  // A request answered before gets the same answer again, also on the
  // same connection: this comes before the duplicate check.
  if (session->authorized && envelope.payload.get<Payload::ClientAction>()) {
    if (auto cached = clientResults_.cachedResult(requestID)) {
      PendingReply(wire, envelope.traceContext, std::nullopt).answer(Payload::ClientActionResult{*cached});
      return;
    }
  }
  if (!session->inboundIDs.insert(requestID))
    return;

  const Route &route = routes()[envelope.payload.value.index()];
  std::optional<TraceContext> trace;
  std::optional<core::Date> startedAt;
  if (route.traced) {
    // Recorded before authorisation is looked at: a dropped action still
    // shows that it arrived.
    const auto *action = envelope.payload.get<Payload::ClientAction>();
    std::string clientID = action ? action->body.clientID.rawValue : std::string("dictation");
    trace = envelope.traceContext ? *envelope.traceContext
                                  : TraceContext(requestID, std::nullopt, std::nullopt, clientID);
    startedAt = environment_.clock();
    auto domain = action ? clientAdapters_.domain(action->body.clientID) : obs::ObservabilityDomain::dictation;
    record(obs::ObservabilityEventName::commandReceived, domain, obs::ObservabilitySeverity::info, trace,
           obs::ObservabilityStage::host, obs::ObservabilityOutcome::started, obs::ObservabilityTechnique::network);
    record(obs::ObservabilityEventName::techniqueStarted, domain, obs::ObservabilitySeverity::info, trace,
           obs::ObservabilityStage::client, obs::ObservabilityOutcome::started, std::nullopt);
  }
  if (!route.handle)
    return;
  Handler handler = route.handle;
  if (route.access != Access::open && !session->authorized) {
    if (route.access == Access::authorised)
      return;
    handler = route.refuse;
  }
  Request request{std::move(envelope), std::move(session), wire,
                  route.answer == Answer::once ? PendingReply(wire, std::move(trace), startedAt) : PendingReply()};
  (this->*handler)(request);
}

void HelperServer::routeHello(Request &request) {
  const auto &hello = request.body<Payload::Hello>();
  HostSession &session = *request.session;
  compatibilityIssue_.reset();
  // The first compatible hello fixes the protocol of everything sent back.
  if (!session.outboundProtocolSet) {
    request.wire->setOutboundProtocol(wire::ControllerProtocolVersion::major, wire::ControllerProtocolVersion::minor);
    session.outboundProtocolSet = true;
  }
  // A hello authorises only the controller whose key the connection used.
  auto identity = request.wire->presharedKeyIdentity();
  bool authorises = identity &&
                    *identity == std::string(link::ControllerCredential::deviceIdentityPrefix) + hello.deviceID &&
                    pairing_->isPaired(hello.deviceID);
  if (authorises) {
    sessionManager_.authorize(session, hello.deviceID, hello.deviceName);
    if (hello.softwareVersion)
      controllerSoftwareVersions_[hello.deviceID] = *hello.softwareVersion;
    else
      controllerSoftwareVersions_.erase(hello.deviceID);
    updateConnectedControllers();
    listenerReport_.reset();
  }
  publishStatus();
  domain::DeviceHello answer;
  answer.deviceID = helperID_;
  answer.deviceName = helperName_;
  for (const auto &name : enumNames(domain::HelperCapability{}))
    answer.capabilities.insert(name.value);
  answer.softwareVersion = softwareVersion_;
  answer.protocolSupport = wire::ControllerProtocolVersion::supported;
  request.reply.answer(Payload::Hello{answer});
  if (session.authorized)
    sendInitialState(*request.wire);
}

void HelperServer::routePairing(Request &request) {
  const auto &pairing = request.body<Payload::PairingRequest>();
  auto refuse = [&](domain::ControllerActionFailure failure) {
    request.reply.answer(Payload::PairingResult{{false, helperID_, helperName_, failure}});
  };
  if (pairingStoring_) {
    if (waitingPairings_.size() >= maximumWaitingPairings)
      return refuse(domain::ControllerActionFailure::pairingUnavailable);
    waitingPairings_.push_back(std::move(request));
    return;
  }
  bool codeOK = pairing_->isCodeAcceptable() && pairing_->matchesCode(pairing.code);
  if (!codeOK || !PairingController::isWellFormed(pairing)) {
    pairing_->recordFailure();
    syncPairingState();
    return refuse(domain::ControllerActionFailure::unauthorized);
  }
  if (!environment_.keyStoreExecutor)
    return finishPairing(request, pairing_->complete(pairing));
  // The controller is told it is paired only once its key is stored; the
  // main executor goes on meanwhile.
  pairingStoring_ = true;
  auto held = std::make_shared<Request>(std::move(request));
  pairing_->completeStoringOn(*environment_.keyStoreExecutor, held->body<Payload::PairingRequest>(),
                              [weak = weak_from_this(), held](core::Expected<void, PairingControllerError> completed) {
                                if (auto self = weak.lock())
                                  self->finishPairing(*held, completed);
                              });
}

void HelperServer::finishPairing(Request &request, const core::Expected<void, PairingControllerError> &completed) {
  const bool stored = pairingStoring_;
  pairingStoring_ = false;
  const auto &pairing = request.body<Payload::PairingRequest>();
  if (!completed) {
    request.reply.answer(Payload::PairingResult{
        {false, helperID_, helperName_,
         completed.error().kind == PairingControllerFailure::controllerLimitReached
             ? domain::ControllerActionFailure::pairingUnavailable
             : domain::ControllerActionFailure::internalFailure}});
  } else {
    syncPairingState();
    sessionManager_.authorize(*request.session, pairing.deviceID, pairing.deviceName);
    updateConnectedControllers();
    listenerReport_.reset();
    publishStatus();
    request.reply.answer(Payload::PairingResult{{true, helperID_, helperName_, std::nullopt}});
    sendInitialState(*request.wire);
    record(obs::ObservabilityEventName::pairingCompleted, obs::ObservabilityDomain::connection,
           obs::ObservabilitySeverity::info, std::nullopt, obs::ObservabilityStage::host,
           obs::ObservabilityOutcome::succeeded, obs::ObservabilityTechnique::network);
    startListenerUpgrade(pairing.deviceID);
  }
  // The requests that came while this one's key was stored, in order.
  if (!stored)
    return;
  while (!pairingStoring_ && !waitingPairings_.empty()) {
    Request next = std::move(waitingPairings_.front());
    waitingPairings_.pop_front();
    routePairing(next);
  }
}

void HelperServer::routePing(Request &request) { request.reply.answer(Payload::Pong{request.body<Payload::Ping>()}); }

void HelperServer::routeClientRefresh(Request &request) {
  const auto &clientID = request.body<Payload::ClientRefresh>();
  auto adapter = clientAdapters_.adapter(clientID);
  if (!adapter) {
    domain::ClientActionResult result;
    result.requestID = request.requestID();
    result.clientID = clientID;
    result.detail = "No Host adapter is registered for " + clientID.rawValue;
    result.failure = domain::ClientActionFailure::unknownClient;
    request.reply.answer(Payload::ClientActionResult{std::move(result)});
    return;
  }
  adapter->refresh();
  request.reply.answer(Payload::ClientState{adapter->state()});
}

void HelperServer::routeClientAssetRequest(Request &request) {
  const auto &assetRequest = request.body<Payload::ClientAssetRequest>();
  auto adapter = clientAdapters_.adapter(assetRequest.clientID);
  if (!adapter)
    return;
  auto reply = std::make_shared<PendingReply>(std::move(request.reply));
  obs::ObservabilityLog log{clientAdapters_.domain(assetRequest.clientID), "host.asset"};
  adapter->asset(assetRequest, [reply, log](clients::AdapterResult<std::optional<domain::ClientAsset>> asset) {
    if (!asset) {
      log.error();
      return;
    }
    if (*asset)
      reply->answer(Payload::ClientAsset{std::move(**asset)});
  });
}

void HelperServer::routeClientRealtime(Request &request) {
  const auto &input = request.body<Payload::ClientRealtime>();
  // Checked as actions are, before the gate remembers anything: only a
  // valid input for a behaviour its client advertises, for a part of one
  // ("mac.joystick.pointer" of "mac.joystick"), or for the shared joystick
  // routing's two behaviours takes a place in the session's memory. A
  // client advertises its joystick under a behaviour of its own, while the
  // moves come under the shared routing's names; a client that routes no
  // joystick ignores them.
  auto adapter = clientAdapters_.adapter(input.clientID);
  if (!adapter || !input.isValid())
    return;
  const std::string &behavior = input.behaviorID;
  const auto part = behavior.rfind('.');
  const bool sharedJoystick =
      behavior == clients::agentJoystickRoute.pointer || behavior == clients::agentJoystickRoute.scroll;
  if (!sharedJoystick && !adapter->supports(behavior) &&
      (part == std::string::npos || !adapter->supports(std::string_view(behavior).substr(0, part))))
    return;
  if (!request.session->realtimeInputGate.accept(input, request.envelope.sequence, request.envelope.sentAt,
                                                 environment_.clock()))
    return;
  if (input.expectedMappingRevision && *input.expectedMappingRevision != adapter->mappingRevision())
    return;
  adapter->handleRealtime(input);
}

void HelperServer::routeClientCatalog(Request &request) { request.reply.answer(catalogueAndStates()); }

std::vector<Payload> HelperServer::catalogueAndStates() const {
  std::vector<Payload> payloads;
  payloads.emplace_back(Payload::ClientCatalog{clientAdapters_.catalog()});
  for (auto &snapshot : clientAdapters_.stateSnapshots())
    payloads.emplace_back(Payload::ClientState{std::move(snapshot)});
  return payloads;
}

void HelperServer::startListenerUpgrade(const std::string &controllerID) {
  listenerUpgradeTimer_.arm(listenerUpgradeDelay, [this, controllerID] {
    if (pairing_->isPaired(controllerID))
      startListener();
  });
}

void HelperServer::failClientAction(const domain::ClientAction &action, const core::Uuid &requestID,
                                    std::string detail, domain::ClientActionFailure failure, PendingReply &reply) {
  domain::ClientActionResult result;
  result.requestID = requestID;
  result.clientID = action.clientID;
  result.detail = std::move(detail);
  result.failure = failure;
  clientResults_.store(result, requestID);
  recordCompletion(&reply, clientAdapters_.domain(action.clientID), false, caseName(failure));
  reply.answer(Payload::ClientActionResult{std::move(result)});
}

void HelperServer::routeClientAction(Request &request) {
  const auto &action = request.body<Payload::ClientAction>();
  const core::Uuid &requestID = request.requestID();
  // The same request on another connection while the first still runs.
  if (!clientResults_.beginProcessing(requestID))
    return;
  auto adapter = clientAdapters_.adapter(action.clientID);
  if (!adapter)
    return failClientAction(action, requestID, "No Host adapter is registered for " + action.clientID.rawValue,
                            domain::ClientActionFailure::unknownClient, request.reply);
  static constexpr const char *invalidDetail = "The requested client behavior is invalid or is not advertised";
  if (!action.isValid())
    return failClientAction(action, requestID, invalidDetail, domain::ClientActionFailure::invalidRequest,
                            request.reply);
  if (!adapter->supports(action.behaviorID))
    return failClientAction(action, requestID, invalidDetail, domain::ClientActionFailure::unsupportedAction,
                            request.reply);
  if (action.expectedMappingRevision && *action.expectedMappingRevision != adapter->mappingRevision())
    return failClientAction(action, requestID, "The client mapping changed; refresh and try again",
                            domain::ClientActionFailure::verificationFailed, request.reply);
  pendingClientActions_.insert_or_assign(requestID, PendingClientAction{action, std::move(request.reply)});
  adapter->perform(action, requestID);
}

void HelperServer::refuseDictation(Request &request) {
  domain::DictationActionResult result{request.requestID(), false, "Controller is not authorised",
                                       domain::DictationActionFailure::internalFailure};
  recordCompletion(&request.reply, obs::ObservabilityDomain::dictation, false, "internalFailure");
  request.reply.answer(Payload::DictationActionResult{std::move(result)});
}

void HelperServer::routeDictation(Request &request) {
  const auto &action = request.body<Payload::DictationAction>();
  const core::Uuid &requestID = request.requestID();
  HostSession &session = *request.session;
  if (auto cached = dictationResults_.cachedResult(requestID)) {
    request.reply.answer(Payload::DictationActionResult{*cached});
    return;
  }
  if (!dictationResults_.beginProcessing(requestID))
    return;
  std::string deviceID = session.deviceID.value_or("");
  std::string ownerName = session.deviceName.value_or("Another controller");
  switch (domain::dictationLeaseUse(action)) {
  case domain::DictationLeaseUse::takes: {
    if (auto holder = interactionLeases_->acquire(Resource::dictation, deviceID, ownerName))
      return rejectDictationBusy(requestID, holder->name, request.reply);
    if (const auto *start = std::get_if<domain::DictationActionStart>(&action))
      dictationLeaseClient_ = start->forClient;
    else if (const auto *fromController = std::get_if<domain::DictationActionStartFromController>(&action))
      dictationLeaseClient_ = fromController->forClient;
    break;
  }
  case domain::DictationLeaseUse::freeOrSenders: {
    auto holder = interactionLeases_->owner(Resource::dictation);
    if (holder && holder->id != deviceID)
      return rejectDictationBusy(requestID, holder->name, request.reply);
    break;
  }
  case domain::DictationLeaseUse::none:
    break;
  }
  pendingDictation_.insert_or_assign(requestID, PendingDictation{action, std::move(request.reply)});
  dictation_->enqueue(action, requestID);
}

void HelperServer::rejectDictationBusy(const core::Uuid &requestID, const std::string &ownerName,
                                       PendingReply &reply) {
  domain::DictationActionResult result{requestID, false, ownerName + " is using dictation",
                                       domain::DictationActionFailure::controllerBusy};
  dictationResults_.store(result, requestID);
  recordCompletion(&reply, obs::ObservabilityDomain::dictation, false, "controllerBusy");
  reply.answer(Payload::DictationActionResult{std::move(result)});
}

// Results and pushes.

void HelperServer::deliverClientActionResult(const domain::ClientActionResult &result) {
  const core::Uuid &requestID = result.requestID;
  std::optional<PendingClientAction> pending;
  if (auto found = pendingClientActions_.find(requestID); found != pendingClientActions_.end()) {
    pending.emplace(std::move(found->second));
    pendingClientActions_.erase(found);
  }
  if (result.success && pending && pending->action.clientID == result.clientID &&
      pending->action.behaviorID == "composer.submit")
    dictation_->consumeComposerSubmission(result.clientID, pending->action.targetID);
  clientResults_.store(result, requestID);
  std::optional<std::string> failureCode;
  if (result.failure)
    failureCode = caseName(*result.failure);
  recordCompletion(pending ? &pending->reply : nullptr, clientAdapters_.domain(result.clientID), result.success,
                   failureCode);
  if (pending)
    pending->reply.answer(Payload::ClientActionResult{result});
}

void HelperServer::recordUnclaimedResult(const domain::ClientID &clientID, const core::Uuid &requestID, bool success,
                                         const std::optional<std::string> &failureCode) {
  // Nothing is sent: a request still waiting here is answered by its own
  // result, so only its trace and time are lent.
  const PendingReply *reply = nullptr;
  if (auto found = pendingClientActions_.find(requestID); found != pendingClientActions_.end())
    reply = &found->second.reply;
  recordCompletion(reply, clientAdapters_.domain(clientID), success, failureCode);
}

void HelperServer::broadcastDictationState(const domain::TranscriptionStateSnapshot &state) {
  dictationState_ = state;
  stateBroadcaster_.broadcast(Payload::DictationState{state});
  sendChangeNotification();
}

void HelperServer::deliverDictationResult(const domain::DictationActionResult &result) {
  const core::Uuid &requestID = result.requestID;
  std::optional<PendingDictation> pending;
  if (auto found = pendingDictation_.find(requestID); found != pendingDictation_.end()) {
    pending.emplace(std::move(found->second));
    pendingDictation_.erase(found);
  }
  if (pending)
    releaseDictationLeaseAfter(result, *pending);
  std::optional<std::string> failureCode;
  if (result.failure)
    failureCode = caseName(*result.failure);
  recordCompletion(pending ? &pending->reply : nullptr, obs::ObservabilityDomain::dictation, result.success,
                   failureCode);
  dictationResults_.store(result, requestID);
  if (pending)
    pending->reply.answer(Payload::DictationActionResult{result});
}

void HelperServer::releaseDictationLeaseAfter(const domain::DictationActionResult &result,
                                              const PendingDictation &pending) {
  auto wire = pending.reply.connection();
  if (!wire)
    return;
  auto session = sessionManager_.session(wire.get());
  if (!session || !session->deviceID)
    return;
  const auto &action = pending.action;
  using F = domain::DictationActionFailure;
  bool ends = false;
  if (result.success) {
    // A client that takes the text as soon as it is transcribed has had it
    // once the recording is finished.
    bool deliveredAtOnce = false;
    if (dictationLeaseClient_)
      if (const auto *client = clientAdapters_.registration(*dictationLeaseClient_); client && client->dictationTarget)
        deliveredAtOnce = client->dictationTarget->receivesTranscriptAtOnce();
    ends = std::holds_alternative<domain::DictationActionCancel>(action) ||
           std::holds_alternative<domain::DictationActionSendPending>(action) ||
           ((std::holds_alternative<domain::DictationActionFinishFromController>(action) ||
             std::holds_alternative<domain::DictationActionStop>(action)) &&
            deliveredAtOnce);
  } else {
    ends = std::holds_alternative<domain::DictationActionStart>(action) ||
           std::holds_alternative<domain::DictationActionStartFromController>(action) ||
           result.failure == F::noPendingTranscript || result.failure == F::targetChanged;
  }
  if (!ends)
    return;
  interactionLeases_->release(Resource::dictation, *session->deviceID);
  dictationLeaseClient_.reset();
}

void HelperServer::sendInitialState(HostConnection &wire) {
  for (auto &payload : catalogueAndStates())
    wire.send(std::move(payload), core::Uuid::random(), std::nullopt);
  // A client whose state may have gone stale reports it afresh, to every
  // authorised controller.
  clientAdapters_.forEach([](clients::HostClientAdapter &adapter) { adapter.controllerAuthorised(); });
  wire.send(Payload::DictationState{dictation_->transcriptionState()}, core::Uuid::random(), std::nullopt);
}

void HelperServer::adapterStateChanged(const domain::ClientStateSnapshot &snapshot) {
  latestClientStates_.insert_or_assign(snapshot.clientID.rawValue, snapshot);
  stateBroadcaster_.broadcast(Payload::ClientState{snapshot});
  sendChangeNotification();
}

void HelperServer::broadcastClientCatalog() {
  for (const auto &payload : catalogueAndStates())
    stateBroadcaster_.broadcast(payload);
}

} // namespace vesk::host
