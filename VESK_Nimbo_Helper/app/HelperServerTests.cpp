/*
 * Drives a HelperServer in one process and checks what it answers, leases, records and asks of its
 * listener. A test makes a fake connection, hands envelopes to the server's handlers and reads
 * what the connection was sent; adapters and the dictation service are fakes whose results the
 * test gives by hand, save for the tests that plug in the Mac client on a simulated desktop. Time
 * is virtual: timers and posted work run only when the test advances the executor, and a pairing's
 * key is stored on a separate queue that must be run before its answer appears. A controller has
 * to be paired before it can say hello as authorised. Servers made in one test share settings and
 * keys, so pairings outlive a server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "VESK_Nimbo_Helper/app/VESK_Nimbo_HelperApp.h"
#include "VESK_Nimbo_Helper/testing/InProcessServer.h"
#include "VESK_Nimbo_Helper/window/ClientPage.h"
#include "VESK_Nimbo_Helper/window/HostWindowSnapshot.h"
#include "core/EnumNames.h"
#include "clients/ClientDictationTarget.h"
#include "clients/ClosureHostClientAdapter.h"
#include "automation/SystemAudioService.h"
#include "clients/mac/MacClientAdapter.h"
#include "domain/BuiltInClientManifests.h"
#include "link/ControllerRealtimePolicy.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "observability/DiagnosticsPageModel.h"
#include "observability/ObservabilityCenter.h"
#include "platform/simulated/SimulatedSystemLog.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using Payload = wire::ControllerWirePayload;
using Resource = domain::ControllerInteractionResource;
using clients::ActionResultCallback;
using clients::AdapterCompletion;
using clients::ClosureHostClientAdapter;
using clients::fallbackClientSnapshot;

// A shared diagnostics center on the test's executor for the test's life,
// so that what the server reports through ObservabilityLog can be read.
class CapturedDiagnostics {
public:
  // The center gets the test's executor, so its work moves only when the test runs that executor,
  // and its wall clock is the virtual one. The journal path comes from folder_, which must already
  // be constructed when this initializer runs.
  explicit CapturedDiagnostics(core::ManualExecutor &executor)
      : executor_(executor),
        center_(std::make_shared<observability::ObservabilityCenter>(
            executor, executor, executor.clock().wallClock(), std::make_shared<platform::SimulatedSystemLog>(),
            platform::BundleInfo(), observability::ObservabilityRole::host, folder_ / "host.jsonl")) {
    // The shared center is process-wide state. Make this object before the step whose diagnostics
    // a test wants to read, since reports made earlier go to whatever center was shared then.
    observability::ObservabilityCenter::setShared(center_);
  }
  // Takes the center out of the shared slot before the test's executor goes, so that a later test
  // in the same process does not report into a center that refers to a destroyed executor.
  ~CapturedDiagnostics() { observability::ObservabilityCenter::setShared(nullptr); }

  // The codes recorded so far without their line ("host.reply.error").
  std::vector<std::string> codes() {
    // The center was given this executor, so recorded events may still wait in its queue; without
    // the drain the list could miss the newest ones. It also runs whatever else the test has
    // pending at the current virtual time, which matters when codes() is called in the middle of a
    // test.
    executor_.runUntilIdle();
    std::vector<std::string> codes;
    for (const auto &event : center_->events()) {
      // Ordinary events also reach the center, so only diagnostics that carry a code are kept.
      if (event.name != observability::ObservabilityEventName::diagnostic || !event.failureCode)
        continue;
      std::string code(event.failureCode->rawValue());
      // Cuts the source line out so that expectations survive edits elsewhere. For
      // "host.reply.line88.error", ".line" is found at 10 and the next dot at 17, so seven
      // characters go and "host.reply.error" is left.
      auto line = code.find(".line");
      auto severity = code.find('.', line + 1);
      // Both results are tested because a code without ".line" gives npos, and npos + 1 wraps to
      // 0, so the second search may then find an unrelated dot. Such a code is kept whole.
      if (line != std::string::npos && severity != std::string::npos)
        code.erase(line, severity - line);
      codes.push_back(std::move(code));
    }
    return codes;
  }

private:
  // Declared before center_, whose path is built from it. The reverse order of destruction also
  // lets go of this object's hold on the center before the folder is removed.
  vesk::testing::TemporaryDirectory folder_;
  core::ManualExecutor &executor_;
  std::shared_ptr<observability::ObservabilityCenter> center_;
};

// Dictation that does no work: a request stays open until the test calls onResult with the
// request's id. That lets a test look at leases and answers between the asking and the result.
class FakeDictation final : public dictation::HostDictationService {
public:
  void enqueue(const domain::DictationAction &action, const core::Uuid &requestID) override {
    // The pair keeps the order of arrival. Tests pick a request by its index, so a test that loops
    // over cases clears this list first.
    queued.emplace_back(action, requestID);
  }
  domain::TranscriptionStateSnapshot transcriptionState() const override {
    return domain::TranscriptionStateSnapshot::initial();
  }
  void consumeComposerSubmission(const domain::ClientID &, const std::optional<std::string> &) override {}
  std::vector<std::pair<domain::DictationAction, core::Uuid>> queued;
};

// An adapter that keeps what it was asked; its results are the test's to give.
struct RecordingAdapter {
  // This object owns the adapter while the adapter's handlers point back only weakly. A test that
  // wants to see what was recorded must keep this object, not just the adapter.
  std::shared_ptr<ClosureHostClientAdapter> adapter;
  std::vector<core::Uuid> performed;
  std::vector<domain::ClientRealtimeAction> realtime;
  // Holds the callback of the latest action only; a second action overwrites it. Calling it is
  // what finishes the action, and calling it twice is how a test checks that one request gets one
  // answer.
  ActionResultCallback complete;
  // Starts above 1 so that tests can name an older revision: 2 and 1 are both stale against 3.
  std::uint64_t mappingRevision = 3;
  int starts = 0;
  int controllersAuthorised = 0;
  // "joystick of A": each interaction released, with its controller.
  std::vector<std::string> released;
};

// Builds an adapter that advertises the single behaviour "composer.submit" and writes each call
// into the returned record. The handlers stay valid when the record is gone: they then do nothing,
// and the revision reads as 0.
std::shared_ptr<RecordingAdapter> recordingAdapter(std::string id, std::string displayName) {
  auto recording = std::make_shared<RecordingAdapter>();
  domain::ClientManifest manifest;
  manifest.id = id;
  manifest.displayName = std::move(displayName);
  domain::ControlBehaviorDescriptor behavior;
  behavior.id = "composer.submit";
  manifest.behaviors.push_back(behavior);
  ClosureHostClientAdapter::Handlers handlers;
  // A strong pointer captured here would close a cycle, record to adapter to handlers to record,
  // and none of the three would be freed.
  std::weak_ptr<RecordingAdapter> weak = recording;
  // The id is captured by value, so the state still names its client after the record is gone;
  // only the mapping revision is then left at its default. The text "state of mac" is what tests
  // look for to tell one client's state from another's.
  handlers.stateProvider = [weak, id] {
    domain::ClientStateSnapshot snapshot;
    snapshot.clientID = id;
    snapshot.detail = "state of " + id;
    if (auto self = weak.lock())
      snapshot.mappingRevision = self->mappingRevision;
    return snapshot;
  };
  // Nothing is answered here. The action counts as running until the test calls the stored
  // callback, which is how a test can send the same request again while the first is unfinished.
  handlers.actionHandler = [weak](const domain::ClientAction &, const core::Uuid &requestID, ActionResultCallback done) {
    if (auto self = weak.lock()) {
      self->performed.push_back(requestID);
      self->complete = std::move(done);
    }
  };
  handlers.realtimeHandler = [weak](const domain::ClientRealtimeAction &action) {
    if (auto self = weak.lock())
      self->realtime.push_back(action);
  };
  handlers.mappingRevisionProvider = [weak] {
    auto self = weak.lock();
    return self ? self->mappingRevision : 0;
  };
  handlers.startHandler = [weak] {
    if (auto self = weak.lock())
      ++self->starts;
  };
  handlers.controllerAuthorisedHandler = [weak] {
    if (auto self = weak.lock())
      ++self->controllersAuthorised;
  };
  handlers.interactionReleaseHandler = [weak](Resource resource, const std::string &controllerID) {
    if (auto self = weak.lock())
      self->released.push_back(std::string(core::enumName(resource)) + " of " + controllerID);
  };
  recording->adapter = std::make_shared<ClosureHostClientAdapter>(std::move(manifest), std::move(handlers));
  return recording;
}

// The keys, of which some accounts cannot be read yet, as in a keychain
// whose collection is still locked.
class PartlyReadableKeys final : public link::ControllerCredentialStore {
public:
  // Keeps a reference to the store it wraps: whatever is saved through this object is in the
  // wrapped store too.
  explicit PartlyReadableKeys(link::ControllerCredentialStore &keys) : keys_(keys) {}
  // An unreadable account looks exactly like one without a key, an empty optional. The difference
  // can be learned only from isLocked().
  std::optional<platform::SecretBytes> read(std::string_view service, std::string_view account) const override {
    if (unreadable.contains(std::string(account)))
      return std::nullopt;
    return keys_.read(service, account);
  }
  // Saving is not held back by the unreadable set, so a test can pair a controller first and hide
  // its key afterwards.
  core::Expected<void, link::ControllerKeychainError> save(std::span<const std::uint8_t> key,
                                                           std::string_view service,
                                                           std::string_view account) override {
    return keys_.save(key, service, account);
  }
  void remove(std::string_view service, std::string_view account) override { keys_.remove(service, account); }
  // Locked as a whole as soon as one account is unreadable. Clearing the set is therefore the
  // unlocking, with no other flag to keep in step.
  bool isLocked() const override { return !unreadable.empty(); }

  std::set<std::string> unreadable;

private:
  link::ControllerCredentialStore &keys_;
};

// The server named "Studio" at version 1.0 (7) on the executor's virtual
// time, its listeners recorded, its dictation the fake's.
struct Server : ::testing::Test {
  // Declared first because the members below take its clock, and so destroyed last, after
  // everything that may still refer to it.
  core::ManualExecutor executor;
  testing::RecordedListeners listeners;
  // Where the server reads its keys, when not `keys` itself.
  link::ControllerCredentialStore *keyStore = nullptr;
  std::shared_ptr<FakeDictation> dictation = std::make_shared<FakeDictation>();
  // Sets up more of the environment, before the server is made.
  std::function<void(HelperServerEnvironment &)> adjustEnvironment;
  // The adjust closure runs at each make, not here, and reads the members as they stand then. A
  // test can therefore replace dictation or set adjustEnvironment and make a new server to have
  // the change take effect; the server that already exists is not touched.
  testing::InProcessServer inProcess{{.makeListener = listeners.factory(),
                                      .clock = executor.clock().wallClock(),
                                      .recordEvents = true,
                                      .adjust = [this](HelperServerEnvironment &environment) {
                                        environment.hostName = "Studio";
                                        environment.softwareVersion = {"1.0", "7"};
                                        environment.dictation = dictation;
                                        // Runs after the fixture's own settings, so a test can
                                        // override the name, version or dictation as well as add
                                        // to them.
                                        if (adjustEnvironment)
                                          adjustEnvironment(environment);
                                      }}};
  // This and the references below are short names for state held by inProcess and listeners. They
  // must stay declared after both, and they keep showing the same objects when a test makes a
  // second server.
  platform::MemoryUserDefaults &defaults = inProcess.defaults;
  testing::MemoryControllerKeys &keys = inProcess.keys;
  std::vector<HostEvent> &events = inProcess.events;
  std::vector<ListenerRequest> &listenerStarts = listeners.starts;
  std::vector<std::shared_ptr<bool>> &listenerCancelled = listeners.cancelled;
  ListenerCallbacks &listenerCallbacks = listeners.callbacks;
  std::shared_ptr<HelperServer> server;

  // Runs after a derived fixture's members are constructed, which the constructor would not.
  // MacServer relies on this: it sets adjustEnvironment and then calls this method.
  void SetUp() override { server = makeServer(); }

  // Makes a server on the same settings and keys as the one before, so its helper ID and paired
  // controllers are found again. The key store is set at each call, since a test may point
  // keyStore elsewhere after the first server was made.
  std::shared_ptr<HelperServer> makeServer() {
    inProcess.options.keys = keyStore;
    return inProcess.make(executor);
  }

  // Names what a listener would accept, in the request's order: "pair" stands for the current code
  // and "device:A" for paired controller A's own key.
  std::vector<std::string> identities(const ListenerRequest &request) {
    std::vector<std::string> names;
    for (const auto &credential : request.credentials)
      names.push_back(credential.identity);
    return names;
  }

  // The identity is the one the connection's handshake used, or none. Accepting gives the
  // connection a session but no authority; that takes a matching hello or an accepted pairing.
  std::shared_ptr<FakeConnection> connect(std::optional<std::string> identity = std::nullopt) {
    auto wire = std::make_shared<FakeConnection>(std::move(identity));
    server->acceptConnection(wire);
    return wire;
  }

  // Each call makes a new message id, because the server treats a repeated id as the same request.
  // To test a repeat, keep the envelope and send it twice. The sequence number matters for
  // realtime input, where a lower one than the last is dropped; most other tests leave it at 1.
  wire::ControllerWireEnvelope envelope(Payload payload, std::uint64_t sequence = 1) {
    wire::ControllerWireEnvelope envelope;
    envelope.protocolMajor = 34;
    envelope.messageID = core::Uuid::random();
    envelope.sentAt = executor.clock().wallNow();
    envelope.sequence = sequence;
    envelope.payload = std::move(payload);
    return envelope;
  }

  // Goes straight to the server's handler, past the connection's own callback and its change of
  // thread, so answers that need no later work are in wire->sent when this returns.
  void send(const std::shared_ptr<FakeConnection> &wire, const wire::ControllerWireEnvelope &e) {
    server->handleEnvelope(e, wire);
  }
  // The returned message id is the one an answer carries as its request id.
  core::Uuid send(const std::shared_ptr<FakeConnection> &wire, Payload payload) {
    auto e = envelope(std::move(payload));
    send(wire, e);
    return e.messageID;
  }

  // Version 2.0 is what tests read back from the server. The protocol range is left at its
  // default, which the server accepts; the compatibility test fills it in itself.
  static Payload hello(std::string deviceID, std::string name = "Phone") {
    domain::DeviceHello hello;
    hello.deviceID = std::move(deviceID);
    hello.deviceName = std::move(name);
    hello.softwareVersion = domain::ControllerSoftwareVersion{"2.0", "17"};
    return Payload::Hello{hello};
  }

  // The last pairing result sent on `wire`, or none.
  static const Payload::PairingResult *pairingAnswer(const FakeConnection &wire) {
    // An accepted pairing is followed by the catalog and states, so its result is not the last
    // thing sent and the whole list is searched. The pointer refers into wire.sent: use it before
    // that list is cleared or added to.
    const Payload::PairingResult *answer = nullptr;
    for (const auto &sent : wire.sent)
      if (const auto *result = sent.payload.get<Payload::PairingResult>())
        answer = result;
    return answer;
  }

  // A controller paired before this run whose key is on file.
  void pairBeforehand(const std::string &id) {
    // Completes the pairing directly, with no connection and no wait for the key queue, and then
    // lets the server catch up with the changed pairing state. The fixture's code is "123456" each
    // time. A failed ASSERT leaves only this helper, so the test itself goes on.
    ASSERT_TRUE(server->pairing().complete(testing::pairingRequest(id, "123456", "Phone " + id)));
    server->syncPairingState();
  }

  // Needs pairBeforehand(id) first, since the hello counts only when the identity names a paired
  // controller with the same id. What the hello brought is cleared, so a test sees only later
  // traffic. A second call for the same id is a second connection of that device, and the server
  // cancels the older one.
  std::shared_ptr<FakeConnection> authorisedController(const std::string &id) {
    auto wire = connect("device:" + id);
    send(wire, hello(id, "Phone " + id));
    wire->sent.clear();
    return wire;
  }

  // The default behaviour is the one recordingAdapter advertises; any other name is refused before
  // it gets to such an adapter.
  domain::ClientAction action(std::string clientID, std::string behavior = "composer.submit") {
    domain::ClientAction action;
    action.clientID = std::move(clientID);
    action.behaviorID = std::move(behavior);
    return action;
  }
};

// Before start the status is "starting" and the code reads "------". Starting opens the code,
// makes the listener and starts the adapters; the later listener states then drive the published
// status by themselves.
TEST_F(Server, StartOpensPairingAndListensWithTheCodeAndTheAdvertisedPairingFlag) {
  std::vector<std::string> codes;
  server->observers.pairingCodeChanged = [&](const std::string &code, core::Date) { codes.push_back(code); };
  auto mac = recordingAdapter("mac", "Mac");
  server->registerAdapter(mac->adapter);
  EXPECT_EQ(server->status(), HostLinkStatus::starting());
  EXPECT_EQ(server->pairingCode(), "------");
  server->start();
  // A second start changes nothing: the checks below expect one listener, one code announced and
  // one start of the adapter.
  server->start();
  ASSERT_EQ(listenerStarts.size(), 1u);
  EXPECT_EQ(identities(listenerStarts[0]), std::vector<std::string>{"pair"});
  EXPECT_TRUE(listenerStarts[0].pairingAvailable);
  EXPECT_EQ(listenerStarts[0].service.name, "Studio");
  EXPECT_EQ(codes, std::vector<std::string>{"123456"});
  EXPECT_EQ(mac->starts, 1);

  std::vector<std::uint16_t> ports;
  server->observers.listenerReady = [&](std::uint16_t port) { ports.push_back(port); };
  server->listenerStateChanged({platform::ListenerState::Kind::ready, {}});
  EXPECT_EQ(server->status(), HostLinkStatus::available());
  EXPECT_EQ(ports, std::vector<std::uint16_t>{40001});
  server->listenerStateChanged({platform::ListenerState::Kind::failed, "Address in use"});
  EXPECT_EQ(server->status(), HostLinkStatus::failed("Address in use"));
}

// Where no controller's key could be stored, the server opens no code: the
// listener accepts none and advertises no pairing, a new code asked for
// makes none, nor does a revocation, and the window reads why, as it
// stands. Once a key can be stored, a code opens with no one asking, and
// the observers hear it; a revocation then opens one too.
TEST_F(Server, WhereNoKeyCanBeStoredNoCodeOpensUntilOneCan) {
  // Captured by reference below, so changing this string changes what the server is told at its
  // next look. The server made in SetUp has no such closure, hence the new one.
  std::optional<std::string> nowhere = "No pairing code: the key file cannot be written";
  adjustEnvironment = [&nowhere](HelperServerEnvironment &environment) {
    environment.keysStoredNowhere = [&nowhere] { return nowhere; };
  };
  server = makeServer();
  std::vector<std::pair<std::string, bool>> told;
  server->observers.pairingCodeChanged = [&told](const std::string &code, core::Date expiresAt) {
    // A code told with the distant past as its expiry is a closed one. The flag therefore says
    // whether the observer was told of an open code.
    told.emplace_back(code, expiresAt != core::distantPast());
  };
  // Looks at the newest listener only, so each call also checks that a restart caused by the step
  // before did not bring the code back. The ASSERT leaves just this lambda.
  auto expectClosed = [&](const std::string &why) {
    const auto availability = server->pairingAvailability();
    EXPECT_EQ(availability.kind, PairingAvailabilityKind::noKeyStore);
    EXPECT_EQ(availability.why, why);
    ASSERT_FALSE(listenerStarts.empty());
    const auto accepted = identities(listenerStarts.back());
    EXPECT_EQ(std::count(accepted.begin(), accepted.end(), "pair"), 0) << "no code's key accepted";
    EXPECT_FALSE(listenerStarts.back().pairingAvailable);
  };
  pairBeforehand("A");
  pairBeforehand("B");
  server->start();
  expectClosed(*nowhere);
  // Three routes that would otherwise open a code follow each other here: asking for one, syncing
  // the state and revoking a controller. Each must leave pairing closed while no key can be
  // stored.
  server->openPairing();
  server->syncPairingState();
  expectClosed(*nowhere);
  server->revokeController("A");
  expectClosed(*nowhere);
  // The reason changes while pairing stays closed, which checks that the text shown is the present
  // one and not the one from the start.
  nowhere = "No pairing code: the key file cannot be written, and the keyring is locked";
  server->keyStoreChanged();
  expectClosed(*nowhere);
  for (const auto &[code, open] : told)
    EXPECT_FALSE(open) << code;

  nowhere.reset();
  server->keyStoreChanged();
  EXPECT_EQ(server->pairingAvailability().kind, PairingAvailabilityKind::available);
  // A was revoked above, so only B is left beside the new code.
  EXPECT_EQ(identities(listenerStarts.back()), (std::vector<std::string>{"pair", "device:B"}));
  EXPECT_TRUE(listenerStarts.back().pairingAvailable);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().first, "123456");
  EXPECT_TRUE(told.back().second);

  // Closing the code first makes the revocation the step that has to open a new one.
  server->pairing().closePairing();
  server->revokeController("B");
  EXPECT_EQ(server->pairingAvailability().kind, PairingAvailabilityKind::available);
  EXPECT_TRUE(told.back().second);
}

// With nobody connected the row counts the paired; as soon as controllers are connected it counts
// those instead. Two paired and two connected reads "2 connected", not both numbers.
TEST_F(Server, TheControllersRowCountsConnectedBeforePaired) {
  EXPECT_EQ(server->controllersSummary(), "Not paired");
  pairBeforehand("A");
  EXPECT_EQ(server->controllersSummary(), "1 paired");
  pairBeforehand("B");
  authorisedController("A");
  authorisedController("B");
  EXPECT_EQ(server->controllersSummary(), "2 connected");
}

// After stop the last code is still shown, yet its 300 second window is dead: 400 virtual seconds
// pass without a new listener. A second stop is harmless, and the next start opens the code again.
TEST_F(Server, StopLeavesThePublishedStateAndAStartAfterItOpensANewWindow) {
  server->start();
  server->stop();
  server->stop();
  EXPECT_EQ(server->pairingCode(), "123456");
  EXPECT_FALSE(server->hasListener());
  executor.advance(400s); // the expiry no longer runs
  EXPECT_EQ(listenerStarts.size(), 1u);
  server->start();
  EXPECT_EQ(listenerStarts.size(), 2u);
  EXPECT_EQ(identities(listenerStarts[1]), std::vector<std::string>{"pair"});
}

// The id has the 36 characters of a UUID in text form, 32 digits and 4 hyphens. A second server on
// the same settings must read it back, since controllers know the host by it.
TEST_F(Server, TheHelperIDIsMadeOnceAndKept) {
  auto id = server->helperID();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(defaults.string(HelperServer::helperIDKey), id);
  EXPECT_EQ(makeServer()->helperID(), id);
}

// The order of the answers is part of the contract: the hello first, then the catalog, the
// clients' states and the dictation state. The state of "codex" precedes that of "mac" although
// "mac" registered first, so the order does not follow registration.
TEST_F(Server, APairedControllersHelloOnItsOwnKeyAuthorisesAndIsFollowedByTheInitialState) {
  auto mac = recordingAdapter("mac", "Mac");
  server->registerAdapter(mac->adapter);
  server->registerAdapter(recordingAdapter("codex", "Codex")->adapter);
  pairBeforehand("A");
  auto wire = connect("device:A");
  send(wire, hello("A"));
  EXPECT_EQ(wire->sentTypes(), (std::vector<std::string>{"hello", "clientCatalog", "clientState", "clientState",
                                                          "dictationState"}));
  EXPECT_EQ(wire->sent[2].payload.get<Payload::ClientState>()->body.clientID.rawValue, "codex");
  EXPECT_EQ(mac->controllersAuthorised, 1);
  EXPECT_EQ(server->status(), HostLinkStatus::connected());
  EXPECT_EQ(server->connectedControllerIDs(), std::set<std::string>{"A"});
  EXPECT_EQ(server->controllerSoftwareVersions().at("A").version, "2.0");
  EXPECT_EQ(server->controllersSummary(), "1 connected");
  auto answer = wire->sent[0].payload.get<Payload::Hello>()->body;
  EXPECT_EQ(answer.deviceID, server->helperID());
  EXPECT_FALSE(wire->sent[0].trace);
}

// The claimed id must agree with the identity of the connection's key, and that id must be paired.
// In each of the four cases the hello is still answered, but nothing follows it, the session stays
// without a device id and a catalog request gets no reply.
TEST_F(Server, AHelloAuthorisesOnlyTheControllerWhoseKeyTheConnectionUsed) {
  pairBeforehand("A");
  pairBeforehand("B");
  struct Case {
    const char *name;
    std::optional<std::string> identity;
    std::string claimed;
  };
  const Case cases[] = {
      {"another paired controller's id", "device:A", "B"},
      {"the code's connection", "pair", "A"},
      {"no identity at all", std::nullopt, "A"},
      {"an unpaired device", "device:C", "C"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = connect(c.identity);
    send(wire, hello(c.claimed));
    EXPECT_EQ(wire->sentTypes(), std::vector<std::string>{"hello"});
    auto session = server->sessionManager().session(wire.get());
    EXPECT_FALSE(session->authorized);
    EXPECT_FALSE(session->deviceID); // the claim is not taken either
    send(wire, Payload::ClientCatalogRequest{});
    EXPECT_EQ(wire->sent.size(), 1u);
  }
  EXPECT_TRUE(server->connectedControllerIDs().empty());
}

// The connection used A's key and claimed to be B. As the claim was not taken into its session,
// the end of that connection has no tie to B, and the lease B holds stays.
TEST_F(Server, AnImpostorsTeardownCannotReleaseTheRealControllersLeases) {
  pairBeforehand("A");
  pairBeforehand("B");
  authorisedController("B");
  server->interactionLeases().acquire(Resource::dictation, "B", "Phone B");
  auto impostor = connect("device:A");
  send(impostor, hello("B"));
  server->handleConnectionState(link::ControllerWireState::failed("reset"), impostor);
  EXPECT_TRUE(server->interactionLeases().isHeld(Resource::dictation, "B"));
}

// Before authorisation a ping is answered and most requests are dropped without a word. Dictation
// is the exception: it gets a failure that carries the request's id, and the action does not reach
// the dictation service.
TEST_F(Server, AnswersOfTheDispatcherBeforeAuthorisation) {
  auto wire = connect("pair");
  auto pingID = core::Uuid::random();
  auto ping = envelope(Payload::Ping{pingID});
  send(wire, ping);
  send(wire, ping); // the same message id again is a duplicate
  ASSERT_EQ(wire->sentTypes(), std::vector<std::string>{"pong"});
  EXPECT_EQ(wire->last<Payload::Pong>()->body, pingID);

  // Unauthorised requests other than dictation get nothing.
  wire->sent.clear();
  send(wire, Payload::ClientAction{action("mac")});
  send(wire, Payload::ClientRefresh{domain::ClientID("mac")});
  send(wire, Payload::ClientAssetRequest{{"mac", "token"}});
  send(wire, Payload::ClientCatalogRequest{});
  send(wire, Payload::PairingResult{});
  EXPECT_TRUE(wire->sent.empty());

  auto requestID = send(wire, Payload::DictationAction{domain::DictationActionStop{}});
  auto *result = wire->last<Payload::DictationActionResult>();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body.requestID, requestID);
  EXPECT_EQ(result->body.detail, "Controller is not authorised");
  EXPECT_EQ(result->body.failure, domain::DictationActionFailure::internalFailure);
  EXPECT_TRUE(wire->sent.back().trace);
  EXPECT_TRUE(dictation->queued.empty());

  // A connection without a session is not answered at all.
  auto stranger = std::make_shared<FakeConnection>();
  server->handleEnvelope(envelope(Payload::Ping{pingID}), stranger);
  EXPECT_TRUE(stranger->sent.empty());
}

// The host speaks major 34. An envelope with 35 means the host is the one to update, one with 33
// means the controller is. The issue outranks a listener that reports ready, and it stays until a
// hello with a fitting version arrives.
TEST_F(Server, AnIncompatibleEnvelopeIsRefusedAndACompatibleHelloClearsTheIssue) {
  server->start();
  auto wire = connect("pair");
  domain::DeviceHello newer;
  newer.deviceID = "A";
  // The range 35 to 36 leaves out 34, so there is no version both sides could settle on.
  newer.protocolSupport = domain::ControllerProtocolSupport{35, 36};
  auto e = envelope(Payload::Hello{newer});
  e.protocolMajor = 35;
  send(wire, e);
  auto *refusal = wire->last<Payload::PairingResult>();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->body.failure, domain::ControllerActionFailure::incompatibleVersion);
  ASSERT_TRUE(server->compatibilityIssue());
  EXPECT_EQ(server->compatibilityIssue()->target, domain::ControllerUpdateTarget::host);
  EXPECT_EQ(server->status(), HostLinkStatus::updateRequired());
  server->listenerStateChanged({platform::ListenerState::Kind::ready, {}});
  EXPECT_EQ(server->status(), HostLinkStatus::updateRequired());

  auto old = envelope(Payload::Ping{core::Uuid::random()});
  old.protocolMajor = 33;
  send(wire, old);
  EXPECT_EQ(server->compatibilityIssue()->target, domain::ControllerUpdateTarget::controller);

  send(wire, hello("A"));
  EXPECT_FALSE(server->compatibilityIssue());
  EXPECT_EQ(wire->outbound, (std::pair<std::int64_t, std::int64_t>{34, 0}));
}

// Each refusal counts as a failed attempt. Four cases are the limit here: a fifth would lock the
// code, as the lock-out test shows, and the right code further down would then be refused too.
TEST_F(Server, PairingAnswersAndTheListenerMovesToTheNewKeyHalfASecondLater) {
  server->start();
  auto wire = connect("pair");
  struct Case {
    const char *name;
    domain::PairingRequest request;
  };
  auto shortKey = testing::pairingRequest("A", "123456");
  // Cut to 16 bytes, which is too short for a controller's key, so the request fails although its
  // code is right.
  shortKey.persistentCredential.bytes.resize(16);
  const Case refused[] = {
      {"wrong code", testing::pairingRequest("A", "654321")},
      {"short key", shortKey},
      {"id with a space", testing::pairingRequest("A B", "123456")},
      {"a name past what the settings can hold", testing::pairingRequest("A", "123456", std::string(13 << 20, 'n'))},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    send(wire, Payload::PairingRequest{c.request});
    EXPECT_EQ(wire->last<Payload::PairingResult>()->body.failure, domain::ControllerActionFailure::unauthorized);
  }
  EXPECT_EQ(server->failedPairingAttempts(), 4);
  EXPECT_TRUE(server->pairedControllerRecords().empty());
  EXPECT_EQ(listenerStarts.size(), 1u); // refusals do not restart the listener

  wire->sent.clear();
  // The send only starts the pairing. Its result waits for the store on the key queue, so the sent
  // list must be empty until storeKeys has run both the queue and the executor.
  send(wire, Payload::PairingRequest{testing::pairingRequest("A", "123456")});
  EXPECT_TRUE(wire->sent.empty()) << "answered only once the key is stored";
  inProcess.storeKeys(executor);
  ASSERT_GE(wire->sent.size(), 2u);
  EXPECT_TRUE(wire->sent[0].payload.get<Payload::PairingResult>()->body.accepted);
  EXPECT_EQ(wire->sent.back().payload.type(), "dictationState");
  EXPECT_TRUE(server->sessionManager().session(wire.get())->authorized);
  EXPECT_EQ(server->status(), HostLinkStatus::connected());
  EXPECT_EQ(events.back().name, observability::ObservabilityEventName::pairingCompleted);

  // The restart waits 500 ms from the latest pairing. A pairs at 0 ms and B at 400 ms; at 800 ms
  // A's time has passed without a restart, and at 900 ms the single restart comes with both keys.
  // An early restart for A alone would make this fail at the first count.
  executor.advance(400ms);
  // A second pairing within the half second replaces the pending restart.
  server->pairing().openPairing();
  send(wire, Payload::PairingRequest{testing::pairingRequest("B", "123456")});
  inProcess.storeKeys(executor);
  executor.advance(400ms);
  EXPECT_EQ(listenerStarts.size(), 1u);
  executor.advance(100ms);
  ASSERT_EQ(listenerStarts.size(), 2u);
  // "pair" is missing because B's pairing closed the code, while both devices' own keys are now
  // accepted.
  EXPECT_EQ(identities(listenerStarts[1]), (std::vector<std::string>{"device:A", "device:B"}));
  EXPECT_FALSE(listenerStarts[1].pairingAvailable);
  EXPECT_TRUE(*listenerCancelled[0]);
}

// A pairing is answered only once its key is stored on the key queue; the
// main executor answers other requests meanwhile, and a pairing that comes
// then waits its turn and is looked at as it would have been after the
// first: refused when the first closed the window, accepted when the
// first's store failed.
TEST_F(Server, APairingIsAnsweredOnceItsKeyIsStoredAndOthersWaitTheirTurn) {
  // Run by hand, so that the store can fail for the first and not for the
  // second.
  core::ManualExecutor storeQueue;
  // Must be set before makeServer. With two executors the test decides when a store happens and,
  // separately, when its result gets to the server.
  inProcess.options.keyQueue = &storeQueue;
  struct Case {
    const char *name;
    int storeFailure;
    std::string first, second;
    std::optional<domain::ControllerActionFailure> firstFailure, secondFailure;
  };
  // One after the other on the same settings and keys: the second case
  // starts with the first's controller paired.
  const Case cases[] = {
      {"stored", 0, "A", "B", std::nullopt, domain::ControllerActionFailure::unauthorized},
      {"the store fails", EIO, "C", "D", domain::ControllerActionFailure::internalFailure, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    server = makeServer();
    server->start();
    // Zero means that saves succeed; another value is the error number they fail with. It is read
    // when the save runs, so it has to be in place before storeQueue is run below.
    keys.store.failSaves(c.storeFailure);
    auto first = connect("pair");
    auto second = connect("pair");
    send(first, Payload::PairingRequest{testing::pairingRequest(c.first, "123456")});
    send(second, Payload::PairingRequest{testing::pairingRequest(c.second, "123456")});
    // Runs the main executor but not the store, so both requests are held: the first waits for its
    // key, the second for the first.
    executor.runUntilIdle();
    EXPECT_EQ(first->last<Payload::PairingResult>(), nullptr);
    EXPECT_FALSE(server->pairing().isPaired(c.first));
    // The main executor is not held by the store.
    send(first, Payload::Ping{core::Uuid::random()});
    EXPECT_NE(first->last<Payload::Pong>(), nullptr);

    // Order matters here. The store runs the first save with the failure set, and the main
    // executor then takes the result and turns to the second pairing. Only after that is the
    // failure lifted, so the second save succeeds. Lifting it earlier would let the first one
    // through, and later would fail both.
    storeQueue.runUntilIdle();
    executor.runUntilIdle();
    keys.store.failSaves(0);
    // The second's store, where it got one.
    storeQueue.runUntilIdle();
    executor.runUntilIdle();
    ASSERT_NE(pairingAnswer(*first), nullptr);
    EXPECT_EQ(pairingAnswer(*first)->body.accepted, !c.firstFailure);
    EXPECT_EQ(pairingAnswer(*first)->body.failure, c.firstFailure);
    ASSERT_NE(pairingAnswer(*second), nullptr);
    EXPECT_EQ(pairingAnswer(*second)->body.failure, c.secondFailure);
    EXPECT_EQ(server->pairing().isPaired(c.first), !c.firstFailure);
    // Pairing and stored key must agree in each outcome: a refused controller is neither listed as
    // paired nor has a key left behind.
    EXPECT_EQ(keys.holds(c.first), !c.firstFailure);
    EXPECT_EQ(server->pairing().isPaired(c.second), !c.secondFailure);
    EXPECT_EQ(keys.holds(c.second), !c.secondFailure);
    server->stop();
  }
}

// The restart is set for half a second after the pairing. By then A is no longer paired, so there
// is no new key to accept and the listener is left as it is.
TEST_F(Server, AListenerUpgradeForARevokedControllerDoesNotRestartTheListener) {
  server->start();
  auto wire = connect("pair");
  send(wire, Payload::PairingRequest{testing::pairingRequest("A", "123456")});
  inProcess.storeKeys(executor);
  server->pairing().revoke("A"); // behind the server's back, as the window might
  executor.advance(1s);
  EXPECT_EQ(listenerStarts.size(), 1u);
}

// Ten paired controllers are the capacity. The right code is then refused as unauthorised, and
// revoking one opens pairing again. The next attempt gets as far as the key store, which fails,
// and that is reported as the host's own failure. The controller must not count as paired
// afterwards.
TEST_F(Server, WithTenPairedTheCodeIsRefusedAndAFailedKeySaveIsAnInternalFailure) {
  CapturedDiagnostics diagnostics(executor);
  for (int i = 0; i < 10; ++i)
    pairBeforehand("phone-" + std::to_string(i));
  EXPECT_EQ(server->pairingAvailability().kind, PairingAvailabilityKind::atCapacity);
  auto wire = connect("pair");
  server->pairing().closePairing();
  // Ten paired: the code is not acceptable at all.
  send(wire, Payload::PairingRequest{testing::pairingRequest("new", "123456")});
  EXPECT_EQ(wire->last<Payload::PairingResult>()->body.failure, domain::ControllerActionFailure::unauthorized);

  server->revokeController("phone-0");
  EXPECT_EQ(server->pairingAvailability().kind, PairingAvailabilityKind::available);
  std::vector<std::string> refusals;
  server->observers.pairingRefused = [&](const std::string &why) { refusals.push_back(why); };
  keys.store.failSaves(EIO);
  send(wire, Payload::PairingRequest{testing::pairingRequest("new", "123456")});
  inProcess.storeKeys(executor);
  EXPECT_EQ(wire->last<Payload::PairingResult>()->body.failure, domain::ControllerActionFailure::internalFailure);
  // The journal names the cause in a diagnostic, and records no pairing
  // as completed; the console gets the store's sentence.
  EXPECT_EQ(diagnostics.codes(), (std::vector<std::string>{"pairing.keyNotStored.error"}));
  for (const auto &event : events)
    EXPECT_NE(event.name, observability::ObservabilityEventName::pairingCompleted);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_TRUE(refusals[0].starts_with("Pairing refused: The controller's key could not be stored: ")) << refusals[0];
  EXPECT_FALSE(server->pairing().isPaired("new"));
}

// Sixteen pairings wait while one's key is stored; the next is refused at
// once as the host's own failure (not as the limit of paired controllers,
// which a controller shows as too many), journalled, and said once. The
// waiting ones are answered in order once the queue runs: the first's
// store failed, so the next is stored and paired, and the window it closed
// refuses the rest.
TEST_F(Server, PastSixteenWaitingPairingsTheNextIsAnInternalFailureAndTheWaitingAreAnsweredInOrder) {
  CapturedDiagnostics diagnostics(executor);
  server->start();
  std::vector<std::string> refusals;
  server->observers.pairingRefused = [&](const std::string &why) { refusals.push_back(why); };
  // While this hold is in place the first save cannot finish, so each later request has to queue
  // behind it.
  auto hold = inProcess.holdKeyQueue();
  keys.store.failSaves(EIO);
  std::vector<std::shared_ptr<FakeConnection>> wires;
  // Makes 1 + 16 + 2 = 19 requests: number 0 has its key being stored, 1 to 16 wait, and 17 and 18
  // are past the bound and refused at once.
  for (std::size_t i = 0; i < 1 + HelperServer::maximumWaitingPairings + 2; ++i) {
    wires.push_back(connect("pair"));
    send(wires.back(), Payload::PairingRequest{testing::pairingRequest("P" + std::to_string(i), "123456")});
  }
  executor.runUntilIdle();
  for (std::size_t i = 0; i < wires.size(); ++i) {
    SCOPED_TRACE(i);
    const auto *answer = wires[i]->last<Payload::PairingResult>();
    if (i <= HelperServer::maximumWaitingPairings) {
      EXPECT_EQ(answer, nullptr) << "waits";
      continue;
    }
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->body.failure, domain::ControllerActionFailure::internalFailure);
  }
  // Both refusals are journalled, but the observer hears one sentence for the two, so a crowd does
  // not repeat the same line to the user.
  EXPECT_EQ(diagnostics.codes(),
            (std::vector<std::string>{"pairing.tooManyWaiting.error", "pairing.tooManyWaiting.error"}));
  for (const auto &event : events)
    EXPECT_NE(event.name, observability::ObservabilityEventName::pairingCompleted);
  EXPECT_EQ(refusals, (std::vector<std::string>{"Pairing refused: 16 pairings already wait while a controller's key "
                                                "is stored; try again in a moment"}));

  std::vector<std::string> answered;
  // The hook goes on the 17 unanswered connections only. One shared list shows the order across
  // connections, which their separate sent lists could not.
  for (std::size_t i = 0; i <= HelperServer::maximumWaitingPairings; ++i)
    wires[i]->onSend = [&answered, i](const FakeConnection::Sent &sent) {
      if (sent.payload.get<Payload::PairingResult>())
        answered.push_back("P" + std::to_string(i));
    };
  hold->release();
  // Waits until the first save has run and failed, before failures are switched off. The main
  // executor has not run since, so the second save has not begun and will be the one that
  // succeeds.
  inProcess.keyQueue.sync(); // the first's store, refused
  keys.store.failSaves(0);
  inProcess.storeKeys(executor);
  std::vector<std::string> inOrder;
  for (std::size_t i = 0; i <= HelperServer::maximumWaitingPairings; ++i)
    inOrder.push_back("P" + std::to_string(i));
  EXPECT_EQ(answered, inOrder);
  // Number 0 failed to store, so the code stayed open for number 1. Its pairing closed the code,
  // and numbers 2 to 16 find it closed.
  EXPECT_EQ(pairingAnswer(*wires[0])->body.failure, domain::ControllerActionFailure::internalFailure);
  EXPECT_TRUE(pairingAnswer(*wires[1])->body.accepted);
  for (std::size_t i = 2; i <= HelperServer::maximumWaitingPairings; ++i)
    EXPECT_EQ(pairingAnswer(*wires[i])->body.failure, domain::ControllerActionFailure::unauthorized);
  EXPECT_EQ(server->pairedControllerRecords().size(), 1u);
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_TRUE(refusals[1].starts_with("Pairing refused: The controller's key could not be stored")) << refusals[1];

  // Once the crowd is gone, the next one past the bound is said again.
  hold = inProcess.holdKeyQueue();
  // Number 1's pairing closed the code, so a new one is needed for these requests to wait at all.
  // There are 18 of them now: one storing, sixteen waiting and one refused, hence exactly one more
  // sentence.
  server->pairing().openPairing();
  for (std::size_t i = 0; i < 1 + HelperServer::maximumWaitingPairings + 1; ++i)
    send(connect("pair"), Payload::PairingRequest{testing::pairingRequest("Q" + std::to_string(i), "123456")});
  ASSERT_EQ(refusals.size(), 3u);
  EXPECT_EQ(refusals[2], refusals[0]);
  hold->release();
  inProcess.storeKeys(executor);
}

// Each refusal is decided before the adapter is asked, so nothing is performed. An empty behaviour
// and an unadvertised one share their sentence but differ in the failure, which is why the table
// checks both.
TEST_F(Server, ClientActionsFailWithTheirOwnAnswerAndARepeatGetsTheCachedOne) {
  auto mac = recordingAdapter("mac", "Mac");
  server->registerAdapter(mac->adapter);
  pairBeforehand("A");
  auto wire = authorisedController("A");

  auto emptyBehavior = action("mac", "");
  auto stale = action("mac");
  // The adapter is at revision 3, so an action made for revision 2 is refused: the controller may
  // have been showing a different meaning for the same control.
  stale.expectedMappingRevision = 2;
  struct Case {
    const char *name;
    domain::ClientAction action;
    domain::ClientActionFailure failure;
    std::string detail;
  };
  const Case cases[] = {
      {"unknown client", action("nowhere"), domain::ClientActionFailure::unknownClient,
       "No Host adapter is registered for nowhere"},
      {"empty behaviour", emptyBehavior, domain::ClientActionFailure::invalidRequest,
       "The requested client behavior is invalid or is not advertised"},
      {"behaviour not in the manifest", action("mac", "dock.open"), domain::ClientActionFailure::unsupportedAction,
       "The requested client behavior is invalid or is not advertised"},
      {"stale mapping", stale, domain::ClientActionFailure::verificationFailed,
       "The client mapping changed; refresh and try again"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    wire->sent.clear();
    auto e = envelope(Payload::ClientAction{c.action});
    send(wire, e);
    auto *result = wire->last<Payload::ClientActionResult>();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->body.failure, c.failure);
    EXPECT_EQ(result->body.detail, c.detail);
    EXPECT_TRUE(wire->sent.back().trace);
    auto repeat = e;
    // The same message id a second time gets the stored answer with an equal payload, instead of
    // being judged again.
    send(wire, repeat);
    ASSERT_EQ(wire->sent.size(), 2u);
    EXPECT_EQ(wire->sent[1].payload, wire->sent[0].payload);
    EXPECT_EQ(events.back().failureCode, core::enumName(c.failure));
  }
  EXPECT_TRUE(mac->performed.empty());
}

// Results are remembered by message id and not by connection, so a controller that lost its link
// can repeat the request and learn the outcome without the action running twice. While the action
// still runs, a repeat gets nothing; the answer goes to the connection that asked first.
TEST_F(Server, AnActionRunsOnceAndItsResultIsAnsweredAgainOnAnotherConnection) {
  auto mac = recordingAdapter("mac", "Mac");
  // The client's domain comes with its registration.
  server->registerAdapter({mac->adapter, observability::ObservabilityDomain::mac});
  pairBeforehand("A");
  auto first = authorisedController("A");
  auto e = envelope(Payload::ClientAction{action("mac")});
  send(first, e);
  ASSERT_EQ(mac->performed.size(), 1u);

  pairBeforehand("B");
  auto second = authorisedController("B");
  send(second, e); // still running: dropped
  EXPECT_TRUE(second->sent.empty());

  domain::ClientActionResult result;
  // The result has to carry the request's id, as a client's own result does, so that the answer
  // can be matched to its request.
  result.requestID = e.messageID;
  result.clientID = "mac";
  result.success = true;
  mac->complete(result);
  ASSERT_EQ(first->sentTypes(), std::vector<std::string>{"clientActionResult"});
  auto e2 = e;
  send(second, e2);
  EXPECT_EQ(second->sentTypes(), std::vector<std::string>{"clientActionResult"});
  EXPECT_EQ(mac->performed.size(), 1u);
  // Both events of the answered request, with the request's trace.
  ASSERT_GE(events.size(), 2u);
  // These are still the last two events after the repeat, so handing out a remembered result adds
  // no second "resultSent" to the record. An untraced request takes its message id as its trace
  // id.
  EXPECT_EQ(events[events.size() - 2].name, observability::ObservabilityEventName::techniqueCompleted);
  EXPECT_EQ(events.back().name, observability::ObservabilityEventName::resultSent);
  EXPECT_EQ(events.back().trace->traceID, e.messageID);
  EXPECT_EQ(events.back().domain, observability::ObservabilityDomain::mac);
}

// A refresh of an unknown client is answered with a failed action result, while an asset that
// cannot be given is met with silence: an unknown token, a client with no asset handler and an
// unknown client all send nothing.
TEST_F(Server, RefreshAndAssetRequestsOfAuthorisedControllers) {
  auto mac = recordingAdapter("mac", "Mac");
  server->registerAdapter(mac->adapter);
  domain::ClientManifest iconsManifest;
  iconsManifest.id = "icons";
  iconsManifest.displayName = "Icons";
  ClosureHostClientAdapter::Handlers handlers;
  handlers.stateProvider = [] { return fallbackClientSnapshot("icons"); };
  handlers.assetHandler = [](const domain::ClientAssetRequest &request,
                             AdapterCompletion<std::optional<domain::ClientAsset>> done) {
    if (request.token == "known")
      done(std::optional<domain::ClientAsset>(domain::ClientAsset{request.clientID, request.token, "image/png", {}}));
    else
      done(std::optional<domain::ClientAsset>());
  };
  server->registerAdapter(std::make_shared<ClosureHostClientAdapter>(iconsManifest, handlers));
  pairBeforehand("A");
  auto wire = authorisedController("A");

  auto refreshID = send(wire, Payload::ClientRefresh{domain::ClientID("nowhere")});
  auto *unknown = wire->last<Payload::ClientActionResult>();
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->body.requestID, refreshID);
  EXPECT_EQ(unknown->body.failure, domain::ClientActionFailure::unknownClient);
  EXPECT_EQ(unknown->body.detail, "No Host adapter is registered for nowhere");
  send(wire, Payload::ClientRefresh{domain::ClientID("mac")});
  EXPECT_EQ(wire->last<Payload::ClientState>()->body.detail, "state of mac");

  wire->sent.clear();
  send(wire, Payload::ClientAssetRequest{{"icons", "missing"}});
  send(wire, Payload::ClientAssetRequest{{"mac", "known"}}); // no asset callback
  send(wire, Payload::ClientAssetRequest{{"nowhere", "known"}});
  EXPECT_TRUE(wire->sent.empty());
  send(wire, Payload::ClientAssetRequest{{"icons", "known"}});
  ASSERT_EQ(wire->sentTypes(), std::vector<std::string>{"clientAsset"});
  EXPECT_EQ(wire->last<Payload::ClientAsset>()->body.token, "known");
}

// Four inputs go in and two reach the client. Sequence 5 passes, 4 is older than the last one and
// dropped, 6 names mapping revision 1 while the client is at 3, and 7 passes. An input that names
// no revision is not checked against the mapping. Nothing is sent back in any case.
TEST_F(Server, RealtimeInputPassesTheGateAndTheMappingCheckWithoutAnswer) {
  auto mac = recordingAdapter("mac", "Mac");
  server->registerAdapter(mac->adapter);
  pairBeforehand("A");
  auto wire = authorisedController("A");
  domain::ClientRealtimeAction input;
  input.clientID = "mac";
  input.behaviorID = "composer.submit";
  input.interaction.type = domain::ClientInteractionType::dial;
  input.interaction.delta = 1;
  auto staleInput = input;
  staleInput.expectedMappingRevision = 1;
  send(wire, envelope(Payload::ClientRealtime{input}, 5));
  send(wire, envelope(Payload::ClientRealtime{input}, 4));
  send(wire, envelope(Payload::ClientRealtime{staleInput}, 6));
  send(wire, envelope(Payload::ClientRealtime{input}, 7));
  EXPECT_EQ(mac->realtime.size(), 2u);
  EXPECT_TRUE(wire->sent.empty());
}

// The gate remembers a stream per behaviour and has limited room. An input is therefore checked
// before it is remembered; otherwise 2000 refused names would use up the room and the valid ones
// after them would be turned away.
TEST_F(Server, RealtimeInputIsCheckedLikeAnActionBeforeTheSessionRemembersIt) {
  auto mac = recordingAdapter("mac", "Mac");
  server->registerAdapter(mac->adapter);
  pairBeforehand("A");
  auto wire = authorisedController("A");
  auto input = [](std::string behavior, domain::ClientInteraction interaction) {
    domain::ClientRealtimeAction action;
    action.clientID = "mac";
    action.behaviorID = std::move(behavior);
    action.interaction = std::move(interaction);
    return action;
  };
  domain::ClientInteraction turn;
  turn.type = domain::ClientInteractionType::dial;
  turn.delta = 1;
  domain::ClientInteraction bare; // a dial without its steps
  bare.type = domain::ClientInteractionType::dial;

  // Far more fresh behaviour ids than a session may remember, of 4 KB (too
  // long) or short and not advertised: none is remembered or handled.
  std::uint64_t sequence = 1;
  for (int index = 0; index < 1000; ++index) {
    send(wire, envelope(Payload::ClientRealtime{input(std::to_string(index) + std::string(4096, 'x'), turn)},
                        sequence++));
    send(wire, envelope(Payload::ClientRealtime{input("fresh." + std::to_string(index), turn)}, sequence++));
  }
  const domain::ClientRealtimeAction refused[] = {
      input("composer.submit", bare),
      input("", turn),
      input(std::string(domain::ClientAction::maximumBehaviorIDLength + 1, 'x'), turn),
      input("composer", turn), // a part's owner is not advertised by its part
  };
  for (const auto &each : refused)
    send(wire, envelope(Payload::ClientRealtime{each}, sequence++));
  EXPECT_TRUE(mac->realtime.empty());

  // An advertised behaviour and a part of one still find room.
  send(wire, envelope(Payload::ClientRealtime{input("composer.submit", turn)}, sequence++));
  send(wire, envelope(Payload::ClientRealtime{input("composer.submit.part", turn)}, sequence++));
  ASSERT_EQ(mac->realtime.size(), 2u);
  EXPECT_EQ(mac->realtime[1].behaviorID, "composer.submit.part");
  // So do the shared joystick routing's two behaviours, which no client
  // advertises under these names.
  domain::ClientInteraction move;
  move.type = domain::ClientInteractionType::joystickMove;
  move.x = 0.5;
  move.y = 0;
  send(wire, envelope(Payload::ClientRealtime{input("client.joystick.pointer", move)}, sequence++));
  send(wire, envelope(Payload::ClientRealtime{input("client.joystick.scroll", move)}, sequence++));
  ASSERT_EQ(mac->realtime.size(), 4u);
  EXPECT_EQ(mac->realtime[3].behaviorID, "client.joystick.scroll");

  // Fresh parts of an advertised behaviour fill the session's memory up to
  // its bound, and no further.
  for (int index = 0; index < 300; ++index)
    send(wire, envelope(Payload::ClientRealtime{input("composer.submit.p" + std::to_string(index), turn)},
                        sequence++));
  // The total includes the four streams accepted above, so the last four places of the bound were
  // already gone and only the first maximumStreams - 4 of the 300 parts get in.
  EXPECT_EQ(mac->realtime.size(), HostRealtimeInputGate::maximumStreams);

  // The memory goes with the session: a new connection starts afresh.
  server->handleConnectionState(link::ControllerWireState::cancelled(), wire);
  auto again = authorisedController("A");
  // This name, the last of the 300, was beyond the bound before. It also comes with sequence 1, so
  // both the room and the remembered sequence numbers start again with the new session.
  send(again, envelope(Payload::ClientRealtime{input("composer.submit.p299", turn)}, 1));
  EXPECT_EQ(mac->realtime.size(), HostRealtimeInputGate::maximumStreams + 1);
}

// The first start takes the dictation lease for A, and the lease notes which client it is for. B's
// start and B's stop are both refused with the name A gave in its hello. Choosing a model needs no
// lease, so that goes through even while A is dictating.
TEST_F(Server, DictationLeaseConflictsAreAnsweredAsBusyWithTheHoldersName) {
  pairBeforehand("A");
  pairBeforehand("B");
  auto kitchen = connect("device:A");
  send(kitchen, hello("A", "Kitchen"));
  auto desk = authorisedController("B");

  send(kitchen, Payload::DictationAction{domain::DictationActionStart{domain::ClientID("codex")}});
  ASSERT_EQ(dictation->queued.size(), 1u);
  EXPECT_EQ(server->dictationLeaseClient(), domain::ClientID("codex"));

  for (Payload payload : {Payload(Payload::DictationAction{domain::DictationActionStart{domain::ClientID("mac")}}),
                          Payload(Payload::DictationAction{domain::DictationActionStop{}})}) {
    desk->sent.clear();
    send(desk, payload);
    auto *busy = desk->last<Payload::DictationActionResult>();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->body.detail, "Kitchen is using dictation");
    EXPECT_EQ(busy->body.failure, domain::DictationActionFailure::controllerBusy);
  }
  send(desk, Payload::DictationAction{domain::DictationActionSelectModel{"small"}});
  EXPECT_EQ(dictation->queued.size(), 2u);

  // A failed start gives the lease back.
  auto startID = dictation->queued[0].second;
  // The id must be the one of the queued start, since that is how the server finds whom to answer
  // and which lease to give back.
  dictation->onResult({startID, false, "no microphone", domain::DictationActionFailure::microphoneDenied});
  EXPECT_FALSE(server->interactionLeases().owner(Resource::dictation));
  EXPECT_FALSE(server->dictationLeaseClient());
  EXPECT_EQ(kitchen->last<Payload::DictationActionResult>()->body.requestID, startID);
}

// A handshake that failed after offering the code's identity.
link::ControllerWireState wrongKeyFor(std::string identity) {
  // The rejected identity is what makes this more than a broken connection: it says that the peer
  // named a known identity and had the wrong key for it.
  auto state = link::ControllerWireState::failed("handshake failed");
  state.rejectedPresharedKeyIdentity = std::move(identity);
  return state;
}

// Every harmless kind is repeated five times, as many as lock the code below, so a kind that was
// counted by mistake would show as a lock-out. In each case the session is removed and the
// connection cancelled.
TEST_F(Server, OnlyHandshakesThatGuessedTheCodeCountTowardsTheLockOut) {
  server->start();
  struct Case {
    const char *name;
    link::ControllerWireState state;
  };
  const Case harmless[] = {
      {"a bare connect and close", link::ControllerWireState::failed("connection reset")},
      {"a paired controller's wrong key", wrongKeyFor("device:A")},
      {"a cancelled connection", link::ControllerWireState::cancelled()},
  };
  for (const auto &c : harmless) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 5; ++i) {
      auto wire = connect();
      server->handleConnectionState(c.state, wire);
      EXPECT_FALSE(server->sessionManager().session(wire.get()));
      EXPECT_GE(wire->cancelCount, 1);
    }
    EXPECT_EQ(server->failedPairingAttempts(), 0);
    EXPECT_EQ(server->pairingAvailability().kind, PairingAvailabilityKind::available);
  }
  EXPECT_EQ(listenerStarts.size(), 1u);

  for (int i = 0; i < 5; ++i)
    server->handleConnectionState(wrongKeyFor("pair"), connect());
  EXPECT_EQ(server->failedPairingAttempts(), 5);
  EXPECT_EQ(server->pairingAvailability().kind, PairingAvailabilityKind::lockedOut);
  ASSERT_EQ(listenerStarts.size(), 2u);
  // When locked, the listener is made again with no credentials at all: the code's key is gone and
  // nobody is paired yet.
  EXPECT_TRUE(identities(listenerStarts[1]).empty());
  EXPECT_FALSE(listenerStarts[1].pairingAvailable);

  // A failure of an authorised controller is no pairing attempt.
  server->revokeController("nobody");
  pairBeforehand("A");
  server->pairing().openPairing();
  server->syncPairingState();
  auto wire = authorisedController("A");
  server->handleConnectionState(wrongKeyFor("pair"), wire);
  EXPECT_EQ(server->failedPairingAttempts(), 0);
}

// The published status is the best that the remaining sessions allow. With A connected it stays
// "connected" whatever others do; when A leaves, the connection still waiting to pair makes it
// "authenticating"; without that one too it falls back to "available".
TEST_F(Server, AfterATeardownTheStatusFollowsWhoIsLeft) {
  server->start();
  pairBeforehand("A");
  pairBeforehand("B");
  auto a = authorisedController("A");
  auto waiting = connect("pair");
  server->handleConnectionState(link::ControllerWireState::ready(), waiting);
  EXPECT_EQ(server->status(), HostLinkStatus::connected()); // not "Authenticating" while A is connected
  auto b = authorisedController("B");
  server->handleConnectionState(link::ControllerWireState::cancelled(), b);
  EXPECT_EQ(server->status(), HostLinkStatus::connected());
  EXPECT_EQ(server->connectedControllerIDs(), std::set<std::string>{"A"});
  EXPECT_FALSE(server->controllerSoftwareVersions().contains("B"));
  server->handleConnectionState(link::ControllerWireState::cancelled(), a);
  EXPECT_EQ(server->status(), HostLinkStatus::authenticating());
  // A connection that reports waiting is given up: it is cancelled and its session dropped, not
  // kept in the hope that the route returns.
  server->handleConnectionState(link::ControllerWireState::waiting("no route"), waiting);
  EXPECT_EQ(waiting->cancelCount, 1);
  EXPECT_EQ(server->status(), HostLinkStatus::available());
  auto paired = server->pairedControllers();
  ASSERT_EQ(paired.size(), 2u);
  // Being disconnected does not unpair: both records remain, only without a connection and without
  // a known version.
  EXPECT_FALSE(paired[0].isConnected);
  EXPECT_FALSE(paired[0].softwareVersion);
}

// Leases belong to the device and not to one connection, so the end of the older link releases
// them although a newer one is up. Each registered client hears of both releases, and a dictation
// under way is cancelled. The status looks at the sessions that are left and stays connected.
TEST_F(Server, TheOlderConnectionsTeardownReleasesTheDevicesLeasesButKeepsTheStatus) {
  auto mac = recordingAdapter("mac", "Mac");
  server->registerAdapter(mac->adapter);
  pairBeforehand("A");
  auto older = authorisedController("A");
  auto newer = authorisedController("A");
  EXPECT_EQ(older->cancelCount, 1);
  server->interactionLeases().acquire(Resource::dictation, "A", "Phone A");
  server->interactionLeases().acquire(Resource::joystick, "A", "Phone A");
  server->handleConnectionState(link::ControllerWireState::cancelled(), older);
  EXPECT_FALSE(server->interactionLeases().owner(Resource::dictation));
  EXPECT_EQ(mac->released, (std::vector<std::string>{"dictation of A", "joystick of A"}));
  ASSERT_EQ(dictation->queued.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<domain::DictationActionCancel>(dictation->queued[0].first));
  EXPECT_EQ(server->status(), HostLinkStatus::connected());
}

// Neither route waits for the connection to report its end. Revoking A and stopping the server
// both release what the controllers held at once, and the client is told once per lease. The
// listener is made again after the revocation without A's key.
TEST_F(Server, RevokingAndStoppingReleaseLeasesOfControllersWithoutSessions) {
  auto mac = recordingAdapter("mac", "Mac");
  server->registerAdapter(mac->adapter);
  server->start();
  pairBeforehand("A");
  pairBeforehand("B");
  auto a = authorisedController("A");
  server->interactionLeases().acquire(Resource::dictation, "A", "Phone A");
  server->revokeController("A");
  EXPECT_EQ(a->cancelCount, 1);
  EXPECT_FALSE(server->interactionLeases().owner(Resource::dictation));
  EXPECT_EQ(dictation->queued.size(), 1u);
  EXPECT_EQ(identities(listenerStarts.back()), (std::vector<std::string>{"pair", "device:B"}));

  authorisedController("B");
  server->interactionLeases().acquire(Resource::joystick, "B", "Phone B");
  server->stop();
  EXPECT_EQ(mac->released, (std::vector<std::string>{"dictation of A", "joystick of B"}));
  EXPECT_TRUE(server->sessionManager().empty());
  EXPECT_FALSE(server->hasListener());
  executor.advance(10s); // the lapse of a lease already released reaches no one
  EXPECT_EQ(mac->released.size(), 2u);
}

// Connections on the pairing identity that ask for nothing (50 were once
// held a minute after the code was used) are closed: each past its bound,
// the oldest past the cap, every one as pairing closes. Closing one is a
// cancel, never a failed pairing attempt; one that asked, and a paired
// controller's connection, are kept.
TEST_F(Server, PairingConnectionsThatAskForNothingAreClosedAndNoneCountsAsAFailedAttempt) {
  pairBeforehand("B");
  server->start();
  // Accepting alone does not complete a handshake, so each connection also reports ready, as a
  // live one would.
  auto ready = [&](std::optional<std::string> identity) {
    auto wire = connect(std::move(identity));
    server->handleConnectionState(link::ControllerWireState::ready(), wire);
    return wire;
  };
  auto asking = ready("pair");
  // The wrong code is deliberate. It marks this connection as one that asked, and it sets the
  // count of failed attempts to 1, so that any later change in the count would show.
  send(asking, Payload::PairingRequest{testing::pairingRequest("A", "654321")});
  ASSERT_EQ(server->failedPairingAttempts(), 1);
  auto paired = ready("device:B");

  std::vector<std::shared_ptr<FakeConnection>> idle;
  for (std::size_t index = 0; index < maximumConnectionsWaitingToPair + 2; ++index) {
    idle.push_back(ready("pair"));
    // Spaces the connections by a millisecond so that their ages differ and "the oldest" has one
    // meaning. The two beyond the cap push out numbers 0 and 1.
    executor.advance(1ms);
  }
  EXPECT_EQ(idle[0]->cancelCount, 1) << "the oldest past the cap";
  EXPECT_EQ(idle[1]->cancelCount, 1);
  EXPECT_EQ(idle[2]->cancelCount, 0);
  // The newest connection was already 1 ms old, so it is now 19 ms short of its bound. The 20 ms
  // further down take it 1 ms past it, and with it all the older ones.
  executor.advance(pairingRequestBound - 20ms);
  EXPECT_EQ(idle.back()->cancelCount, 0) << "within its bound";
  executor.advance(20ms);
  for (std::size_t index = 0; index < idle.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(idle[index]->cancelCount, 1);
    // Reports the end of each link as the connection would after a cancel, and the check below
    // shows that this does not count as a wrong code.
    server->handleConnectionState(link::ControllerWireState::cancelled(), idle[index]);
  }
  EXPECT_EQ(asking->cancelCount, 0) << "it asked";
  EXPECT_EQ(paired->cancelCount, 0);
  EXPECT_EQ(server->failedPairingAttempts(), 1) << "a closed connection is no attempt";

  // Pairing closes (the window's time is up): every one still waiting goes.
  executor.advance(300s - pairingRequestBound - 100ms);
  ASSERT_EQ(server->pairingAvailability().kind, PairingAvailabilityKind::available);
  auto late = ready("pair");
  executor.advance(200ms);
  ASSERT_EQ(server->pairingAvailability().kind, PairingAvailabilityKind::expired);
  EXPECT_EQ(late->cancelCount, 1) << "closed as pairing closed, before its bound";
  EXPECT_EQ(asking->cancelCount, 0);
  EXPECT_EQ(server->failedPairingAttempts(), 1);
}

// At 300 s the code's key leaves the listener by way of a restart. The text of the code is still
// readable afterwards, so a caller must ask pairingAvailability(), not the code, whether pairing
// is open.
TEST_F(Server, ExpiryOfTheWindowRestartsTheListenerWithoutTheCode) {
  server->start();
  executor.advance(300s);
  EXPECT_EQ(server->pairingAvailability().kind, PairingAvailabilityKind::expired);
  ASSERT_EQ(listenerStarts.size(), 2u);
  EXPECT_TRUE(identities(listenerStarts[1]).empty());
  EXPECT_EQ(server->pairingCode(), "123456");
}

// A keychain unlocked after the start: the listener takes the key it can
// read now, on a new port, and only then; the controllers already connected
// stay connected.
TEST_F(Server, AKeyReadableOnlyAfterTheStartReachesANewListenerAndConnectedControllersStay) {
  PartlyReadableKeys partly(keys.keys);
  keyStore = &partly;
  server = makeServer();
  pairBeforehand("A");
  pairBeforehand("B");
  // Set after both pairings, because the keys had to be stored first. From here on A is paired but
  // its key cannot be read.
  partly.unreadable = {"A"};
  server->start();
  ASSERT_EQ(listenerStarts.size(), 1u);
  EXPECT_EQ(identities(listenerStarts[0]), (std::vector<std::string>{"pair", "device:B"}));
  auto b = authorisedController("B");
  auto pairing = connect("pair");

  // Nothing new to read: the listener and its port stay.
  server->refreshListenerCredentials();
  EXPECT_EQ(listenerStarts.size(), 1u);

  partly.unreadable.clear();
  // The refresh compares what can be read now with what the listener has, and makes a new one only
  // for a difference. That is why the calls before and after this one leave the count alone.
  server->refreshListenerCredentials();
  ASSERT_EQ(listenerStarts.size(), 2u);
  EXPECT_EQ(identities(listenerStarts[1]), (std::vector<std::string>{"pair", "device:A", "device:B"}));
  EXPECT_TRUE(listenerStarts[1].pairingAvailable);
  EXPECT_TRUE(*listenerCancelled[0]);
  // The old listener is cancelled, but connections it accepted belong to the server's sessions and
  // go on, the one still waiting to pair included.
  for (const auto &wire : {b, pairing}) {
    EXPECT_EQ(wire->cancelCount, 0);
    EXPECT_NE(server->sessionManager().session(wire.get()), nullptr);
  }
  EXPECT_TRUE(server->sessionManager().session(b.get())->authorized);
  EXPECT_EQ(server->connectedControllerIDs(), (std::set<std::string>{"B"}));
  server->refreshListenerCredentials();
  EXPECT_EQ(listenerStarts.size(), 2u);

  // A stopped server makes no listener for it.
  server->stop();
  // The readable set differs again, so a running server would restart its listener here. The
  // stopped one must not.
  partly.unreadable = {"B"};
  server->refreshListenerCredentials();
  EXPECT_EQ(listenerStarts.size(), 2u);
}

// A handshake that named an identity the listener had no key for.
link::ControllerWireState unlistedIdentity(std::string identity) {
  auto state = link::ControllerWireState::failed("handshake failed");
  // Unlike a rejected identity, this one was not found at all, so no key was compared. The server
  // can only tell from its own pairing records whether the name means a controller it knows.
  state.unknownPresharedKeyIdentity = std::move(identity);
  return state;
}

// A paired controller whose key the locked keychain keeps from the listener
// is refused by the handshake, as any unknown key is; the host says so once
// per controller (console and Controller page) until the keychain is
// unlocked, and says nothing of identities that name no paired controller
// or whose key the listener has.
TEST_F(Server, APairedControllerWhoseKeyIsLockedAwayIsSaidOnceUntilTheKeychainIsUnlocked) {
  PartlyReadableKeys partly(keys.keys);
  keyStore = &partly;
  server = makeServer();
  pairBeforehand("A");
  pairBeforehand("B");
  partly.unreadable = {"A"};
  server->start();
  std::vector<std::string> said;
  server->observers.controllerKeyLocked = [&](const PairedControllerRecord &controller) {
    said.push_back(controller.id + " " + controller.name);
  };
  int changes = 0;
  // Counts the general change notices, since the window redraws from those and not from the
  // observer above.
  server->addChangeObserver([&] { ++changes; });
  auto fails = [&](const std::string &identity) { server->handleConnectionState(unlistedIdentity(identity), connect()); };
  auto keyLocked = [&] {
    std::vector<std::string> ids;
    for (const auto &controller : server->pairedControllers())
      if (controller.keyLocked)
        ids.push_back(controller.id);
    return ids;
  };

  // None of these may be announced: an unpaired device, the code, an id without its prefix, a
  // prefix without an id, and B, which is paired but whose key the listener does have.
  for (const char *nobody : {"device:C", "pair", "A", "device:", "device:B"})
    fails(nobody);
  EXPECT_TRUE(said.empty());
  fails("device:A");
  fails("device:A");
  EXPECT_EQ(said, std::vector<std::string>{"A Phone A"});
  EXPECT_EQ(keyLocked(), std::vector<std::string>{"A"});
  EXPECT_GT(changes, 0);
  // A handshake that failed for want of a readable key is not a guess at the code, so it must not
  // bring the lock-out nearer.
  EXPECT_EQ(server->failedPairingAttempts(), 0);

  // Unlocked: the listener takes A's key, and the notice goes.
  partly.unreadable.clear();
  server->refreshListenerCredentials();
  EXPECT_TRUE(keyLocked().empty());
  EXPECT_EQ(identities(listenerStarts.back()), (std::vector<std::string>{"pair", "device:A", "device:B"}));
  fails("device:A"); // an older listener's handshake: the keychain is readable
  EXPECT_EQ(said.size(), 1u);

  // Locked again (a restarted keyring): said again, once; forgetting the
  // controller forgets the notice.
  partly.unreadable = {"B"};
  server->refreshListenerCredentials();
  fails("device:B");
  fails("device:B");
  EXPECT_EQ(said, (std::vector<std::string>{"A Phone A", "B Phone B"}));
  EXPECT_EQ(keyLocked(), std::vector<std::string>{"B"});
  server->revokeController("B");
  EXPECT_TRUE(server->controllersWithLockedKeys().empty());
}

// A client has no latest state until it first publishes one; registering it is not enough and
// sends nothing. The state is kept per client, so codex publishing leaves cursor's in place. Only
// the authorised connection is sent anything.
TEST_F(Server, StatePushesReachAuthorisedControllersAndEachClientsLatestStateIsPublished) {
  pairBeforehand("A");
  auto a = authorisedController("A");
  auto stranger = connect("pair");
  auto cursor = recordingAdapter("cursor", "Cursor");
  server->registerAdapter(cursor->adapter);
  EXPECT_FALSE(server->latestClientState(domain::ClientID("cursor")));
  cursor->adapter->publishState();
  EXPECT_EQ(server->latestClientState(domain::ClientID("cursor"))->detail, "state of cursor");
  auto codex = recordingAdapter("codex", "Codex");
  server->registerAdapter(codex->adapter);
  codex->adapter->publishState();
  EXPECT_EQ(server->latestClientState(domain::ClientID("cursor"))->detail, "state of cursor");
  EXPECT_EQ(server->latestClientState(domain::ClientID("codex"))->detail, "state of codex");
  EXPECT_EQ(a->sentTypes(), (std::vector<std::string>{"clientState", "clientState"}));
  EXPECT_TRUE(stranger->sent.empty());
  server->broadcastClientCatalog();
  // Two pushed states were there before. The broadcast adds the catalog and one state for each of
  // the two clients, which makes five.
  EXPECT_EQ(a->sentTypes().size(), 5u);
}

// Each payload kind goes once over an unauthorised connection and once over an authorised one. Two
// clients are registered, so wherever the catalog is sent two states follow it. Adding a payload
// kind to the wire format makes the last check fail until the table has a row for it.
TEST_F(Server, EveryPayloadKindIsAnsweredOrDroppedAsItsRouteSaysForAuthorisedAndUnauthorisedSessions) {
  auto mac = recordingAdapter("mac", "Mac");
  server->registerAdapter(mac->adapter);
  pairBeforehand("A");
  domain::ClientRealtimeAction input;
  input.clientID = "mac";
  input.behaviorID = "composer.submit";
  input.interaction.type = domain::ClientInteractionType::dial;
  input.interaction.delta = 1;
  ClosureHostClientAdapter::Handlers iconHandlers;
  iconHandlers.assetHandler = [](const domain::ClientAssetRequest &request,
                                 AdapterCompletion<std::optional<domain::ClientAsset>> done) {
    done(std::optional<domain::ClientAsset>(domain::ClientAsset{request.clientID, request.token, "image/png", {}}));
  };
  domain::ClientManifest iconsManifest;
  iconsManifest.id = "icons";
  iconsManifest.displayName = "Icons";
  server->registerAdapter(std::make_shared<ClosureHostClientAdapter>(iconsManifest, iconHandlers));
  using Types = std::vector<std::string>;
  const Types catalogue = {"clientCatalog", "clientState", "clientState"};
  struct Case {
    Payload payload;
    Types authorised;
    Types unauthorised;
    // What reached the client or the dictation service from an authorised
    // session ("realtime", "dictation"); nothing ever does from another.
    std::string reached{};
  };
  const Case cases[] = {
      {hello("A"), {"hello", "clientCatalog", "clientState", "clientState", "dictationState"}, {"hello"}},
      {Payload::PairingRequest{testing::pairingRequest("B", "000000")}, {"pairingResult"}, {"pairingResult"}},
      {Payload::PairingResult{}, {}, {}},
      {Payload::ClientCatalog{}, {}, {}},
      {Payload::ClientRefresh{domain::ClientID("mac")}, {"clientState"}, {}},
      {Payload::ClientState{}, {}, {}},
      {Payload::ClientAction{action("nowhere")}, {"clientActionResult"}, {}},
      {Payload::ClientActionResult{}, {}, {}},
      {Payload::ClientAssetRequest{{"icons", "icon"}}, {"clientAsset"}, {}},
      {Payload::ClientAsset{}, {}, {}},
      {Payload::ClientRealtime{input}, {}, {}, "realtime"},
      {Payload::ControllerBusy{}, {}, {}},
      {Payload::DictationState{}, {}, {}},
      // Answered later by the dictation service; refused at once otherwise.
      {Payload::DictationAction{domain::DictationActionSelectModel{"small"}}, {}, {"dictationActionResult"},
       "dictation"},
      {Payload::DictationActionResult{}, {}, {}},
      {Payload::Ping{core::Uuid::random()}, {"pong"}, {"pong"}},
      {Payload::Pong{core::Uuid::random()}, {}, {}},
      {Payload::Unknown{"telemetry"}, {}, {}},
      {Payload::ClientCatalogRequest{}, catalogue, {}},
  };
  std::set<std::size_t> kinds;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.payload.type()));
    // The variant's index stands for the kind, so two rows of the same kind would count once.
    kinds.insert(c.payload.value.index());
    auto stranger = connect("pair");
    auto e = envelope(c.payload);
    send(stranger, e);
    EXPECT_EQ(stranger->sentTypes(), c.unauthorised);
    EXPECT_TRUE(mac->realtime.empty());
    EXPECT_TRUE(dictation->queued.empty());

    // Made anew for each row, with the traffic of its own hello cleared. The payload then goes out
    // in a new envelope, because the id already used on the other connection would make it a
    // duplicate.
    auto controller = authorisedController("A");
    send(controller, envelope(c.payload, 2));
    EXPECT_EQ(controller->sentTypes(), c.authorised);
    // Both lists were empty before this send, so whichever is filled now shows where the payload
    // went. They are cleared below for the next row.
    std::string reached = !mac->realtime.empty() ? "realtime" : !dictation->queued.empty() ? "dictation" : "";
    EXPECT_EQ(reached, c.reached);
    mac->realtime.clear();
    dictation->queued.clear();
    server->pairing().openPairing(); // the wrong code above counts; keep the window open
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<Payload::Case>) << "every payload kind is in the table";
}

// A reply may send several payloads, but only in one answer; a later attempt returns false, sends
// nothing and leaves a diagnostic. The right to answer moves with the object.
TEST(PendingReply, ARequestIsAnsweredAtMostOnceAndASecondAnswerIsRefusedAndRecorded) {
  core::ManualExecutor executor;
  CapturedDiagnostics diagnostics(executor);
  auto wire = std::make_shared<FakeConnection>();
  auto trace = observability::ObservabilityTraceContext::newTrace("mac");
  PendingReply reply(wire, trace, std::nullopt);
  EXPECT_TRUE(reply.answer({Payload::ClientCatalog{}, Payload::ClientState{}}));
  EXPECT_TRUE(reply.isAnswered());
  EXPECT_FALSE(reply.answer(Payload::Pong{core::Uuid::random()}));
  EXPECT_EQ(wire->sentTypes(), (std::vector<std::string>{"clientCatalog", "clientState"}));
  EXPECT_EQ(wire->sent[1].trace, trace);
  // Payloads of one answer share the trace but have message ids of their own, so a receiver does
  // not take the second for a repeat of the first.
  EXPECT_NE(wire->sent[0].messageID, wire->sent[1].messageID);
  EXPECT_EQ(diagnostics.codes(), std::vector<std::string>{"host.reply.error"});

  // Only one object holds a reply: what it was moved from cannot answer.
  PendingReply first(wire, std::nullopt, std::nullopt);
  PendingReply second = std::move(first);
  EXPECT_FALSE(first.answer(Payload::Pong{core::Uuid::random()}));
  EXPECT_TRUE(second.answer(Payload::Pong{core::Uuid::random()}));
  // A request that takes no answer refuses one.
  EXPECT_FALSE(PendingReply().answer(Payload::Pong{core::Uuid::random()}));
  // The three are the second answer above, the answer from the moved-from reply and the one from
  // the empty reply.
  EXPECT_EQ(diagnostics.codes().size(), 3u);
  EXPECT_EQ(wire->sent.size(), 3u);

  // A departed controller's answer is given to no one, once.
  auto gone = std::make_shared<FakeConnection>();
  PendingReply late(gone, std::nullopt, std::nullopt);
  // The reply does not keep the connection alive. Its answer then counts as given though nobody
  // receives it, so the second attempt is refused as it would be for a live connection.
  gone.reset();
  EXPECT_TRUE(late.answer(Payload::Pong{core::Uuid::random()}));
  EXPECT_FALSE(late.answer(Payload::Pong{core::Uuid::random()}));
}

// One registration gives a client everything it needs: its states are pushed, its actions routed
// and recorded under its domain, and releases reported to it. The domain "codex" for a client
// called "pad" shows that the domain comes from the registration and not from the name.
TEST_F(Server, AClientPlugsInThroughItsRegistrationAndHearsOfReleasedInteractions) {
  auto pad = recordingAdapter("pad", "Pad");
  server->registerAdapter({pad->adapter, observability::ObservabilityDomain::codex});
  pairBeforehand("A");
  auto wire = authorisedController("A");

  // Its state reaches the controller.
  pad->adapter->publishState();
  ASSERT_EQ(wire->sentTypes(), std::vector<std::string>{"clientState"});
  EXPECT_EQ(wire->last<Payload::ClientState>()->body.detail, "state of pad");

  // Its actions are routed to it and answered with its result, recorded
  // in the domain it registered with.
  auto e = envelope(Payload::ClientAction{action("pad")});
  send(wire, e);
  ASSERT_EQ(pad->performed, std::vector<core::Uuid>{e.messageID});
  domain::ClientActionResult result;
  result.requestID = e.messageID;
  result.clientID = "pad";
  result.success = true;
  pad->complete(result);
  EXPECT_TRUE(wire->last<Payload::ClientActionResult>()->body.success);
  EXPECT_EQ(events.back().domain, observability::ObservabilityDomain::codex);
  // The client's own result callback, called twice, answers once.
  pad->complete(result);
  EXPECT_EQ(wire->sentTypes().size(), 2u);

  // A joystick lease that lapses reaches it as a released interaction.
  server->interactionLeases().acquire(Resource::joystick, "A", "Phone A");
  // Advances by exactly the lease's length, so the lapse must come at the limit itself. Nothing
  // renews the lease in between.
  executor.advance(ControllerInteractionLeaseManager::joystickLeaseDuration);
  EXPECT_EQ(pad->released, std::vector<std::string>{"joystick of A"});
  // So does a controller that leaves while holding one.
  server->interactionLeases().acquire(Resource::joystick, "A", "Phone A");
  server->handleConnectionState(link::ControllerWireState::cancelled(), wire);
  EXPECT_EQ(pad->released, (std::vector<std::string>{"joystick of A", "joystick of A"}));
  // Long enough for the second lease to have lapsed too, had the teardown left its timer running.
  // One release must give one report.
  executor.advance(10s);
  EXPECT_EQ(pad->released.size(), 2u);
}

// The Mac client on the simulated desktop, plugged into the server as the
// host program plugs it in.
struct MacServer : Server {
  // The members from here on refer to one another and to the fixture's executor, so their order is
  // also the order in which they must be constructed: the desktop first, then what acts on it, and
  // the adapter that uses them last.
  platform::SimulatedDesktop desktop{executor};
  vesk::testing::TemporaryDirectory folder;
  automation::SystemAudioService audio{desktop};
  // Asks the desktop at each call instead of keeping an answer, so a permission changed in the
  // middle of a test is seen by every controller that was given this closure.
  clients::MacTrustCheck trust = [this] { return desktop.isProcessTrusted(); };
  clients::MacApplicationController applications{
      desktop, defaults, executor, std::make_shared<clients::HostWindowOpener>(),
      clients::MacHostApplication{platform::BundleInfo::withStrings({{"CFBundleIdentifier", "com.vesk.nimbo.host"}}),
                                  folder.path(), 4242},
      folder / "com.apple.dock.plist", std::vector<std::filesystem::path>{folder / "Applications"}};
  clients::SystemVolumeController volume{audio, trust};
  clients::MacReturnKeyController returnKey{trust, clients::MacReturnKeyController::frontmostTargetProvider(desktop),
                                            clients::MacReturnKeyController::returnPoster(desktop)};
  clients::MacSiriController siri{executor, trust, clients::MacSiriController::globalKeyPoster(desktop)};
  clients::MacRemoteCommandController remoteCommands{
      trust, clients::MacRemoteCommandController::desktopCommands(desktop),
      clients::desktopMediaKeyPresser(desktop.mediaKeys()),
      clients::MacRemoteCommandController::globalShortcutPoster(desktop),
      [](std::function<void(bool)> done) { done(true); }};
  clients::MacKeepAwakeController keepAwake{executor, clients::MacKeepAwakeController::assertionCreator(desktop),
                                            clients::MacKeepAwakeController::assertionReleaser(desktop)};
  clients::MacJoystickController joystick{executor, clients::macJoystickEffects(desktop, desktop), desktop,
                                          desktop, desktop, link::ControllerRealtimePolicy::watchdogInterval};
  std::shared_ptr<clients::MacClientAdapter> mac;
  // The desktop's services that cannot act, as the Mac client reads them.
  std::map<std::string, std::string> unavailableServices;

  void SetUp() override {
    // The middle value is the volume, from 0 to 1: a later test sets 0.75 and reads "75%".
    desktop.setAudioDevice(platform::SimulatedAudioDevice{73, 0.5f, 0u});
    // Has to be set before Server::SetUp, which makes the server and reads this closure while
    // doing so.
    adjustEnvironment = [this](HelperServerEnvironment &environment) {
      environment.accessibilityTrusted = trust;
      environment.audioInput = &desktop;
    };
    Server::SetUp();
    // As the program does: each Mac refresh reads the permissions first.
    clients::MacClientControls controls{applications,
                                        volume,
                                        returnKey,
                                        siri,
                                        remoteCommands,
                                        keepAwake,
                                        joystick,
                                        desktop,
                                        trust,
                                        clients::desktopMediaKeyPresser(desktop.mediaKeys()),
                                        permissionRefresh(server)};
    // Read through a closure, so a test may change the map at any time and have it count at the
    // client's next refresh.
    controls.unavailableServices = [this] { return unavailableServices; };
    mac = std::make_shared<clients::MacClientAdapter>(domain::BuiltInClientManifests::mac(), std::move(controls),
                                                      executor);
    // As the program's assembly does.
    mac->onFailureCause = [this](const core::Uuid &requestID, const std::string &cause) {
      server->recordFailureCause(requestID, cause);
    };
    ASSERT_TRUE(server->registerAdapter({mac, observability::ObservabilityDomain::mac}));
  }
  void TearDown() override {
    // A keep-awake period still pending ends its wait once the executor runs.
    (void)keepAwake.setDuration(domain::MacKeepAwakeDuration::off);
    executor.runUntilIdle();
    // The server is a member of the base fixture, which is destroyed after the members of this
    // one. Its environment points at the desktop, so it must be let go here, before the desktop is
    // gone.
    server.reset();
  }

  // Gives the sequence inside each Mac state, which the client counts up, and not the envelope's
  // own sequence number. An equal number twice is thus the same state sent twice.
  std::vector<std::uint64_t> sequencesSent(const FakeConnection &wire) const {
    std::vector<std::uint64_t> sequences;
    for (const auto &sent : wire.sent)
      if (const auto *state = sent.payload.get<Payload::ClientState>(); state && state->body.clientID == "mac")
        sequences.push_back(state->body.sequence);
    return sequences;
  }

  // With no revision the input is taken under whatever mapping is current; with one it is dropped
  // unless the revision still holds.
  domain::ClientRealtimeAction macRealtime(std::string behaviorID, domain::ClientInteraction interaction,
                                           std::optional<std::uint64_t> revision) {
    domain::ClientRealtimeAction input;
    input.clientID = "mac";
    input.behaviorID = std::move(behaviorID);
    input.interaction = std::move(interaction);
    input.expectedMappingRevision = revision;
    return input;
  }
};

// The client polls every 500 ms but publishes only when something differs, or when a refresh is
// forced. The sequence number tells the two apart: it stands still through idle polls and goes up
// by one with each published state.
TEST_F(MacServer, TheMacStateReachesControllersOnChangesAndForcedRefreshesOnly) {
  // Clients start once the listener is up.
  std::vector<bool> listeningAtStart;
  domain::ClientManifest manifest;
  manifest.id = "probe";
  ClosureHostClientAdapter::Handlers handlers;
  // Notes whether the listener already existed when the client was started, since a client may
  // publish as soon as it starts.
  handlers.startHandler = [this, &listeningAtStart] { listeningAtStart.push_back(server->hasListener()); };
  server->registerAdapter(std::make_shared<ClosureHostClientAdapter>(manifest, handlers));
  server->start();
  EXPECT_EQ(listeningAtStart, std::vector<bool>{true});
  EXPECT_EQ(mac->stateSequence(), 1u);
  EXPECT_TRUE(mac->isPolling());
  pairBeforehand("A");
  auto wire = connect("device:A");
  send(wire, hello("A", "Phone A"));
  // The initial state, then the forced refresh a new controller brings.
  EXPECT_EQ(sequencesSent(*wire), (std::vector<std::uint64_t>{1, 2}));
  wire->sent.clear();

  executor.advance(1s); // two idle polls
  EXPECT_TRUE(wire->sent.empty());
  EXPECT_EQ(mac->stateSequence(), 2u);

  desktop.setAudioDevice(platform::SimulatedAudioDevice{73, 0.75f, 0u});
  executor.advance(500ms);
  EXPECT_EQ(sequencesSent(*wire), std::vector<std::uint64_t>{3});
  EXPECT_EQ(server->latestClientState("mac")->behaviorStates.at("mac.systemVolume").displayValue, "75%");

  // A controller's refresh forces one more, broadcast and answered.
  wire->sent.clear();
  send(wire, Payload::ClientRefresh{domain::ClientID("mac")});
  // One forced refresh makes state 4. It is sent once as the broadcast to every authorised
  // controller and once as the answer to this request, so the same number appears twice.
  EXPECT_EQ(sequencesSent(*wire), (std::vector<std::uint64_t>{4, 4}));

  server->stop();
  EXPECT_FALSE(mac->isPolling());
}

// The permissions are read anew at each poll of the Mac client, through the refresh it was given,
// so a withdrawal shows without any word from the system.
TEST_F(MacServer, APermissionWithdrawnShowsWithinOneMacPoll) {
  desktop.setAccessibilityTrusted(true);
  desktop.setMicrophoneAuthorization(platform::MicrophoneAuthorization::authorized);
  // What each change notification shows of the two permissions, repeats
  // of the same pair (the client's own state report) left out.
  std::vector<std::pair<bool, MicrophonePermission>> shown;
  const auto observer = server->addChangeObserver([&] {
    std::pair now{server->accessibilityGranted(), server->microphonePermission()};
    if (shown.empty() || shown.back() != now)
      shown.push_back(now);
  });
  // The Mac client polls on its own: the server's start (whose version
  // refresh would announce a change of its own) is not needed for it.
  mac->start();
  EXPECT_TRUE(server->accessibilityGranted());
  EXPECT_EQ(server->microphonePermission(), MicrophonePermission::granted);
  // Drops what the first refresh reported, so the list starts from granted and granted.
  shown.clear();

  desktop.setAccessibilityTrusted(false);
  desktop.setMicrophoneAuthorization(platform::MicrophoneAuthorization::denied);
  executor.advance(clients::MacClientAdapter::pollInterval);
  EXPECT_FALSE(server->accessibilityGranted());
  EXPECT_EQ(server->microphonePermission(), MicrophonePermission::denied);
  // Both changed before one poll, yet the observer sees the step in between, accessibility gone
  // and microphone still granted. An observer must therefore not expect the two fields to change
  // together.
  EXPECT_EQ(shown, (std::vector<std::pair<bool, MicrophonePermission>>{{false, MicrophonePermission::granted},
                                                                       {false, MicrophonePermission::denied}}))
      << "one notification per field";
  mac->stop();
  // The observer captures a local list by reference, so it must be gone before the test returns,
  // as the teardown still runs the executor.
  server->removeChangeObserver(observer);
}

// Turning the volume changes the Mac's state and with it the mapping revision, here the same
// number as the state's sequence. Input that names the old revision is ignored until the
// controller has caught up, which the pointer shows: it stays still for the old number and moves
// for the new one.
TEST_F(MacServer, AVolumeTurnIsANewRevisionThatRetiresInputNamingTheOldOne) {
  pairBeforehand("A");
  auto wire = authorisedController("A");
  const auto before = mac->mappingRevision();
  domain::ClientInteraction turn;
  turn.type = domain::ClientInteractionType::dial;
  turn.delta = 1;
  send(wire, envelope(Payload::ClientRealtime{macRealtime("mac.systemVolume", turn, before)}, 1));
  EXPECT_EQ(mac->mappingRevision(), before + 1);
  EXPECT_EQ(sequencesSent(*wire), std::vector<std::uint64_t>{before + 1});

  domain::ClientInteraction move;
  move.type = domain::ClientInteractionType::joystickMove;
  move.x = 0.8;
  move.y = 0;
  send(wire, envelope(Payload::ClientRealtime{macRealtime("mac.joystick.pointer", move, before)}, 2));
  EXPECT_FALSE(joystick.isPointerMoving());
  send(wire, envelope(Payload::ClientRealtime{macRealtime("mac.joystick.pointer", move, before + 1)}, 3));
  EXPECT_TRUE(joystick.isPointerMoving());

  // The joystick lease's expiry, and a departing holder, stop the motion.
  server->interactionLeases().acquire(Resource::joystick, "A", "Phone A");
  executor.advance(ControllerInteractionLeaseManager::joystickLeaseDuration);
  EXPECT_FALSE(joystick.isPointerMoving());
  send(wire, envelope(Payload::ClientRealtime{macRealtime("mac.joystick.pointer", move, before + 1)}, 4));
  ASSERT_TRUE(joystick.isPointerMoving());
  server->interactionLeases().acquire(Resource::joystick, "A", "Phone A");
  server->handleConnectionState(link::ControllerWireState::cancelled(), wire);
  EXPECT_FALSE(joystick.isPointerMoving());
}

// The answer carries the state after the action, so the controller need not wait for the next push
// to show it.
TEST_F(MacServer, MacActionsAreAnsweredThroughTheServerWithTheStateAfterThem) {
  pairBeforehand("A");
  auto wire = authorisedController("A");
  auto keepAwakeAction = action("mac", "mac.keepAwake");
  keepAwakeAction.interaction.type = domain::ClientInteractionType::select;
  // The option is in seconds: 900 / 60 gives the "15 min" of the answer.
  keepAwakeAction.interaction.optionID = "900";
  send(wire, Payload::ClientAction{keepAwakeAction});
  const auto *result = wire->last<Payload::ClientActionResult>();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body.detail, "Keep Awake: 15 min");
  EXPECT_EQ(result->body.resultingState->sequence, mac->stateSequence());

  auto open = action("mac", "resource.open");
  open.targetID = "com.example.unknown";
  send(wire, Payload::ClientAction{open});
  // Opening an application is answered only after work on the executor, whereas the keep-awake
  // answer above was there at once.
  executor.runUntilIdle();
  result = wire->last<Payload::ClientActionResult>();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body.detail, "The requested application is not installed");
  EXPECT_EQ(result->body.failure, domain::ClientActionFailure::targetNotFound);
}

// Follows one action from the wire to the row a user reads. The events carry the trace the
// controller sent, so the page can group them into one operation and name it by the control and
// the key used.
TEST_F(MacServer, ATracedActionShowsAsOneOperationOnTheDiagnosticsPage) {
  CapturedDiagnostics diagnostics(executor);
  pairBeforehand("A");
  auto wire = authorisedController("A");
  events.clear();
  auto keepAwakeAction = action("mac", "mac.keepAwake");
  keepAwakeAction.interaction.type = domain::ClientInteractionType::select;
  keepAwakeAction.interaction.optionID = "900";
  auto e = envelope(Payload::ClientAction{keepAwakeAction});
  const auto traceID = core::Uuid::random();
  e.traceContext = observability::ObservabilityTraceContext(traceID, std::nullopt, std::nullopt, "mac", "acrylic0",
                                                            "mac.keepAwake");
  send(wire, e);
  executor.runUntilIdle();
  ASSERT_TRUE(wire->last<Payload::ClientActionResult>());

  // The server's events go into the center as the program records them.
  auto center = observability::ObservabilityCenter::shared();
  // The fixture only collects the server's events in a list, so they are copied by hand into the
  // shared center, which the page reads from.
  for (const auto &event : events)
    center->record(event.name, event.domain, event.severity, event.trace, event.stage, event.outcome,
                   event.technique, event.failureCode, event.durationMilliseconds);
  // Language and time zone are fixed so that the texts do not depend on the machine that runs the
  // test.
  observability::DiagnosticsPageModel page("en_US", "GMT");
  page.eventSnapshot = center->events();
  auto operations = page.visibleOperations();
  ASSERT_EQ(operations.size(), 1u);
  auto row = page.row(operations.front());
  EXPECT_EQ(row.title, "Mac Keep Awake");
  ASSERT_TRUE(row.detail);
  EXPECT_EQ(row.detail->text, "Mac, Acrylic0, Trace " + traceID.string().substr(0, 8));
  std::vector<observability::ObservabilityEventName> names;
  for (const auto &event : operations.front().events)
    names.push_back(event.name);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.front(), observability::ObservabilityEventName::commandReceived);
  EXPECT_EQ(names.back(), observability::ObservabilityEventName::resultSent);
}

// Without a trace from the controller the host makes one from the message id and the client. The
// behaviour is known to the host's own records, which give the row its title, but the trace sent
// back leaves it out.
TEST_F(MacServer, AFailedControlSentWithoutATraceIsNamedByItsBehaviourOnTheDiagnosticsPageAndNotOnTheWire) {
  CapturedDiagnostics diagnostics(executor);
  pairBeforehand("A");
  auto wire = authorisedController("A");
  events.clear();
  auto keepAwakeAction = action("mac", "mac.keepAwake");
  keepAwakeAction.interaction.type = domain::ClientInteractionType::select;
  // Not a number of seconds, so the control refuses it and the row gets a failure code to show.
  keepAwakeAction.interaction.optionID = "soon";
  auto e = envelope(Payload::ClientAction{keepAwakeAction});
  ASSERT_FALSE(e.traceContext);
  send(wire, e);
  executor.runUntilIdle();
  auto result = wire->last<Payload::ClientActionResult>();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->body.success);
  // The answer's trace is the one the host makes for an untraced request:
  // the request and its client, nothing the controller did not set.
  const auto &answered = wire->sent.back();
  ASSERT_TRUE(answered.payload.get<Payload::ClientActionResult>());
  ASSERT_TRUE(answered.trace);
  EXPECT_EQ(answered.trace->traceID, e.messageID);
  EXPECT_EQ(*answered.trace, observability::ObservabilityTraceContext(e.messageID, std::nullopt, std::nullopt, "mac"));
  EXPECT_FALSE(answered.trace->behaviorID);

  auto center = observability::ObservabilityCenter::shared();
  for (const auto &event : events)
    center->record(event.name, event.domain, event.severity, event.trace, event.stage, event.outcome,
                   event.technique, event.failureCode, event.durationMilliseconds);
  observability::DiagnosticsPageModel page("en_US", "GMT");
  page.eventSnapshot = center->events();
  auto operations = page.visibleOperations();
  ASSERT_EQ(operations.size(), 1u);
  auto row = page.row(operations.front());
  // Not "Result Sent": the control the controller used.
  EXPECT_EQ(row.title, "Mac Keep Awake");
  ASSERT_TRUE(row.detail);
  EXPECT_EQ(row.detail->kind, observability::DiagnosticsRowDetail::Kind::failureCode);
  EXPECT_EQ(operations.front().subtitle(), "Mac, Trace " + e.messageID.string().substr(0, 8));
  ASSERT_TRUE(operations.front().trace());
  EXPECT_EQ(operations.front().trace()->traceID, e.messageID);
}

// The window and the controller must give the same reason in the same words. The list comes from
// the services reported as unable to act, as read at the client's last refresh, so it changes only
// after a refresh.
TEST_F(MacServer, TheWindowSaysWhichMacControlsCannotActAndWhyInTheWordsTheyAnswer) {
  EXPECT_TRUE(window::HostWindowSnapshot::read(*server, 1).macUnavailableControls.empty());
  // Each service with its reason, as the desktop tells them.
  unavailableServices = {{"Display sleep", "the display has no power control"},
                         {"Volume", "no sound server"},
                         {"Siri", "this desktop has no equivalent"},
                         {"Mission Control", "this desktop has no equivalent"}};
  desktop.setAudioDevice(std::nullopt);
  mac->refresh();
  executor.runUntilIdle();
  pairBeforehand("A");
  auto wire = authorisedController("A");
  // Copies the sentence out of the result, because the pointer refers into the sent list, which
  // the next send changes.
  auto answer = [&](const std::string &behaviorID) {
    send(wire, envelope(Payload::ClientAction{action("mac", behaviorID)}));
    executor.runUntilIdle();
    auto result = wire->last<Payload::ClientActionResult>();
    return result ? result->body.detail.value_or("") : std::string();
  };
  // The mute is the sound server's, named as the mute.
  const std::string mute = answer("mac.systemMute");
  EXPECT_EQ(mute, "Mute is not available: no sound server");

  // One row per control, in the order of the Mac behaviour table (not the
  // manifest's, where System Mute comes before Mission Control), each its
  // title and its control's answer, or the answer alone where it names
  // the control.
  auto snapshot = window::HostWindowSnapshot::read(*server, 2);
  std::vector<std::string> rows;
  for (const auto &row : window::macUnavailableControlRows(snapshot))
    rows.push_back(row.value);
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "Siri is not available: this desktop has no equivalent",
                      "Display sleep is not available: the display has no power control",
                      "Mission Control is not available: this desktop has no equivalent",
                      mute,
                      "Volume is not available: no sound server",
                  }));

  // The sound device is still missing at this point. The list is empty all the same, since it
  // follows the reported services and not the device.
  unavailableServices.clear();
  mac->refresh();
  executor.runUntilIdle();
  EXPECT_TRUE(window::HostWindowSnapshot::read(*server, 3).macUnavailableControls.empty());
}

// The request leaves four events under the controller's trace. The step that failed carries both
// the code and the sentence; the result that follows repeats the code alone.
TEST_F(MacServer, AControlWhoseServiceCannotActJournalsItsSentenceOnceBesideItsCodeUnderItsTrace) {
  unavailableServices = {{"Volume", "no sound server"}};
  desktop.setAudioDevice(std::nullopt);
  mac->refresh();
  pairBeforehand("A");
  auto wire = authorisedController("A");
  events.clear();
  auto e = envelope(Payload::ClientAction{action("mac", "mac.systemMute")});
  const auto traceID = core::Uuid::random();
  e.traceContext = observability::ObservabilityTraceContext(traceID, std::nullopt, std::nullopt, "mac", "command2",
                                                            "mac.systemMute");
  send(wire, e);
  executor.runUntilIdle();
  ASSERT_TRUE(wire->last<Payload::ClientActionResult>());

  // The failure codes stay the result's; the sentence the controller read
  // is the failure's cause, once, beside the code of the step that failed.
  EXPECT_EQ(wire->last<Payload::ClientActionResult>()->body.detail, "Mute is not available: no sound server");
  // Puts each event on one line as name, code or "-", and the cause after a bar when there is one,
  // so a cause on the wrong event or in two places shows in the comparison.
  std::vector<std::string> recorded;
  for (const auto &event : events) {
    ASSERT_TRUE(event.trace);
    EXPECT_EQ(event.trace->traceID, traceID);
    recorded.push_back(std::string(core::enumName(event.name)) + " " + event.failureCode.value_or("-") +
                       (event.failureCause ? " | " + *event.failureCause : ""));
  }
  EXPECT_EQ(recorded, (std::vector<std::string>{
                          "commandReceived -", "techniqueStarted -",
                          "techniqueCompleted internalFailure | Mute is not available: no sound server",
                          "resultSent internalFailure"}));

  // A cause goes with its own request's result only: the next failure,
  // said in its generic words, has none.
  unavailableServices.clear();
  events.clear();
  send(wire, envelope(Payload::ClientAction{action("mac", "mac.systemMute")}));
  executor.runUntilIdle();
  ASSERT_TRUE(wire->last<Payload::ClientActionResult>());
  EXPECT_FALSE(wire->last<Payload::ClientActionResult>()->body.success);
  for (const auto &event : events)
    EXPECT_FALSE(event.failureCause) << core::enumName(event.name);
}

// Reads the server's own sources and looks for client names as quoted strings, which keeps
// client-specific branches out of them. Unquoted words, as in a comment, do not count. The root
// folder comes from the environment, so the test fails with a hint when run without it.
TEST(HelperServerSource, NamesNoClient) {
  const char *root = std::getenv("VESK_SOURCE_DIR");
  ASSERT_TRUE(root) << "run the tests through ctest";
  for (const char *file : {"HelperServer.h", "HelperServer.cpp", "HelperServerListener.cpp", "HelperServerRoutes.cpp",
                           "HelperServerDictation.cpp"}) {
    std::ifstream in(std::filesystem::path(root) / "VESK_Nimbo_Helper" / file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A renamed or moved file reads as empty, and without this check the search below would pass
    // on nothing.
    ASSERT_FALSE(text.empty()) << file;
    std::string lowered = text;
    // The parameter is unsigned because std::tolower is undefined for negative values, which a
    // plain char can hold for bytes outside ASCII.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char *name : {"\"mac\"", "\"codex\"", "\"claude\"", "\"cursor\""})
      EXPECT_EQ(lowered.find(name), std::string::npos) << file << " names " << name;
  }
}

// With no service the server answers for it, naming the action in the detail. The answer comes by
// way of the executor, as a real service's would, and gives back the lease that the start had
// taken.
TEST_F(Server, WithoutADictationServiceEveryActionIsAnsweredAsUnavailableUnderItsName) {
  dictation.reset();
  // The server from SetUp was made with the fake service, so a new one is needed for the missing
  // one to count.
  server = makeServer();
  pairBeforehand("A");
  auto wire = authorisedController("A");
  auto startID = send(wire, Payload::DictationAction{domain::DictationActionStart{domain::ClientID("codex")}});
  EXPECT_TRUE(wire->sent.empty()); // the answer comes later
  executor.runUntilIdle();
  auto *result = wire->last<Payload::DictationActionResult>();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, (domain::DictationActionResult{startID, false, std::string("start: unavailable"),
                                                         domain::DictationActionFailure::unavailable}));
  EXPECT_FALSE(server->interactionLeases().owner(Resource::dictation)); // a failed start gives the lease back
}

// A waiting listener is left to recover, while a failed one is replaced after
// listenerRestartDelay. Both are journalled under the same code, so only the status tells them
// apart.
TEST_F(Server, AFailedListenerIsRecordedAndMadeAgainAndAWaitingOneIsRecorded) {
  CapturedDiagnostics diagnostics(executor);
  server->start();
  listenerCallbacks.onState({platform::ListenerState::Kind::waiting, "No network"});
  executor.runUntilIdle();
  EXPECT_EQ(server->status(), HostLinkStatus::waiting("No network"));
  listenerCallbacks.onState({platform::ListenerState::Kind::failed, "Socket closed"});
  executor.runUntilIdle();
  EXPECT_EQ(server->status(), HostLinkStatus::failed("Socket closed"));
  EXPECT_EQ(diagnostics.codes(), (std::vector<std::string>{"host.listener.error", "host.listener.error"}));
  ASSERT_EQ(listenerStarts.size(), 1u);
  executor.advance(HelperServer::listenerRestartDelay - 1ms);
  EXPECT_EQ(listenerStarts.size(), 1u);
  executor.advance(1ms);
  ASSERT_EQ(listenerStarts.size(), 2u);
  EXPECT_TRUE(*listenerCancelled[0]);
  EXPECT_EQ(identities(listenerStarts[1]), std::vector<std::string>{"pair"});
  listenerCallbacks.onState({platform::ListenerState::Kind::ready, {}});
  executor.runUntilIdle();
  EXPECT_EQ(server->status(), HostLinkStatus::available());

  // A restart that a newer start overtook, or that comes after stop, does nothing.
  listenerCallbacks.onState({platform::ListenerState::Kind::failed, "Socket closed"});
  executor.runUntilIdle();
  // This restarts the listener at once, so the delayed restart from the failure above is out of
  // date. Were it still to run, the count would reach four after the next failure and the ten
  // seconds below.
  server->revokeController("nobody");
  EXPECT_EQ(listenerStarts.size(), 3u);
  listenerCallbacks.onState({platform::ListenerState::Kind::failed, "Socket closed"});
  executor.runUntilIdle();
  server->stop();
  executor.advance(10s);
  EXPECT_EQ(listenerStarts.size(), 3u);
}

// The second server shares the settings and keys of the first but gets a factory that fails. The
// failure becomes a status with the reason in it, the server goes on without a listener, and one
// diagnostic is left.
TEST_F(Server, AListenerThatCannotBeMadeShowsWhyAndIsRecorded) {
  CapturedDiagnostics diagnostics(executor);
  server->start();
  testing::InProcessServer other({.pairingCode = std::nullopt,
                                  .makeListener = testing::listenerThatFails("Address in use"),
                                  .clock = executor.clock().wallClock(),
                                  .defaults = &defaults,
                                  .keys = &keys.keys});
  auto refused = other.make(executor);
  refused->start();
  EXPECT_EQ(refused->status(), HostLinkStatus::failed("The listener could not be started: Address in use"));
  EXPECT_FALSE(refused->hasListener());
  EXPECT_EQ(diagnostics.codes(), std::vector<std::string>{"host.listener.error"});
}

// A handler that reports an error is treated differently from one that finds no asset: neither is
// answered, but the error leaves a diagnostic in the journal.
TEST_F(Server, AFailedAssetRequestIsRecordedAndNotAnswered) {
  CapturedDiagnostics diagnostics(executor);
  domain::ClientManifest manifest;
  manifest.id = "icons";
  manifest.displayName = "Icons";
  ClosureHostClientAdapter::Handlers handlers;
  handlers.assetHandler = [](const domain::ClientAssetRequest &,
                             AdapterCompletion<std::optional<domain::ClientAsset>> done) {
    done(core::Unexpected(domain::ClientActionError(domain::ClientActionFailure::internalFailure)));
  };
  server->registerAdapter({std::make_shared<ClosureHostClientAdapter>(manifest, handlers),
                           observability::ObservabilityDomain::mac});
  pairBeforehand("A");
  auto wire = authorisedController("A");
  send(wire, Payload::ClientAssetRequest{{"icons", "icon"}});
  EXPECT_TRUE(wire->sent.empty());
  EXPECT_EQ(diagnostics.codes(), std::vector<std::string>{"host.asset.error"});
}

// A connection may call back from a thread of its own, and the server's state belongs to the main
// executor, so such calls are queued and nothing is sent until the executor runs. The version for
// outgoing messages is set by the first hello; a second hello with the same version does not set
// it again.
TEST_F(Server, EnvelopesAreHandledOnTheMainExecutorAndTheProtocolIsSetOnceAfterHello) {
  pairBeforehand("A");
  auto wire = connect("device:A");
  EXPECT_TRUE(wire->started);
  EXPECT_FALSE(wire->onDiagnostic); // nothing would keep the connection's diagnostics
  auto ping = envelope(Payload::Ping{core::Uuid::random()});
  // From another thread, the envelope and the state move to the main
  // executor first.
  std::thread([&] {
    wire->onEnvelope(ping);
    wire->onState(link::ControllerWireState::ready());
  }).join();
  EXPECT_TRUE(wire->sent.empty());
  executor.runUntilIdle();
  EXPECT_EQ(wire->sentTypes(), std::vector<std::string>{"pong"});
  // On the main executor's own thread (a connection on the core loop) it
  // is handled where it arrives, in no task of its own.
  wire->onEnvelope(envelope(Payload::Ping{core::Uuid::random()}));
  EXPECT_EQ(wire->sentTypes(), (std::vector<std::string>{"pong", "pong"}));
  EXPECT_EQ(wire->outboundChanges, 0);
  wire->onEnvelope(envelope(hello("A")));
  wire->onEnvelope(envelope(hello("A")));
  executor.runUntilIdle();
  EXPECT_EQ(wire->outboundChanges, 1);
  EXPECT_EQ(wire->outbound, (std::pair<std::int64_t, std::int64_t>{34, 0}));

  // Reports of a connection the server no longer has reach nothing.
  server.reset();
  wire->onEnvelope(ping);
  wire->onState(link::ControllerWireState::cancelled());
  executor.runUntilIdle();
}

// A client that takes dictated text; the test says whether at once.
class TextTarget final : public clients::ClientDictationTarget {
public:
  // Only receivesTranscriptAtOnce() matters to the server in these tests. The other methods drop
  // their callbacks, as the fake dictation service does not ask a target for anything.
  explicit TextTarget(bool atOnce) : atOnce_(atOnce) {}
  void captureDictationTarget(const core::Uuid &, AdapterCompletion<domain::ClientValue>) override {}
  void prepareTranscript(const std::string &, const domain::ClientValue &, const core::Uuid &,
                         AdapterCompletion<domain::ClientValue>) override {}
  void deliverTranscript(const std::string &, const domain::ClientValue &, const std::optional<domain::ClientValue> &,
                         const core::Uuid &, AdapterCompletion<void>) override {}
  bool receivesTranscriptAtOnce() const override { return atOnce_; }

private:
  bool atOnce_;
};

// A target that takes the text at once has nothing left to send after the recording, so the lease
// ends with the stop. For any other client, one without a registration included, the text is still
// pending and the lease lasts until it is sent.
TEST_F(Server, AFinishedRecordingEndsTheDictationLeaseOnlyForATargetThatTakesTheTextAtOnce) {
  server->registerAdapter({recordingAdapter("field", "Field")->adapter, observability::ObservabilityDomain::mac,
                           "Field", std::make_shared<TextTarget>(true)});
  server->registerAdapter({recordingAdapter("agent", "Agent")->adapter, observability::ObservabilityDomain::codex,
                           "Agent", std::make_shared<TextTarget>(false)});
  pairBeforehand("A");
  auto wire = authorisedController("A");
  struct Case {
    const char *client;
    bool leaseEndsWithStop;
  };
  for (const Case &c : {Case{"field", true}, Case{"agent", false}, Case{"unregistered", false}}) {
    SCOPED_TRACE(c.client);
    // Keeps the indices below fixed for each case: 0 is the start, 1 the stop and 2 the sending.
    dictation->queued.clear();
    send(wire, Payload::DictationAction{domain::DictationActionStart{domain::ClientID(c.client)}});
    send(wire, Payload::DictationAction{domain::DictationActionStop{}});
    ASSERT_EQ(dictation->queued.size(), 2u);
    dictation->onResult({dictation->queued[0].second, true, "Recording", std::nullopt});
    dictation->onResult({dictation->queued[1].second, true, "Transcribed", std::nullopt});
    EXPECT_EQ(server->interactionLeases().isHeld(Resource::dictation, "A"), !c.leaseEndsWithStop);
    // For "field" the lease has already ended, and the sending is still queued and answered. In
    // all three cases nobody holds dictation afterwards, so the next case starts with it free.
    send(wire, Payload::DictationAction{domain::DictationActionSendPending{}});
    dictation->onResult({dictation->queued[2].second, true, "Sent", std::nullopt});
    EXPECT_FALSE(server->interactionLeases().owner(Resource::dictation));
  }
}

} // namespace
} // namespace vesk::host
