#pragma once

// The host's central object: pairs controllers, keeps their sessions,
// dispatches each envelope through a table of handlers to the client or
// service that serves it, caches and returns results and pushes client
// state. Clients plug in through their registry and the server never names
// one. Everything here runs on the main executor. In the program the
// listener and the connections run on it too and their reports are handled
// where they arrive; a listener or connection reporting from another
// thread is moved to it first.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "VESK_Nimbo_Helper/ControllerInteractionLeaseManager.h"
#include "VESK_Nimbo_Helper/HostLinkStatus.h"
#include "VESK_Nimbo_Helper/HostName.h"
#include "VESK_Nimbo_Helper/HostResultCache.h"
#include "VESK_Nimbo_Helper/HostSession.h"
#include "VESK_Nimbo_Helper/MicrophonePermission.h"
#include "VESK_Nimbo_Helper/PairingController.h"
#include "VESK_Nimbo_Helper/PendingReply.h"
#include "clients/HostClientAdapterRegistry.h"
#include "clients/InstalledDesktopClientVersion.h"
#include "core/Error.h"
#include "core/EventLoop.h"
#include "core/QueueFactory.h"
#include "core/Executor.h"
#include "core/Timer.h"
#include "dictation/HostDictationService.h"
#include "domain/ControllerSoftwareVersion.h"
#include "domain/DictationAction.h"
#include "link/BonjourHostAdvertisement.h"
#include "link/ControllerKeychain.h"
#include "observability/ObservabilityCenter.h"
#include "observability/vocabulary/ObservabilityVocabulary.h"
#include "platform/discovery/ServiceAdvertiser.h"
#include "platform/network/TlsListener.h"
#include "platform/network/TlsParameters.h"
#include "platform/settings/UserDefaults.h"
#include "platform/Subscription.h"

namespace vesk::platform {
class AudioInput;
class Workspace;
} // namespace vesk::platform

