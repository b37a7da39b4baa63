// The dispatch of what controllers send: each envelope checked for its
// protocol, its duplicates and its sender's authorisation, then routed
// through the table to its handler and answered at most once; the
// handlers of the link (hello, pairing, ping) and of the clients (refresh,
// actions, assets, realtime input, catalogue), the clients' results and
// states pushed to the controllers, and the events each request records.

#include "VESK_Nimbo_Helper/HelperServer.h"

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "clients/AgentClientAdapterKit.h"
#include "link/ControllerCredential.h"
#include "wire/ControllerProtocolVersion.h"

namespace vesk::host {

namespace obs = observability;
using Payload = wire::ControllerWirePayload;

namespace {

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

// Bookkeeping of requests.

void HelperServer::record(obs::ObservabilityEventName name, obs::ObservabilityDomain domain,
                          obs::ObservabilitySeverity severity, std::optional<TraceContext> trace,
                          obs::ObservabilityStage stage, obs::ObservabilityOutcome outcome,
                          std::optional<obs::ObservabilityTechnique> technique, std::optional<std::string> failureCode,
                          std::optional<std::int64_t> durationMilliseconds, std::optional<std::string> failureCause) {
  if (!environment_.recordEvent)
    return;
  environment_.recordEvent(HostEvent{name, domain, severity, std::move(trace), stage, outcome, technique,
                                     std::move(failureCode), durationMilliseconds, std::move(failureCause)});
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
                                    const std::optional<std::string> &failureCode,
                                    const std::optional<core::Uuid> &requestID) {
  std::optional<std::string> cause;
  if (toldFailureCause_ && requestID && toldFailureCause_->first == *requestID) {
    if (!success)
      cause = std::move(toldFailureCause_->second);
    toldFailureCause_.reset();
  }
  std::optional<TraceContext> trace;
  std::optional<std::int64_t> duration;
  if (reply) {
    trace = reply->recordedTrace();
    duration = elapsedMilliseconds(reply->startedAt());
  }
  auto severity = success ? obs::ObservabilitySeverity::info : obs::ObservabilitySeverity::error;
  auto outcome = success ? obs::ObservabilityOutcome::succeeded : obs::ObservabilityOutcome::failed;
  record(obs::ObservabilityEventName::techniqueCompleted, domain, severity, trace, obs::ObservabilityStage::client,
         outcome, std::nullopt, failureCode, duration, std::move(cause));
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
  std::optional<TraceContext> recordedTrace;
  std::optional<core::Date> startedAt;
  if (route.traced) {
    // Recorded before authorisation is looked at: a dropped action still
    // shows that it arrived.
    const auto *action = envelope.payload.get<Payload::ClientAction>();
    std::string clientID = action ? action->body.clientID.rawValue : std::string("dictation");
    if (envelope.traceContext) {
      trace = *envelope.traceContext;
    } else {
      // A controller that sent no trace gets one that names the request and
      // its client alone. The host records its events under a copy that
      // also names the behaviour asked for, so that the Diagnostics page
      // titles the operation by it; the controller never set it, so its
      // answer does not carry it.
      trace = TraceContext(requestID, std::nullopt, std::nullopt, clientID, std::nullopt, std::nullopt);
      if (action)
        recordedTrace = TraceContext(requestID, std::nullopt, std::nullopt, clientID, std::nullopt,
                                     action->body.behaviorID);
    }
    startedAt = environment_.clock();
    auto domain = action ? clientAdapters_.domain(action->body.clientID) : obs::ObservabilityDomain::dictation;
    const auto &recorded = recordedTrace ? recordedTrace : trace;
    record(obs::ObservabilityEventName::commandReceived, domain, obs::ObservabilitySeverity::info, recorded,
           obs::ObservabilityStage::host, obs::ObservabilityOutcome::started, obs::ObservabilityTechnique::network);
    record(obs::ObservabilityEventName::techniqueStarted, domain, obs::ObservabilitySeverity::info, recorded,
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
                  route.answer == Answer::once
                      ? PendingReply(wire, std::move(trace), startedAt, std::move(recordedTrace))
                      : PendingReply()};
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
  // It asked: it waits for its answer, however long the key's store takes.
  request.session->waitingToPairSince.reset();
  request.session->pairingRequestDeadline.reset();
  auto refuse = [&](domain::ControllerActionFailure failure) {
    request.reply.answer(Payload::PairingResult{{false, helperID_, helperName_, failure}});
  };
  if (pairingStoring_) {
    if (waitingPairings_.size() < maximumWaitingPairings) {
      waitingPairings_.push_back(std::move(request));
      return;
    }
    // Not the limit of paired controllers, which pairingUnavailable names:
    // the host cannot take one more now.
    if (!std::exchange(crowdReported_, true))
      reportRefusedPairing("pairing.tooManyWaiting",
                           "Pairing refused: " + std::to_string(maximumWaitingPairings) +
                               " pairings already wait while a controller's key is stored; try again in a moment");
    else
      reportRefusedPairing("pairing.tooManyWaiting", {});
    return refuse(domain::ControllerActionFailure::internalFailure);
  }
  bool codeOK = pairing_->isCodeAcceptable() && pairing_->matchesCode(pairing.code);
  if (!codeOK || !PairingController::isWellFormed(pairing)) {
    pairing_->recordFailure();
    syncPairingState();
    // Locked out here, where the listener is not made again.
    if (!pairing_->isCodeAcceptable())
      closeConnectionsWaitingToPair();
    return refuse(domain::ControllerActionFailure::unauthorized);
  }
  // The controller is told it is paired only once its key is stored, on
  // the key queue; the main executor goes on meanwhile.
  pairingStoring_ = true;
  auto held = std::make_shared<Request>(std::move(request));
  pairing_->completeStoringOn(environment_.keyQueue, held->body<Payload::PairingRequest>(),
                              [weak = weak_from_this(), held](core::Expected<void, PairingControllerError> completed) {
                                if (auto self = weak.lock())
                                  self->finishPairing(*held, completed);
                              });
}

void HelperServer::reportRefusedPairing(std::string_view code, const std::string &why) {
  // A pairing that did not complete is no "pairingCompleted": the host's
  // own cause is a diagnostic of its own, named by what refused it.
  obs::ObservabilityLog(obs::ObservabilityDomain::connection, code).error();
  if (!why.empty() && observers.pairingRefused)
    observers.pairingRefused(why);
}

void HelperServer::finishPairing(Request &request, const core::Expected<void, PairingControllerError> &completed) {
  pairingStoring_ = false;
  const auto &pairing = request.body<Payload::PairingRequest>();
  if (!completed) {
    const bool atLimit = completed.error().kind == PairingControllerFailure::controllerLimitReached;
    if (!atLimit)
      reportRefusedPairing("pairing.keyNotStored", "Pairing refused: " + completed.error().message());
    request.reply.answer(Payload::PairingResult{
        {false, helperID_, helperName_,
         atLimit ? domain::ControllerActionFailure::pairingUnavailable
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
  while (!pairingStoring_ && !waitingPairings_.empty()) {
    Request next = std::move(waitingPairings_.front());
    waitingPairings_.pop_front();
    routePairing(next);
  }
  if (waitingPairings_.empty())
    crowdReported_ = false;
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

void HelperServer::failClientAction(const domain::ClientAction &action, const core::Uuid &requestID,
                                    std::string detail, domain::ClientActionFailure failure, PendingReply &reply) {
  domain::ClientActionResult result;
  result.requestID = requestID;
  result.clientID = action.clientID;
  result.detail = std::move(detail);
  result.failure = failure;
  clientResults_.store(result, requestID);
  recordCompletion(&reply, clientAdapters_.domain(action.clientID), false, std::string(core::enumName(failure)));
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
    failureCode = std::string(core::enumName(*result.failure));
  recordCompletion(pending ? &pending->reply : nullptr, clientAdapters_.domain(result.clientID), result.success,
                   failureCode, requestID);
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
  recordCompletion(reply, clientAdapters_.domain(clientID), success, failureCode, requestID);
}

void HelperServer::recordFailureCause(const core::Uuid &requestID, const std::string &cause) {
  toldFailureCause_.emplace(requestID, cause);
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
