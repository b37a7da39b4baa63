// The server's listener and its connections: the listener made with the
// keys it accepts and the advertisement, made again when those change or
// when it failed, its reports, and each connection from its acceptance to
// its teardown.

#include "VESK_Nimbo_Helper/HelperServer.h"

#include <algorithm>
#include <utility>

#include "link/ControllerCredential.h"
#include "wire/ControllerProtocolVersion.h"

namespace vesk::host {

std::string_view describe(HostListenerFailure failure) {
  switch (failure) {
  case HostListenerFailure::notStarted:
    return "The listener could not be started";
  }
  return "The listener could not be started";
}

void HelperServer::startListener() {
  listenerRestartTimer_.cancel();
  if (listener_) {
    listener_->cancel();
    listener_.reset();
  }
  bool pairingFlag = pairing_->isCodeAcceptable();
  // Pairing closed: no connection waits for it any longer.
  if (!pairingFlag)
    closeConnectionsWaitingToPair();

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
  forgetLockedKeys();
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
  forgetLockedKeys();
  // A new listener is advertised anew and ends the handshakes under way:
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
    if (auto session = sessionManager_.session(wire.get())) {
      session->connectionReady = true;
      if (wire->presharedKeyIdentity() == link::ControllerCredential::pairingIdentity)
        awaitPairingRequest(session, wire);
    }
    listenerReport_.reset();
    publishStatus();
    return;
  }
  // Teardown. The connection is cancelled whatever ended it, so that one
  // that failed on send does not stay open without a session.
  wire->cancel();
  if (state.kind == Kind::failed && state.unknownPresharedKeyIdentity)
    noticeUnlistedIdentity(*state.unknownPresharedKeyIdentity);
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

void HelperServer::awaitPairingRequest(const std::shared_ptr<HostSession> &session,
                                       const std::shared_ptr<HostConnection> &wire) {
  // At the cap the oldest goes, not the newcomer: a phone that just
  // connected sends its request at once.
  std::vector<std::shared_ptr<HostSession>> waiting;
  for (const auto &other : sessionManager_.allSessions())
    if (other->waitingToPairSince)
      waiting.push_back(other);
  std::ranges::sort(waiting, {}, [](const auto &other) { return *other->waitingToPairSince; });
  for (std::size_t index = 0; index + maximumConnectionsWaitingToPair <= waiting.size(); ++index) {
    waiting[index]->waitingToPairSince.reset();
    waiting[index]->pairingRequestDeadline.reset();
    waiting[index]->wire->cancel();
  }
  session->waitingToPairSince = executor_.now();
  session->pairingRequestDeadline = std::make_unique<core::Timer>(executor_);
  std::weak_ptr<HostSession> weakSession = session;
  std::weak_ptr<HostConnection> weakWire = wire;
  // The session owns the timer: its end cancels it.
  session->pairingRequestDeadline->arm(pairingRequestBound, [weakSession, weakWire] {
    auto expired = weakSession.lock();
    auto connection = weakWire.lock();
    if (expired && connection && expired->waitingToPairSince) {
      expired->waitingToPairSince.reset();
      connection->cancel();
    }
  });
}

void HelperServer::closeConnectionsWaitingToPair() {
  for (const auto &session : sessionManager_.allSessions())
    if (session->waitingToPairSince) {
      session->waitingToPairSince.reset();
      session->pairingRequestDeadline.reset();
      session->wire->cancel();
    }
}

void HelperServer::noticeUnlistedIdentity(const std::string &identity) {
  // The identity is the peer's text: it only ever picks a paired record.
  const std::string_view prefix = link::ControllerCredential::deviceIdentityPrefix;
  if (!identity.starts_with(prefix) || !environment_.keys.isLocked())
    return;
  // A handshake with an older listener, whose key the current one has.
  if (std::ranges::any_of(listenerCredentials_, [&](const auto &listed) { return listed.identity == identity; }))
    return;
  const std::string controllerID = identity.substr(prefix.size());
  const auto &records = pairing_->pairedControllers();
  auto record = std::find_if(records.begin(), records.end(),
                             [&](const auto &paired) { return paired.id == controllerID; });
  if (record == records.end() || !lockedKeyControllers_.insert(controllerID).second)
    return;
  if (observers.controllerKeyLocked)
    observers.controllerKeyLocked(*record);
  sendChangeNotification();
}

void HelperServer::forgetLockedKeys() {
  if (lockedKeyControllers_.empty())
    return;
  const auto before = lockedKeyControllers_.size();
  if (!environment_.keys.isLocked())
    lockedKeyControllers_.clear();
  const std::string_view prefix = link::ControllerCredential::deviceIdentityPrefix;
  for (const auto &credential : listenerCredentials_)
    if (credential.identity.starts_with(prefix))
      lockedKeyControllers_.erase(credential.identity.substr(prefix.size()));
  if (lockedKeyControllers_.size() != before)
    sendChangeNotification();
}

void HelperServer::startListenerUpgrade(const std::string &controllerID) {
  listenerUpgradeTimer_.arm(listenerUpgradeDelay, [this, controllerID] {
    if (pairing_->isPaired(controllerID))
      startListener();
  });
}
} // namespace vesk::host