namespace vesk::host {

// A desktop application whose installed version the server publishes, as
// the program names it: the server names no client.
struct DesktopClientApplication {
  domain::ClientID clientID;
  std::string bundleIdentifier;
};

// A running network listener, as the server holds it.
class HostNetworkListener {
public:
  virtual ~HostNetworkListener() = default;
  virtual void cancel() = 0;
  virtual std::uint16_t port() const = 0;
};

struct ListenerRequest {
  std::vector<platform::PreSharedKey> credentials;
  platform::ServiceDescription service;
  bool pairingAvailable = false;
};

// Called on the listener's strand, on whatever thread runs it.
struct ListenerCallbacks {
  std::function<void(const platform::ListenerState &)> onState;
  std::function<void(std::shared_ptr<HostConnection>)> onConnection;
  std::function<void(const platform::ServiceRegistration &)> onRegistration;
};

enum class HostListenerFailure { notStarted };
std::string_view describe(HostListenerFailure failure);
using HostListenerError = core::Error<HostListenerFailure>;

// Makes and starts a listener.
using ListenerFactory = std::function<core::Expected<std::unique_ptr<HostNetworkListener>, HostListenerError>(
    const ListenerRequest &, ListenerCallbacks)>;

// One observability event as the server records it.
struct HostEvent {
  observability::ObservabilityEventName name;
  observability::ObservabilityDomain domain;
  observability::ObservabilitySeverity severity;
  std::optional<observability::ObservabilityTraceContext> trace;
  std::optional<observability::ObservabilityStage> stage;
  std::optional<observability::ObservabilityOutcome> outcome;
  std::optional<observability::ObservabilityTechnique> technique;
  std::optional<std::string> failureCode;
  std::optional<std::int64_t> durationMilliseconds;
  // Why it failed, in words, beside the failure code.
  std::optional<std::string> failureCause;
};

struct HelperServerEnvironment {
  core::Executor &mainExecutor;
  platform::UserDefaults &defaults;
  // The paired controllers' keys, under keyService: read and removed on
  // the main executor, saved on keyQueue.
  link::ControllerCredentialStore &keys;
  // Where a pairing stores the controller's key: a desktop's keychain may
  // take seconds, and the pairing is answered only once the key is stored,
  // while the main executor goes on. A serial queue of its own in the
  // program; tests get one from InProcessServer.
  core::Executor &keyQueue;
  std::string keyService{link::ControllerKeychain::defaultService};
  ListenerFactory makeListener{};
  core::WallClock clock = core::systemWallClock();
  // Advertised, and the salt of the code's key.
  std::string serviceType = "_vesknimbo._tcp";
  // The computer's name, or empty for unnamedHostName.
  std::string hostName{};
  domain::ControllerSoftwareVersion softwareVersion{};
  std::optional<std::string> fixedPairingCode{};
  // Where no controller's key could be stored now, why (a sentence saying
  // what to change); none where one can. Asked at each code, and again
  // at keyStoreChanged(); none given: keys can always be stored.
  std::function<std::optional<std::string>()> keysStoredNowhere{};
  // None: every action is answered as unavailable.
  std::shared_ptr<dictation::HostDictationService> dictation{};
  std::function<void(const HostEvent &)> recordEvent{};
  // The desktop clients whose installed versions are published, in order.
  std::vector<DesktopClientApplication> desktopClients{};
  // Where they are installed, and whose launches, ends and host
  // activations refresh their versions. None: none is installed, and
  // nothing is observed. Must outlive the server.
  platform::Workspace *workspace = nullptr;
  // The process's Accessibility trust; none: not trusted.
  std::function<bool()> accessibilityTrusted{};
  // The microphone authorisation and its request; none: never asked. Must
  // outlive the server.
  platform::AudioInput *audioInput = nullptr;
  // Makes the queue the desktop clients' bundles are read on, at the first
  // reading: a thread the system refuses keeps the versions read before
  // (a diagnostic in the journal), and the next reading asks again.
  core::QueueFactory makeQueue = core::systemQueues();
};

// What the console and the window watch.
struct HelperServerObservers {
  std::function<void(const HostLinkStatus &)> statusChanged;
  std::function<void(const std::string &code, core::Date expiresAt)> pairingCodeChanged;
  std::function<void(std::uint16_t port)> listenerReady;
  std::function<void(const platform::ServiceRegistration &)> advertisementChanged;
  // A pairing was refused for a reason of the host's own (its key could
  // not be stored, too many pairings waited), in a sentence that says why.
  std::function<void(const std::string &why)> pairingRefused;
  // A paired controller tried to connect while its key could not be read,
  // the keychain being locked: once per controller until it is readable.
  std::function<void(const PairedControllerRecord &controller)> controllerKeyLocked;
};

// Names one change observer, for its removal.
using ChangeObserverToken = std::uint64_t;

// `paired`: a pairing closed the window, which stays closed until a new
// code is made.
// `noKeyStore`: no controller's key could be stored now (the key file
// cannot be written, and the keyring takes none), so no code is opened:
// a pairing with it could only be refused. A state of this host's window
// and console only: nothing of it goes on the wire, where pairing is just
// closed (the advertisement says pairing=0, the listener accepts no code).
enum class PairingAvailabilityKind { available, expired, lockedOut, atCapacity, paired, noKeyStore };
struct PairingAvailability {
  PairingAvailabilityKind kind = PairingAvailabilityKind::expired;
  core::Date expiresAt;
  // The controller a `paired` window's code paired.
  std::string pairedName = {};
  // Why a `noKeyStore` window has no code, and what to change.
  std::string why = {};
};

struct PairedController {
  std::string id;
  std::string name;
  bool isConnected = false;
  std::optional<domain::ControllerSoftwareVersion> softwareVersion;
  // It tried to connect while the keychain, locked, could not give its key;
  // it is let in once the keychain is unlocked.
  bool keyLocked = false;
};

class HelperServer : public std::enable_shared_from_this<HelperServer> {
public:
  static constexpr core::Nanoseconds listenerUpgradeDelay = std::chrono::milliseconds(500);
  // A listener that failed is made again this long after its report, so
  // that one failing at once every time does not keep the host busy.
  static constexpr core::Nanoseconds listenerRestartDelay = std::chrono::seconds(1);
  static constexpr std::string_view helperIDKey = "helper.deviceID";
  // Pairing requests held while one's key is being stored (at most the
  // keychain's bound); past this many the rest are refused as an internal
  // failure, and journalled as "pairing.tooManyWaiting".
  static constexpr std::size_t maximumWaitingPairings = 16;

