#pragma once

// The host's central object: pairs controllers, keeps their sessions,
// routes each envelope to the adapter or service that serves it, caches and
// returns results and pushes client state. Everything here runs on the main
// executor; the listener and the connections report from their own threads
// and are moved to it first.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VESK_Nimbo_Helper/ControllerInteractionLeaseManager.h"
#include "VESK_Nimbo_Helper/HostClientAdapter.h"
#include "VESK_Nimbo_Helper/HostLinkStatus.h"
#include "VESK_Nimbo_Helper/HostResultCache.h"
#include "VESK_Nimbo_Helper/HostSession.h"
#include "VESK_Nimbo_Helper/PairingController.h"
#include "core/Executor.h"
#include "link/BonjourHostAdvertisement.h"
#include "domain/ControllerSoftwareVersion.h"
#include "domain/DictationAction.h"
#include "domain/TranscriptionStateSnapshot.h"
#include "observability/ObservabilityVocabulary.h"
#include "platform/ServiceAdvertiser.h"
#include "platform/TlsListener.h"
#include "platform/UserDefaults.h"

namespace vesk::host {

// What the server needs of the dictation service.
class HostDictationService {
public:
  virtual ~HostDictationService() = default;
  // The answer comes later through onResult, on the main executor.
  virtual void enqueue(const domain::DictationAction &action, const core::Uuid &requestID) = 0;
  virtual domain::TranscriptionStateSnapshot transcriptionState() const = 0;
  virtual void consumeComposerSubmission(const domain::ClientID &clientID,
                                         const std::optional<std::string> &targetID) = 0;
  std::function<void(const domain::DictationActionResult &)> onResult;
};

// Until a dictation service exists: every action is answered, later on the
// main executor, as unavailable, and the state is the initial one.
class UnavailableDictationService final : public HostDictationService,
                                          public std::enable_shared_from_this<UnavailableDictationService> {
public:
  explicit UnavailableDictationService(core::Executor &mainExecutor) : executor_(mainExecutor) {}
  void enqueue(const domain::DictationAction &action, const core::Uuid &requestID) override;
  domain::TranscriptionStateSnapshot transcriptionState() const override {
    return domain::TranscriptionStateSnapshot::initial();
  }
  void consumeComposerSubmission(const domain::ClientID &, const std::optional<std::string> &) override {}

private:
  core::Executor &executor_;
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

// Called on the listener's own thread.
struct ListenerCallbacks {
  std::function<void(const platform::ListenerState &)> onState;
  std::function<void(std::shared_ptr<HostConnection>)> onConnection;
  std::function<void(const platform::ServiceRegistration &)> onRegistration;
};

// Makes and starts a listener; the failure's words when it cannot.
using ListenerFactory = std::function<core::Expected<std::unique_ptr<HostNetworkListener>, std::string>(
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
};

struct HelperServerEnvironment {
  core::Executor &mainExecutor;
  platform::UserDefaults &defaults;
  // The paired controllers' keys, under keyService.
  link::ControllerCredentialStore &keys;
  std::string keyService{link::ControllerKeychain::defaultService};
  ListenerFactory makeListener{};
  core::WallClock clock = core::systemWallClock();
  // Advertised, and the salt of the code's key.
  std::string serviceType = "_vesknimbo._tcp";
  // The computer's name, or empty for "Mac".
  std::string hostName{};
  domain::ControllerSoftwareVersion softwareVersion{};
  std::optional<std::string> fixedPairingCode{};
  // None: every action is answered as unavailable.
  std::shared_ptr<HostDictationService> dictation{};
  std::function<void(const HostEvent &)> recordEvent{};
  // Stand-ins for the Mac client until it exists.
  std::function<void(bool force)> refreshMacState{};
  std::function<void()> stopJoystick{};
};

// What the console and the window watch.
struct HelperServerObservers {
  std::function<void(const HostLinkStatus &)> statusChanged;
  std::function<void(const std::string &code, core::Date expiresAt)> pairingCodeChanged;
  std::function<void(std::uint16_t port)> listenerReady;
  std::function<void(const platform::ServiceRegistration &)> advertisementChanged;
};

enum class PairingAvailabilityKind { available, expired, lockedOut, atCapacity };
struct PairingAvailability {
  PairingAvailabilityKind kind = PairingAvailabilityKind::expired;
  core::Date expiresAt;
};

struct PairedController {
  std::string id;
  std::string name;
  bool isConnected = false;
  std::optional<domain::ControllerSoftwareVersion> softwareVersion;
};

class HelperServer : public std::enable_shared_from_this<HelperServer> {
public:
  static constexpr core::Nanoseconds listenerUpgradeDelay = std::chrono::milliseconds(500);
  static constexpr std::string_view helperIDKey = "helper.deviceID";

  // Builds every part and starts nothing; call initialize() once the
  // server is held by a shared pointer, then start().
  explicit HelperServer(HelperServerEnvironment environment);
  ~HelperServer();
  static std::shared_ptr<HelperServer> make(HelperServerEnvironment environment);

  void start();
  void stop();

  void handleEnvelope(const wire::ControllerWireEnvelope &envelope, const std::shared_ptr<HostConnection> &wire);
  void acceptConnection(const std::shared_ptr<HostConnection> &wire);
  void handleConnectionState(const link::ControllerWireState &state, const std::shared_ptr<HostConnection> &wire);
  void listenerStateChanged(const platform::ListenerState &state);
  void startListener();
  void revokeController(const std::string &controllerID);
  void syncPairingState();
  void pairingChanged();
  void updateConnectedControllers();
  void adapterStateChanged(const domain::ClientStateSnapshot &snapshot);
  void deliverClientActionResult(const domain::ClientActionResult &result);
  void deliverDictationResult(const domain::DictationActionResult &result);
  void broadcastClientCatalog();
  void sendInitialState(HostConnection &wire);
  // Registers an adapter and points its reports at the server.
  bool registerAdapter(std::shared_ptr<HostClientAdapter> adapter);

  PairingAvailability pairingAvailability() const;
  std::vector<PairedController> pairedControllers() const;
  std::string controllersSummary() const;
  std::optional<domain::ClientManifest> clientManifest(const domain::ClientID &clientID) const;

  // Published state.
  const HostLinkStatus &status() const { return status_; }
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
  const domain::ClientStateSnapshot &cursorSnapshot() const { return cursorSnapshot_; }
  const std::string &helperID() const { return helperID_; }
  const std::string &helperName() const { return helperName_; }
  bool isStarted() const { return isStarted_; }
  bool hasListener() const { return listener_ != nullptr; }
  bool hasListenerUpgradeTask() const { return listenerUpgradeTask_.isValid() && !listenerUpgradeTask_.isCancelled(); }

  HostSessionManager &sessionManager() { return sessionManager_; }
  ControllerInteractionLeaseManager &interactionLeases() { return *interactionLeases_; }
  PairingController &pairing() { return *pairing_; }
  HostClientAdapterRegistry &clientAdapters() { return clientAdapters_; }
  const std::optional<domain::ClientID> &dictationLeaseClient() const { return dictationLeaseClient_; }

  HelperServerObservers observers;

private:
  void setStatus(HostLinkStatus status);
  void reply(HostConnection &wire, wire::ControllerWirePayload payload,
             std::optional<observability::ObservabilityTraceContext> trace = std::nullopt);
  void record(observability::ObservabilityEventName name, observability::ObservabilityDomain domain,
              observability::ObservabilitySeverity severity, std::optional<observability::ObservabilityTraceContext> trace,
              observability::ObservabilityStage stage, observability::ObservabilityOutcome outcome,
              std::optional<observability::ObservabilityTechnique> technique,
              std::optional<std::string> failureCode = std::nullopt,
              std::optional<std::int64_t> durationMilliseconds = std::nullopt);
  // techniqueCompleted then resultSent; takes the request's trace and start.
  std::optional<observability::ObservabilityTraceContext>
  recordCompletion(const core::Uuid &requestID, observability::ObservabilityDomain domain, bool success,
                   const std::optional<std::string> &failureCode);
  std::optional<std::int64_t> requestElapsedMilliseconds(const core::Uuid &requestID);

  void routeHello(const domain::DeviceHello &hello, HostSession &session, HostConnection &wire);
  void routePairing(const domain::PairingRequest &request, HostSession &session, HostConnection &wire);
  void routeClientAction(const domain::ClientAction &action, const core::Uuid &requestID, HostSession &session,
                         const std::shared_ptr<HostConnection> &wire);
  void failClientAction(const domain::ClientAction &action, const core::Uuid &requestID, std::string detail,
                        domain::ClientActionFailure failure, HostConnection &wire);
  void routeDictation(const domain::DictationAction &action, const core::Uuid &requestID, HostSession &session,
                      const std::shared_ptr<HostConnection> &wire);
  void rejectDictationBusy(const core::Uuid &requestID, const std::string &ownerName, HostConnection &wire);
  void releaseDictationLeaseAfter(const domain::DictationActionResult &result, const domain::DictationAction *action);
  // Undoes what a departing device's leases were doing.
  void releaseLeasesOf(const std::string &deviceID);
  void recomputeStatusAfterTeardown();
  void startListenerUpgrade(const std::string &controllerID);

  HelperServerEnvironment environment_;
  core::Executor &executor_;
  HostLinkStatus status_ = HostLinkStatus::starting();
  // What the observers were last told, so that they hear only of changes.
  std::string announcedPairingCode_ = "------";
  core::Date announcedPairingExpiry_ = distantPast();
  std::set<std::string> connectedControllerIDs_;
  std::map<std::string, domain::ControllerSoftwareVersion> controllerSoftwareVersions_;
  std::optional<domain::ControllerCompatibilityIssue> compatibilityIssue_;
  domain::ClientStateSnapshot cursorSnapshot_;
  std::string helperID_;
  std::string helperName_;
  domain::ControllerSoftwareVersion softwareVersion_;
  HostClientAdapterRegistry clientAdapters_;
  std::shared_ptr<HostDictationService> dictation_;
  HostResultCache<domain::DictationActionResult> dictationResults_;
  std::map<core::Uuid, std::shared_ptr<HostConnection>> dictationReplyWires_;
  std::map<core::Uuid, domain::DictationAction> dictationRequestActions_;
  std::optional<domain::ClientID> dictationLeaseClient_;
  std::shared_ptr<PairingController> pairing_;
  std::unique_ptr<HostNetworkListener> listener_;
  std::shared_ptr<int> listenerGeneration_;
  HostSessionManager sessionManager_;
  HostStateBroadcaster stateBroadcaster_{sessionManager_};
  std::shared_ptr<ControllerInteractionLeaseManager> interactionLeases_;
  std::map<core::Uuid, observability::ObservabilityTraceContext> requestTraces_;
  std::map<core::Uuid, core::Date> requestStartedAt_;
  HostResultCache<domain::ClientActionResult> clientResults_;
  std::map<core::Uuid, std::shared_ptr<HostConnection>> clientReplyWires_;
  std::map<core::Uuid, domain::ClientAction> pendingClientActions_;
  core::TimerHandle listenerUpgradeTask_;
  bool isStarted_ = false;
};

} // namespace vesk::host
