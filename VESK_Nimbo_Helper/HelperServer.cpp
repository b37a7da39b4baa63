#include "VESK_Nimbo_Helper/HelperServer.h"

#include <cmath>

#include "link/ControllerCredential.h"
#include "wire/ControllerProtocolVersion.h"

namespace vesk::host {

namespace obs = observability;
using Payload = wire::ControllerWirePayload;
using Resource = domain::ControllerInteractionResource;

namespace {

obs::ObservabilityDomain domainForClient(const std::string &clientID) {
  if (clientID == "codex")
    return obs::ObservabilityDomain::codex;
  if (clientID == "claude")
    return obs::ObservabilityDomain::claude;
  if (clientID == "cursor")
    return obs::ObservabilityDomain::cursor;
  if (clientID == "mac")
    return obs::ObservabilityDomain::mac;
  return obs::ObservabilityDomain::host;
}

template <class E>
std::string caseName(E value) {
  return std::string(core::enumName(value));
}

domain::ClientStateSnapshot initialCursorSnapshot() {
  domain::ClientStateSnapshot snapshot;
  snapshot.clientID = "cursor";
  snapshot.servicePhase = domain::ClientServicePhase::starting;
  snapshot.detail = "Inspecting Cursor";
  return snapshot;
}

} // namespace

void UnavailableDictationService::enqueue(const domain::DictationAction &, const core::Uuid &requestID) {
  std::weak_ptr<UnavailableDictationService> weak = weak_from_this();
  executor_.post([weak, requestID] {
    auto self = weak.lock();
    if (self && self->onResult)
      self->onResult({requestID, false, "Dictation is not available on this host", domain::DictationActionFailure::unavailable});
  });
}

HelperServer::HelperServer(HelperServerEnvironment environment)
    : environment_(std::move(environment)), executor_(environment_.mainExecutor),
      cursorSnapshot_(initialCursorSnapshot()) {
  helperName_ = environment_.hostName.empty() ? "Mac" : environment_.hostName;
  softwareVersion_ = environment_.softwareVersion;
  dictation_ = environment_.dictation ? environment_.dictation
                                      : std::make_shared<UnavailableDictationService>(executor_);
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
}

std::shared_ptr<HelperServer> HelperServer::make(HelperServerEnvironment environment) {
  auto server = std::make_shared<HelperServer>(std::move(environment));
  std::weak_ptr<HelperServer> weak = server;
  server->interactionLeases_->onJoystickExpiry = [weak] {
    if (auto self = weak.lock(); self && self->environment_.stopJoystick)
      self->environment_.stopJoystick();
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
  listenerUpgradeTask_.cancel();
  if (listener_)
    listener_->cancel();
}

bool HelperServer::registerAdapter(std::shared_ptr<HostClientAdapter> adapter) {
  std::weak_ptr<HelperServer> weak = weak_from_this();
  adapter->setOnState([weak](const domain::ClientStateSnapshot &snapshot) {
    if (auto self = weak.lock())
      self->adapterStateChanged(snapshot);
  });
  adapter->setOnActionResult([weak](const domain::ClientActionResult &result) {
    if (auto self = weak.lock())
      self->deliverClientActionResult(result);
  });
  return clientAdapters_.registerAdapter(std::move(adapter));
}

void HelperServer::start() {
  if (isStarted_)
    return;
  isStarted_ = true;
  setStatus(HostLinkStatus::starting());
  clientAdapters_.startAll();
  pairing_->openPairing();
  syncPairingState();
  startListener();
  if (environment_.refreshMacState)
    environment_.refreshMacState(true);
}

void HelperServer::stop() {
  if (!isStarted_)
    return;
  isStarted_ = false;
  clientAdapters_.stopAll();
  pairing_->cancelExpiryTask();
  listenerUpgradeTask_.cancel();
  listenerUpgradeTask_ = {};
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

void HelperServer::setStatus(HostLinkStatus status) {
  bool changed = status != status_;
  status_ = std::move(status);
  if (changed && observers.statusChanged)
    observers.statusChanged(status_);
}

void HelperServer::syncPairingState() {
  bool codeChanged = announcedPairingCode_ != pairing_->code() || announcedPairingExpiry_ != pairing_->expiresAt();
  announcedPairingCode_ = pairing_->code();
  announcedPairingExpiry_ = pairing_->expiresAt();
  if (codeChanged && observers.pairingCodeChanged)
    observers.pairingCodeChanged(announcedPairingCode_, announcedPairingExpiry_);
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

// Listener and connections.

void HelperServer::startListener() {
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
    setStatus(HostLinkStatus::failed(made.error()));
    return;
  }
  listener_ = std::move(*made);
}

void HelperServer::listenerStateChanged(const platform::ListenerState &state) {
  using Kind = platform::ListenerState::Kind;
  switch (state.kind) {
  case Kind::waiting:
    setStatus(HostLinkStatus::waiting(state.error));
    return;
  case Kind::failed:
    setStatus(HostLinkStatus::failed(state.error));
    return;
  case Kind::ready:
    if (listener_ && observers.listenerReady)
      observers.listenerReady(listener_->port());
    if (compatibilityIssue_)
      return;
    setStatus(sessionManager_.authorizedSessions().empty() ? HostLinkStatus::available() : HostLinkStatus::connected());
    return;
  case Kind::cancelled:
    return;
  case Kind::setup:
    setStatus(HostLinkStatus::starting());
    return;
  }
}

void HelperServer::acceptConnection(const std::shared_ptr<HostConnection> &wire) {
  sessionManager_.registerSession(wire);
  std::weak_ptr<HelperServer> weak = weak_from_this();
  std::weak_ptr<HostConnection> weakWire = wire;
  core::Executor &executor = executor_;
  wire->setOnStateChange([weak, weakWire, &executor](const link::ControllerWireState &state) {
    executor.post([weak, weakWire, state] {
      auto self = weak.lock();
      auto connection = weakWire.lock();
      if (self && connection)
        self->handleConnectionState(state, connection);
    });
  });
  wire->setOnEnvelope([weak, weakWire, &executor](const wire::ControllerWireEnvelope &envelope) {
    executor.post([weak, weakWire, envelope] {
      auto self = weak.lock();
      auto connection = weakWire.lock();
      if (self && connection)
        self->handleEnvelope(envelope, connection);
    });
  });
  // Connection diagnostics name message ids and sizes only; they are not kept.
  wire->setOnDiagnostic([](const std::string &) {});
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
    if (!compatibilityIssue_ && sessionManager_.authorizedSessions().empty())
      setStatus(HostLinkStatus::authenticating());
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
  sessionManager_.remove(wire.get());
  updateConnectedControllers();
  recomputeStatusAfterTeardown();
}

void HelperServer::recomputeStatusAfterTeardown() {
  if (compatibilityIssue_)
    return;
  if (!sessionManager_.authorizedSessions().empty()) {
    setStatus(HostLinkStatus::connected());
    return;
  }
  for (const auto &session : sessionManager_.allSessions()) {
    if (session->connectionReady) {
      setStatus(HostLinkStatus::authenticating());
      return;
    }
  }
  setStatus(HostLinkStatus::available());
}

void HelperServer::releaseLeasesOf(const std::string &deviceID) {
  auto released = interactionLeases_->releaseAll(deviceID);
  if (released.contains(Resource::joystick) && environment_.stopJoystick)
    environment_.stopJoystick();
  if (released.contains(Resource::dictation)) {
    dictationLeaseClient_.reset();
    dictation_->enqueue(domain::DictationActionCancel{}, core::Uuid::random());
  }
}

void HelperServer::updateConnectedControllers() {
  std::set<std::string> ids;
  for (const auto &session : sessionManager_.authorizedSessions())
    if (session->deviceID)
      ids.insert(*session->deviceID);
  connectedControllerIDs_ = std::move(ids);
  std::erase_if(controllerSoftwareVersions_,
                [&](const auto &entry) { return !connectedControllerIDs_.contains(entry.first); });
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
  listenerUpgradeTask_.cancel();
  listenerUpgradeTask_ = {};
  sessionManager_.disconnect(controllerID);
  // Its sessions are gone without a teardown: undo its leases here.
  releaseLeasesOf(controllerID);
  pairing_->revoke(controllerID);
  syncPairingState();
  updateConnectedControllers();
  compatibilityIssue_.reset();
  startListener();
}

// Dispatch.

void HelperServer::reply(HostConnection &wire, Payload payload, std::optional<obs::ObservabilityTraceContext> trace) {
  wire.send(std::move(payload), core::Uuid::random(), std::move(trace));
}

void HelperServer::record(obs::ObservabilityEventName name, obs::ObservabilityDomain domain,
                          obs::ObservabilitySeverity severity, std::optional<obs::ObservabilityTraceContext> trace,
                          obs::ObservabilityStage stage, obs::ObservabilityOutcome outcome,
                          std::optional<obs::ObservabilityTechnique> technique, std::optional<std::string> failureCode,
                          std::optional<std::int64_t> durationMilliseconds) {
  if (!environment_.recordEvent)
    return;
  environment_.recordEvent(HostEvent{name, domain, severity, std::move(trace), stage, outcome, technique,
                                     std::move(failureCode), durationMilliseconds});
}

std::optional<std::int64_t> HelperServer::requestElapsedMilliseconds(const core::Uuid &requestID) {
  auto found = requestStartedAt_.find(requestID);
  if (found == requestStartedAt_.end())
    return std::nullopt;
  double milliseconds = (environment_.clock() - found->second).count() * 1000.0;
  requestStartedAt_.erase(found);
  // A start in the future (the clock was set back) counts as no time.
  if (!(milliseconds > 0))
    return 0;
  if (milliseconds >= 9.2e18)
    return INT64_MAX;
  return static_cast<std::int64_t>(std::trunc(milliseconds));
}

std::optional<obs::ObservabilityTraceContext> HelperServer::recordCompletion(const core::Uuid &requestID,
                                                                              obs::ObservabilityDomain domain,
                                                                              bool success,
                                                                              const std::optional<std::string> &failureCode) {
  std::optional<obs::ObservabilityTraceContext> trace;
  if (auto found = requestTraces_.find(requestID); found != requestTraces_.end())
    trace = found->second;
  auto duration = requestElapsedMilliseconds(requestID);
  auto severity = success ? obs::ObservabilitySeverity::info : obs::ObservabilitySeverity::error;
  auto outcome = success ? obs::ObservabilityOutcome::succeeded : obs::ObservabilityOutcome::failed;
  record(obs::ObservabilityEventName::techniqueCompleted, domain, severity, trace, obs::ObservabilityStage::client,
         outcome, std::nullopt, failureCode, duration);
  requestTraces_.erase(requestID);
  record(obs::ObservabilityEventName::resultSent, domain, severity, trace, obs::ObservabilityStage::result, outcome,
         obs::ObservabilityTechnique::network, failureCode, duration);
  return trace;
}

void HelperServer::handleEnvelope(const wire::ControllerWireEnvelope &envelope,
                                  const std::shared_ptr<HostConnection> &wire) {
  const Payload &payload = envelope.payload;
  const auto *hello = payload.get<Payload::Hello>();
  std::optional<domain::ControllerProtocolSupport> support;
  if (hello)
    support = hello->body.protocolSupport;
  auto compatibility = wire::evaluateCompatibility(envelope.protocolMajor, envelope.protocolMinor, support);
  if (compatibility != wire::ControllerProtocolCompatibility::compatible) {
    domain::ControllerCompatibilityIssue issue;
    issue.target = compatibility == wire::ControllerProtocolCompatibility::localUpdateRequired
                       ? domain::ControllerUpdateTarget::host
                       : domain::ControllerUpdateTarget::controller;
    issue.hostName = helperName_;
    if (hello)
      issue.remoteSoftware = hello->body.softwareVersion;
    issue.remoteProtocolMajor = envelope.protocolMajor;
    compatibilityIssue_ = issue;
    setStatus(HostLinkStatus::updateRequired());
    reply(*wire, Payload::PairingResult{{false, helperID_, helperName_, domain::ControllerActionFailure::incompatibleVersion}},
          envelope.traceContext);
    return;
  }
  wire->setOutboundProtocol(wire::ControllerProtocolVersion::major, wire::ControllerProtocolVersion::minor);

  auto session = sessionManager_.session(wire.get());
  if (!session)
    return;
  const core::Uuid &requestID = envelope.messageID;
  const auto *action = payload.get<Payload::ClientAction>();
  if (session->authorized && action) {
    if (auto cached = clientResults_.cachedResult(requestID)) {
      reply(*wire, Payload::ClientActionResult{*cached}, envelope.traceContext);
      return;
    }
  }
  if (!session->inboundIDs.insert(requestID))
    return;

  const auto *dictation = payload.get<Payload::DictationAction>();
  if (action || dictation) {
    std::string clientID = action ? action->body.clientID.rawValue : std::string("dictation");
    auto trace = envelope.traceContext ? *envelope.traceContext : obs::ObservabilityTraceContext(requestID, std::nullopt, std::nullopt, clientID);
    requestTraces_[requestID] = trace;
    requestStartedAt_[requestID] = environment_.clock();
    auto domain = action ? domainForClient(clientID) : obs::ObservabilityDomain::dictation;
    record(obs::ObservabilityEventName::commandReceived, domain, obs::ObservabilitySeverity::info, trace,
           obs::ObservabilityStage::host, obs::ObservabilityOutcome::started, obs::ObservabilityTechnique::network);
    record(obs::ObservabilityEventName::techniqueStarted, domain, obs::ObservabilitySeverity::info, trace,
           obs::ObservabilityStage::client, obs::ObservabilityOutcome::started, std::nullopt);
  }

  if (hello)
    return routeHello(hello->body, *session, *wire);
  if (const auto *request = payload.get<Payload::PairingRequest>())
    return routePairing(request->body, *session, *wire);
  if (const auto *ping = payload.get<Payload::Ping>())
    return reply(*wire, Payload::Pong{ping->body});
  if (dictation)
    return routeDictation(dictation->body, requestID, *session, wire);
  if (!session->authorized)
    return;
  if (action)
    return routeClientAction(action->body, requestID, *session, wire);
  if (const auto *refresh = payload.get<Payload::ClientRefresh>()) {
    auto adapter = clientAdapters_.adapter(refresh->body);
    if (!adapter) {
      domain::ClientActionResult result;
      result.requestID = requestID;
      result.clientID = refresh->body;
      result.detail = "No Host adapter is registered for " + refresh->body.rawValue;
      result.failure = domain::ClientActionFailure::unknownClient;
      return reply(*wire, Payload::ClientActionResult{result});
    }
    adapter->refresh();
    return reply(*wire, Payload::ClientState{adapter->state()});
  }
  if (const auto *assetRequest = payload.get<Payload::ClientAssetRequest>()) {
    auto adapter = clientAdapters_.adapter(assetRequest->body.clientID);
    if (!adapter)
      return;
    std::weak_ptr<HostConnection> weakWire = wire;
    adapter->asset(assetRequest->body, [weakWire](AdapterResult<std::optional<domain::ClientAsset>> asset) {
      auto connection = weakWire.lock();
      if (connection && asset && *asset)
        connection->send(Payload::ClientAsset{std::move(**asset)}, core::Uuid::random(), std::nullopt);
    });
    return;
  }
  if (const auto *realtime = payload.get<Payload::ClientRealtime>()) {
    if (!session->realtimeInputGate.accept(realtime->body, envelope.sequence, envelope.sentAt, environment_.clock()))
      return;
    auto adapter = clientAdapters_.adapter(realtime->body.clientID);
    if (!adapter)
      return;
    if (realtime->body.expectedMappingRevision &&
        *realtime->body.expectedMappingRevision != adapter->state().mappingRevision)
      return;
    return adapter->handleRealtime(realtime->body);
  }
  if (payload.get<Payload::ClientCatalogRequest>()) {
    reply(*wire, Payload::ClientCatalog{clientAdapters_.catalog()});
    for (auto &snapshot : clientAdapters_.stateSnapshots())
      reply(*wire, Payload::ClientState{std::move(snapshot)});
  }
}

void HelperServer::routeHello(const domain::DeviceHello &hello, HostSession &session, HostConnection &wire) {
  compatibilityIssue_.reset();
  // A hello authorises only the controller whose key the connection used.
  auto identity = wire.presharedKeyIdentity();
  bool authorises = identity && *identity == std::string(link::ControllerCredential::deviceIdentityPrefix) + hello.deviceID &&
                    pairing_->isPaired(hello.deviceID);
  if (authorises) {
    sessionManager_.authorize(session, hello.deviceID, hello.deviceName);
    if (hello.softwareVersion)
      controllerSoftwareVersions_[hello.deviceID] = *hello.softwareVersion;
    else
      controllerSoftwareVersions_.erase(hello.deviceID);
    updateConnectedControllers();
    setStatus(HostLinkStatus::connected());
  }
  domain::DeviceHello answer;
  answer.deviceID = helperID_;
  answer.deviceName = helperName_;
  for (const auto &name : enumNames(domain::HelperCapability{}))
    answer.capabilities.insert(name.value);
  answer.softwareVersion = softwareVersion_;
  answer.protocolSupport = wire::ControllerProtocolVersion::supported;
  reply(wire, Payload::Hello{answer});
  if (session.authorized)
    sendInitialState(wire);
}

void HelperServer::routePairing(const domain::PairingRequest &request, HostSession &session, HostConnection &wire) {
  auto refuse = [&](domain::ControllerActionFailure failure) {
    reply(wire, Payload::PairingResult{{false, helperID_, helperName_, failure}});
  };
  bool codeOK = pairing_->isCodeAcceptable() && pairing_->matchesCode(request.code);
  if (!codeOK || !PairingController::isWellFormed(request)) {
    pairing_->recordFailure();
    syncPairingState();
    return refuse(domain::ControllerActionFailure::unauthorized);
  }
  auto completed = pairing_->complete(request);
  if (!completed) {
    return refuse(completed.error().kind == PairingControllerFailure::controllerLimitReached
                      ? domain::ControllerActionFailure::pairingUnavailable
                      : domain::ControllerActionFailure::internalFailure);
  }
  syncPairingState();
  sessionManager_.authorize(session, request.deviceID, request.deviceName);
  updateConnectedControllers();
  setStatus(HostLinkStatus::connected());
  reply(wire, Payload::PairingResult{{true, helperID_, helperName_, std::nullopt}});
  sendInitialState(wire);
  record(obs::ObservabilityEventName::pairingCompleted, obs::ObservabilityDomain::connection,
         obs::ObservabilitySeverity::info, std::nullopt, obs::ObservabilityStage::host,
         obs::ObservabilityOutcome::succeeded, obs::ObservabilityTechnique::network);
  startListenerUpgrade(request.deviceID);
}

void HelperServer::startListenerUpgrade(const std::string &controllerID) {
  listenerUpgradeTask_.cancel();
  std::weak_ptr<HelperServer> weak = weak_from_this();
  auto handle = std::make_shared<core::TimerHandle>();
  *handle = executor_.postAfter(listenerUpgradeDelay, [weak, handle, controllerID] {
    auto self = weak.lock();
    if (!self || handle->isCancelled() || !self->pairing_->isPaired(controllerID))
      return;
    self->listenerUpgradeTask_ = {};
    self->startListener();
  });
  listenerUpgradeTask_ = *handle;
}

void HelperServer::failClientAction(const domain::ClientAction &action, const core::Uuid &requestID,
                                    std::string detail, domain::ClientActionFailure failure, HostConnection &wire) {
  domain::ClientActionResult result;
  result.requestID = requestID;
  result.clientID = action.clientID;
  result.detail = std::move(detail);
  result.failure = failure;
  clientResults_.store(result, requestID);
  auto trace = recordCompletion(requestID, domainForClient(action.clientID.rawValue), false, caseName(failure));
  reply(wire, Payload::ClientActionResult{result}, trace);
}

void HelperServer::routeClientAction(const domain::ClientAction &action, const core::Uuid &requestID, HostSession &,
                                     const std::shared_ptr<HostConnection> &wire) {
  if (!clientResults_.beginProcessing(requestID))
    return;
  auto adapter = clientAdapters_.adapter(action.clientID);
  if (!adapter)
    return failClientAction(action, requestID, "No Host adapter is registered for " + action.clientID.rawValue,
                            domain::ClientActionFailure::unknownClient, *wire);
  static constexpr const char *invalidDetail = "The requested client behavior is invalid or is not advertised";
  if (!action.isValid())
    return failClientAction(action, requestID, invalidDetail, domain::ClientActionFailure::invalidRequest, *wire);
  auto manifest = adapter->manifest();
  bool advertised = std::any_of(manifest.behaviors.begin(), manifest.behaviors.end(),
                                [&](const auto &behavior) { return behavior.id == action.behaviorID; });
  if (!advertised)
    return failClientAction(action, requestID, invalidDetail, domain::ClientActionFailure::unsupportedAction, *wire);
  if (action.expectedMappingRevision && *action.expectedMappingRevision != adapter->state().mappingRevision)
    return failClientAction(action, requestID, "The client mapping changed; refresh and try again",
                            domain::ClientActionFailure::verificationFailed, *wire);
  clientReplyWires_[requestID] = wire;
  pendingClientActions_[requestID] = action;
  adapter->perform(action, requestID);
}

void HelperServer::routeDictation(const domain::DictationAction &action, const core::Uuid &requestID,
                                  HostSession &session, const std::shared_ptr<HostConnection> &wire) {
  if (!session.authorized) {
    domain::DictationActionResult result{requestID, false, "Controller is not authorised",
                                         domain::DictationActionFailure::internalFailure};
    auto trace = recordCompletion(requestID, obs::ObservabilityDomain::dictation, false, "internalFailure");
    return reply(*wire, Payload::DictationActionResult{result}, trace);
  }
  if (auto cached = dictationResults_.cachedResult(requestID)) {
    std::optional<obs::ObservabilityTraceContext> trace;
    if (auto found = requestTraces_.find(requestID); found != requestTraces_.end())
      trace = found->second;
    return reply(*wire, Payload::DictationActionResult{*cached}, trace);
  }
  if (!dictationResults_.beginProcessing(requestID))
    return;
  std::string deviceID = session.deviceID.value_or("");
  std::string ownerName = session.deviceName.value_or("Another controller");
  switch (domain::dictationLeaseUse(action)) {
  case domain::DictationLeaseUse::takes: {
    if (auto holder = interactionLeases_->acquire(Resource::dictation, deviceID, ownerName))
      return rejectDictationBusy(requestID, holder->name, *wire);
    if (const auto *start = std::get_if<domain::DictationActionStart>(&action))
      dictationLeaseClient_ = start->forClient;
    else if (const auto *fromController = std::get_if<domain::DictationActionStartFromController>(&action))
      dictationLeaseClient_ = fromController->forClient;
    break;
  }
  case domain::DictationLeaseUse::freeOrSenders: {
    auto holder = interactionLeases_->owner(Resource::dictation);
    if (holder && holder->id != deviceID)
      return rejectDictationBusy(requestID, holder->name, *wire);
    break;
  }
  case domain::DictationLeaseUse::none:
    break;
  }
  dictationReplyWires_[requestID] = wire;
  dictationRequestActions_[requestID] = action;
  dictation_->enqueue(action, requestID);
}

void HelperServer::rejectDictationBusy(const core::Uuid &requestID, const std::string &ownerName,
                                       HostConnection &wire) {
  domain::DictationActionResult result{requestID, false, ownerName + " is using dictation",
                                       domain::DictationActionFailure::controllerBusy};
  dictationResults_.store(result, requestID);
  auto trace = recordCompletion(requestID, obs::ObservabilityDomain::dictation, false, "controllerBusy");
  reply(wire, Payload::DictationActionResult{result}, trace);
}

// Results and pushes.

void HelperServer::deliverClientActionResult(const domain::ClientActionResult &result) {
  const core::Uuid &requestID = result.requestID;
  std::optional<domain::ClientAction> pending;
  if (auto found = pendingClientActions_.find(requestID); found != pendingClientActions_.end()) {
    pending = std::move(found->second);
    pendingClientActions_.erase(found);
  }
  if (result.success && pending && pending->clientID == result.clientID && pending->behaviorID == "composer.submit")
    dictation_->consumeComposerSubmission(result.clientID, pending->targetID);
  clientResults_.store(result, requestID);
  std::optional<std::string> failureCode;
  if (result.failure)
    failureCode = caseName(*result.failure);
  auto trace = recordCompletion(requestID, domainForClient(result.clientID.rawValue), result.success, failureCode);
  auto found = clientReplyWires_.find(requestID);
  if (found == clientReplyWires_.end())
    return;
  auto wire = std::move(found->second);
  clientReplyWires_.erase(found);
  reply(*wire, Payload::ClientActionResult{result}, trace);
}

void HelperServer::deliverDictationResult(const domain::DictationActionResult &result) {
  const core::Uuid &requestID = result.requestID;
  std::optional<domain::DictationAction> action;
  if (auto found = dictationRequestActions_.find(requestID); found != dictationRequestActions_.end()) {
    action = std::move(found->second);
    dictationRequestActions_.erase(found);
  }
  releaseDictationLeaseAfter(result, action ? &*action : nullptr);
  std::optional<std::string> failureCode;
  if (result.failure)
    failureCode = caseName(*result.failure);
  auto trace = recordCompletion(requestID, obs::ObservabilityDomain::dictation, result.success, failureCode);
  dictationResults_.store(result, requestID);
  auto found = dictationReplyWires_.find(requestID);
  if (found == dictationReplyWires_.end())
    return;
  auto wire = std::move(found->second);
  dictationReplyWires_.erase(found);
  reply(*wire, Payload::DictationActionResult{result}, trace);
}

void HelperServer::releaseDictationLeaseAfter(const domain::DictationActionResult &result,
                                              const domain::DictationAction *action) {
  if (!action)
    return;
  auto found = dictationReplyWires_.find(result.requestID);
  if (found == dictationReplyWires_.end())
    return;
  auto session = sessionManager_.session(found->second.get());
  if (!session || !session->deviceID)
    return;
  using F = domain::DictationActionFailure;
  bool ends = false;
  if (result.success) {
    ends = std::holds_alternative<domain::DictationActionCancel>(*action) ||
           std::holds_alternative<domain::DictationActionSendPending>(*action) ||
           ((std::holds_alternative<domain::DictationActionFinishFromController>(*action) ||
             std::holds_alternative<domain::DictationActionStop>(*action)) &&
            dictationLeaseClient_ && dictationLeaseClient_->rawValue == "mac");
  } else {
    ends = std::holds_alternative<domain::DictationActionStart>(*action) ||
           std::holds_alternative<domain::DictationActionStartFromController>(*action) ||
           result.failure == F::noPendingTranscript || result.failure == F::targetChanged;
  }
  if (!ends)
    return;
  interactionLeases_->release(Resource::dictation, *session->deviceID);
  dictationLeaseClient_.reset();
}

void HelperServer::sendInitialState(HostConnection &wire) {
  reply(wire, Payload::ClientCatalog{clientAdapters_.catalog()});
  for (auto &snapshot : clientAdapters_.stateSnapshots())
    reply(wire, Payload::ClientState{std::move(snapshot)});
  if (environment_.refreshMacState)
    environment_.refreshMacState(true);
  reply(wire, Payload::DictationState{dictation_->transcriptionState()});
}

void HelperServer::adapterStateChanged(const domain::ClientStateSnapshot &snapshot) {
  if (snapshot.clientID.rawValue == "cursor")
    cursorSnapshot_ = snapshot;
  stateBroadcaster_.broadcast(Payload::ClientState{snapshot});
}

void HelperServer::broadcastClientCatalog() {
  stateBroadcaster_.broadcast(Payload::ClientCatalog{clientAdapters_.catalog()});
  for (auto &snapshot : clientAdapters_.stateSnapshots())
    stateBroadcaster_.broadcast(Payload::ClientState{std::move(snapshot)});
}

} // namespace vesk::host