  // Builds every part and starts nothing; use make(), then start().
  explicit HelperServer(HelperServerEnvironment environment);
  ~HelperServer();
  static std::shared_ptr<HelperServer> make(HelperServerEnvironment environment);

  void start();
  void stop();

  void handleEnvelope(wire::ControllerWireEnvelope envelope, const std::shared_ptr<HostConnection> &wire);
  void acceptConnection(const std::shared_ptr<HostConnection> &wire);
  void handleConnectionState(const link::ControllerWireState &state, const std::shared_ptr<HostConnection> &wire);
  void listenerStateChanged(const platform::ListenerState &state);
  void startListener();
  // The key store changed behind the server (a keychain that became
  // readable after the start): while started, the listener is made again
  // when the keys it would accept now differ from those it was made with.
  // The connections it handed over stay.
  void refreshListenerCredentials();
  // The controllers that tried to connect while their keys were locked
  // away, and were told so (controllerKeyLocked).
  const std::set<std::string> &controllersWithLockedKeys() const { return lockedKeyControllers_; }
  void revokeController(const std::string &controllerID);
  // A removal the keychain could not keep (the keyring locked, which keeps
  // the item, and the key file not written, where the removal would have
  // waited): the removed controller's key stays in the keyring. Said in
  // the console's sentence, which the Controller page shows beside the
  // controllers from then on: nothing carries that removal out later.
  void keyRemovalNotKept(std::string sentence);
  const std::optional<std::string> &removalNotKept() const { return removalNotKept_; }
  // Opens a new code where a controller's key can be stored now, else
  // closes pairing (pairingAvailability() says why): the start, the
  // window's "Generate new code" and a revocation open codes through it.
  void openPairing();
  // Where keys can be stored may have changed (the keyring began to take
  // keys): where no code was opened for want of a place for its key, one
  // is opened once a key can be stored, with no one asking, and the
  // observers hear it; a code already open stays as it is.
  void keyStoreChanged();
  // Tells the observers of a new code or window.
  void syncPairingState();
  void pairingChanged();
  void updateConnectedControllers();
  void adapterStateChanged(const domain::ClientStateSnapshot &snapshot);
  void deliverClientActionResult(const domain::ClientActionResult &result);
  void deliverDictationResult(const domain::DictationActionResult &result);
  // A client service's result that no controller request waits for: its
  // events, with the request's trace and time when the server holds them.
  void recordUnclaimedResult(const domain::ClientID &clientID, const core::Uuid &requestID, bool success,
                             const std::optional<std::string> &failureCode);
  // Why a client's action failed, in the sentence its client gives, told
  // just before the action's result: journalled once, beside the result's
  // failure code on its techniqueCompleted, under the request's trace.
  void recordFailureCause(const core::Uuid &requestID, const std::string &cause);
  // The dictation state a client's service reports, to every authorised
  // controller.
  void broadcastDictationState(const domain::TranscriptionStateSnapshot &state);
  void broadcastClientCatalog();
  // The pairing identity's connections that have sent no pairing request
  // (HostSession.h's bounds).
  void awaitPairingRequest(const std::shared_ptr<HostSession> &session, const std::shared_ptr<HostConnection> &wire);
  void closeConnectionsWaitingToPair();
  void sendInitialState(HostConnection &wire);
  // Registers a client and points its reports at the server.
  bool registerAdapter(clients::ClientRegistration registration);
  bool registerAdapter(std::shared_ptr<clients::HostClientAdapter> adapter);

  // The workspace's three notifications (a launch, a quit, the host
  // becoming active), each refreshing the installed versions; installed
  // unless held already. `start` installs them and `stop` removes them.
  void installObservers();
  void removeObservers();
  // Looks each desktop client up in the workspace, reads the bundles found
  // on a serial queue, and assigns the whole map on the main executor.
  void refreshInstalledClientVersions();
  // Reads both permissions again and assigns them, also when unchanged.
  // The Mac client runs it first in each of its refreshes.
  void refreshPermissions();
  // The window's own trust check (the one with the system's prompt)
  // writes its answer here at once.
  void setAccessibilityGranted(bool granted);
  // Asks the audio input for the microphone; once it answers (whatever
  // the answer), reads both permissions again, when the server still
  // exists.
  void requestMicrophoneAccess();
  // Something the window reads may have changed. Sent on every assignment
  // of a published value, also of an equal one (the link status, the
  // pairing state, the controllers, the compatibility issue, the clients'
  // and the dictation states, the installed versions, the permissions),
  // and by actions that change what the server does not publish (the Codex
  // shortcuts). Observers are called on the main executor, in the order
  // they were added; one may add or remove observers while it is called.
  ChangeObserverToken addChangeObserver(std::function<void()> observer);
  void removeChangeObserver(ChangeObserverToken token);
  void sendChangeNotification();

  PairingAvailability pairingAvailability() const;
  std::vector<PairedController> pairedControllers() const;
  std::string controllersSummary() const;
  std::optional<domain::ClientManifest> clientManifest(const domain::ClientID &clientID) const;

  // Published state. The link status is worked out from the rest.
  const HostLinkStatus &status() const { return status_; }
  HostLinkStatus linkStatus() const;
  // The pairing state is the pairing controller's; these read it.
  const std::string &pairingCode() const { return pairing_->code(); }
  core::Date pairingExpiresAt() const { return pairing_->expiresAt(); }
  std::int64_t failedPairingAttempts() const { return pairing_->failedAttempts(); }
  const std::vector<PairedControllerRecord> &pairedControllerRecords() const { return pairing_->pairedControllers(); }
  const std::set<std::string> &connectedControllerIDs() const { return connectedControllerIDs_; }
  const std::map<std::string, domain::ControllerSoftwareVersion> &controllerSoftwareVersions() const {
    return controllerSoftwareVersions_;
  }
  const std::optional<domain::ControllerCompatibilityIssue> &compatibilityIssue() const { return compatibilityIssue_; }
  // The latest state each client reported, for the window.
  std::optional<domain::ClientStateSnapshot> latestClientState(const domain::ClientID &clientID) const;
  // The host's current dictation state: the latest one a client's service
  // reported, else the dictation service's own.
  domain::TranscriptionStateSnapshot dictationState() const;
  // Empty until the first refresh; then one entry per desktop client.
  const std::map<domain::ClientID, clients::InstalledDesktopClientVersion> &installedClientVersions() const {
    return installedClientVersions_;
  }
  bool accessibilityGranted() const { return accessibilityGranted_; }
  MicrophonePermission microphonePermission() const { return microphonePermission_; }
  const std::string &helperID() const { return helperID_; }
  const std::string &helperName() const { return helperName_; }
  bool isStarted() const { return isStarted_; }
  bool hasListener() const { return listener_ != nullptr; }
  bool hasListenerUpgradeTask() const { return listenerUpgradeTimer_.isArmed(); }

  HostSessionManager &sessionManager() { return sessionManager_; }
  ControllerInteractionLeaseManager &interactionLeases() { return *interactionLeases_; }
  PairingController &pairing() { return *pairing_; }
  clients::HostClientAdapterRegistry &clientAdapters() { return clientAdapters_; }
  const std::optional<domain::ClientID> &dictationLeaseClient() const { return dictationLeaseClient_; }
  // The dictation service the controllers' actions go to; the window's
  // choices take the same road.
  dictation::HostDictationService &dictationService() { return *dictation_; }

  HelperServerObservers observers;

private:
  using TraceContext = observability::ObservabilityTraceContext;

  // One request on its way through the dispatcher.
  struct Request {
    wire::ControllerWireEnvelope envelope;
    std::shared_ptr<HostSession> session;
    std::shared_ptr<HostConnection> wire;
    PendingReply reply;

    template <class Case>
    const auto &body() const {
      return std::get<Case>(envelope.payload.value).body;
    }
    const core::Uuid &requestID() const { return envelope.messageID; }
  };

  // What a payload's handler needs, said where it is registered.
  enum class Access {
    // Any session; the request is answered whoever sent it.
    open,
    // An authorised session; others get no answer at all.
    authorised,
    // An authorised session; others get the route's refusal.
    authorisedOrRefused,
  };
  enum class Answer {
    // The handler answers once, now or later, through the request's reply.
    once,
    // Nothing is ever answered (realtime input).
    never,
  };
  using Handler = void (HelperServer::*)(Request &);
  struct Route {
    Handler handle = nullptr; // none: the payload is dropped
    Access access = Access::open;
    Answer answer = Answer::never;
    // Opens a trace and records the request's arrival.
    bool traced = false;
    Handler refuse = nullptr; // for authorisedOrRefused
  };
  using RouteTable = std::array<Route, std::variant_size_v<wire::ControllerWirePayload::Case>>;
  static const RouteTable &routes();

  struct PendingClientAction {
    domain::ClientAction action;
    PendingReply reply;
  };
  struct PendingDictation {
    domain::DictationAction action;
    PendingReply reply;
  };

  // Re-works the link status out of the state and tells the observers.
  void publishStatus();
  bool readAccessibilityTrust() const;
  MicrophonePermission readMicrophonePermission() const;
  void record(observability::ObservabilityEventName name, observability::ObservabilityDomain domain,
              observability::ObservabilitySeverity severity, std::optional<TraceContext> trace,
              observability::ObservabilityStage stage, observability::ObservabilityOutcome outcome,
              std::optional<observability::ObservabilityTechnique> technique,
              std::optional<std::string> failureCode = std::nullopt,
              std::optional<std::int64_t> durationMilliseconds = std::nullopt,
              std::optional<std::string> failureCause = std::nullopt);
  // techniqueCompleted then resultSent, with the request's trace and time;
  // the cause its client told of `requestID`, if any, on the first.
  void recordCompletion(const PendingReply *reply, observability::ObservabilityDomain domain, bool success,
                        const std::optional<std::string> &failureCode,
                        const std::optional<core::Uuid> &requestID = std::nullopt);
  std::optional<std::int64_t> elapsedMilliseconds(std::optional<core::Date> startedAt) const;
  bool answerIncompatible(const wire::ControllerWireEnvelope &envelope, const std::shared_ptr<HostConnection> &wire);

  void routeHello(Request &request);
  void routePairing(Request &request);
  // Answers a pairing whose key store has ended, and takes the next one
  // that waited for it.
  void finishPairing(Request &request, const core::Expected<void, PairingControllerError> &completed);
  void routePing(Request &request);
  void routeClientRefresh(Request &request);
  void routeClientAction(Request &request);
  void routeClientAssetRequest(Request &request);
  void routeClientRealtime(Request &request);
  void routeDictation(Request &request);
  void refuseDictation(Request &request);
  void routeClientCatalog(Request &request);

  void failClientAction(const domain::ClientAction &action, const core::Uuid &requestID, std::string detail,
                        domain::ClientActionFailure failure, PendingReply &reply);
  void rejectDictationBusy(const core::Uuid &requestID, const std::string &ownerName, PendingReply &reply);
  void releaseDictationLeaseAfter(const domain::DictationActionResult &result, const PendingDictation &pending);
  // Undoes what a departing device's leases were doing.
  void releaseLeasesOf(const std::string &deviceID);
  void releaseInteraction(domain::ControllerInteractionResource resource, const std::string &deviceID);
  void startListenerUpgrade(const std::string &controllerID);
  // A handshake named `identity`, for which the listener had no key: a
  // paired controller whose key the locked keychain keeps is said once.
  void noticeUnlistedIdentity(const std::string &identity);
  // Forgets the controllers told of a locked key whose key the listener
  // now has, or all once the keychain is unlocked.
  void forgetLockedKeys();
  // A pairing refused for a reason of the host's own: journalled under
  // `code`, and said in `why`.
  void reportRefusedPairing(std::string_view code, const std::string &why);
  void scheduleListenerRestart();
  std::vector<wire::ControllerWirePayload> catalogueAndStates() const;

  HelperServerEnvironment environment_;
  core::Executor &executor_;
  observability::ObservabilityLog listenerLog_{observability::ObservabilityDomain::connection, "host.listener"};
  HostLinkStatus status_ = HostLinkStatus::starting();
  // The listener's last word on the link, which stands until a newer event
  // of the listener or of a connection: starting, waiting or failed.
  std::optional<HostLinkStatus> listenerReport_ = HostLinkStatus::starting();
  // What the observers were last told, so that they hear only of changes.
  std::string announcedPairingCode_ = "------";
  core::Date announcedPairingExpiry_ = core::distantPast();
  // Why no key could be stored at the last code asked for, and what the
  // observers were last told of it.
  std::optional<std::string> keysStoredNowhere_, announcedKeysStoredNowhere_;
  // The last removal the keychain could not keep, as the console said it.
  std::optional<std::string> removalNotKept_;
  std::set<std::string> connectedControllerIDs_;
  std::map<std::string, domain::ControllerSoftwareVersion> controllerSoftwareVersions_;
  std::optional<domain::ControllerCompatibilityIssue> compatibilityIssue_;
  std::map<std::string, domain::ClientStateSnapshot> latestClientStates_;
  std::optional<domain::TranscriptionStateSnapshot> dictationState_;
  std::map<ChangeObserverToken, std::function<void()>> changeObservers_;
  ChangeObserverToken nextChangeObserver_ = 1;
  std::string helperID_;
  std::string helperName_;
  domain::ControllerSoftwareVersion softwareVersion_;
  clients::HostClientAdapterRegistry clientAdapters_;
  std::shared_ptr<dictation::HostDictationService> dictation_;
  HostResultCache<domain::DictationActionResult> dictationResults_;
  std::map<core::Uuid, PendingDictation> pendingDictation_;
  std::optional<domain::ClientID> dictationLeaseClient_;
  std::shared_ptr<PairingController> pairing_;
  // A pairing whose key is being stored, and those that came meanwhile, in
  // order (they are looked at once it is done, as they would have been
  // after it).
  bool pairingStoring_ = false;
  std::deque<Request> waitingPairings_;
  // A pairing refused for too many waiting was said since the queue last
  // emptied: said once per crowd.
  bool crowdReported_ = false;
  std::set<std::string> lockedKeyControllers_;
  std::unique_ptr<HostNetworkListener> listener_;
  // What the last listener was made with (or was to be made with, when
  // that failed).
  std::vector<platform::PreSharedKey> listenerCredentials_;
  std::shared_ptr<int> listenerGeneration_;
  HostSessionManager sessionManager_;
  HostStateBroadcaster stateBroadcaster_{sessionManager_};
  std::shared_ptr<ControllerInteractionLeaseManager> interactionLeases_;
  HostResultCache<domain::ClientActionResult> clientResults_;
  std::map<core::Uuid, PendingClientAction> pendingClientActions_;
  // The cause a client told of a request, until that request's result,
  // which follows it at once; one at a time, so nothing piles up.
  std::optional<std::pair<core::Uuid, std::string>> toldFailureCause_;
  core::Timer listenerUpgradeTimer_{executor_};
  core::Timer listenerRestartTimer_{executor_};
  bool isStarted_ = false;
  std::map<domain::ClientID, clients::InstalledDesktopClientVersion> installedClientVersions_;
  bool accessibilityGranted_ = false;
  MicrophonePermission microphonePermission_ = MicrophonePermission::notRequested;
  // The workspace observers, in the order they were added; empty while
  // none is installed.
  std::vector<platform::Subscription> clientVersionObservers_;
  // Reads the desktop clients' bundles off the main executor.
  core::QueueOnDemand bundleReader_;
};

} // namespace vesk::host
