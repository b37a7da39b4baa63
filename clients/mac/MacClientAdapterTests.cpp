#include "clients/mac/MacClientAdapter.h"

#include <gtest/gtest.h>

#include <map>

#include <fstream>

#include "automation/SystemAudioService.h"
#include "clients/mac/testing/MacTestSupport.h"
#include "domain/BuiltInClientManifests.h"
#include "platform/media/PostedMediaKeys.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/simulated/SimulatedFrontWindowReader.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "test_support/PropertyLists.h"
#include "test_support/TemporaryDirectory.h"
#include "clients/testing/ScopedDiagnostics.h"

namespace vesk::clients {
namespace {

using namespace std::chrono_literals;
using domain::ClientActionFailure;
using domain::ClientActionResult;
using domain::ClientInteraction;
using domain::ClientInteractionType;
using domain::ClientResourcePhase;
using domain::ClientStateSnapshot;
using platform::KeyboardEvent;
using platform::SimulatedAudioDevice;

constexpr std::uint16_t siriKey = MacSiriController::siriKeyCode;

ClientInteraction interactionOf(ClientInteractionType type, std::optional<std::int64_t> delta = std::nullopt,
                                std::optional<std::string> optionID = std::nullopt) {
  ClientInteraction interaction;
  interaction.type = type;
  interaction.delta = delta;
  interaction.optionID = std::move(optionID);
  return interaction;
}

class MacClientTest : public ::testing::Test {
protected:
  core::ManualExecutor main;
  testing::ScopedDiagnostics diagnostics{main, testing::runDueFirst};
  platform::SimulatedDesktop desktop{main};
  platform::MemoryUserDefaults defaults;
  vesk::testing::TemporaryDirectory folder;
  std::filesystem::path applicationsFolder = folder / "Applications";
  std::filesystem::path dock = folder / "com.apple.dock.plist";
  automation::SystemAudioService audio{desktop};
  // The audio the volume control is made over.
  automation::SystemAudioService *volumeAudio = &audio;
  bool trusted = true;
  bool keysFail = false;
  // The Siri key as +176 (down) and -176 (up).
  std::vector<int> siriKeys;
  MacTrustCheck trust = [this] { return trusted; };

  // The media, brightness and sound keys the desktop posted, each press
  // once.
  std::vector<std::int32_t> mediaKeys() const {
    std::vector<std::int32_t> out;
    for (const auto &posted : desktop.postedEvents())
      if (const auto *key = std::get_if<platform::SystemDefinedEvent>(&posted.event.body);
          key && ((key->data1 >> 8) & 0xFF) == platform::mediaKeyPressedState)
        out.push_back(static_cast<std::int32_t>(key->data1 >> 16));
    return out;
  }

  std::unique_ptr<MacApplicationController> applications;
  std::unique_ptr<SystemVolumeController> volume;
  std::unique_ptr<MacReturnKeyController> returnKey;
  std::unique_ptr<MacSiriController> siri;
  std::unique_ptr<MacRemoteCommandController> remoteCommands;
  std::unique_ptr<MacKeepAwakeController> keepAwake;
  std::unique_ptr<MacJoystickController> joystick;
  std::shared_ptr<MacClientAdapter> adapter;
  std::vector<ClientStateSnapshot> states;
  std::vector<ClientActionResult> results;
  int permissionRefreshes = 0;
  // The desktop's services that cannot act, as the adapter reads them.
  std::map<std::string, std::string> unavailableServices;
  // What a window action answers, in place of the joystick's own (none:
  // the joystick's own, on the window in front as read).
  std::function<MacControlResult(domain::MacWindowAction)> windowAction = [](domain::MacWindowAction) {
    return MacControlResult();
  };
  // The refusal every desktop command answers with, when set, in place of
  // the desktop's own way.
  std::optional<platform::DesktopRefusal> commandRefusal;
  // When set, what the desktop will say of posted input (a click, Return, a
  // window's shortcut) waits here for the test to answer it; otherwise it
  // is taken at once.
  bool holdPosted = false;
  std::vector<platform::DesktopAnswered> postedAnswers;
  // Each cause the adapter told, with how many results had come before it.
  std::vector<std::pair<std::size_t, std::string>> causes;

  void SetUp() override {
    app(applicationsFolder / "Chat.app", "com.example.chat", "Chat");
    app(applicationsFolder / "Notes.app", "com.example.notes", "Notes");
    writeDock({"com.example.notes", "com.example.absent", "com.example.chat"});
    desktop.setAudioDevice(SimulatedAudioDevice{73, 0.5f, 0u});
    make();
  }

  // A keep-awake period still pending ends its wait once the executor runs.
  void TearDown() override {
    adapter.reset();
    keepAwake.reset();
    main.runUntilIdle();
  }

  void app(const std::filesystem::path &url, const std::string &identifier, const std::string &name) {
    vesk::testing::writeApplicationBundle(
        url, {{"CFBundleIdentifier", identifier}, {"CFBundleName", name}},
        vesk::testing::PropertyListFormat::binary);
    desktop.installApplication(url);
  }

  void writeDock(const std::vector<std::string> &identifiers) {
    std::ofstream(dock, std::ios::binary | std::ios::trunc)
        << mac::testing::dockPreferencesBytes({{"persistent-apps", identifiers}});
  }

  void make() {
    std::filesystem::create_directories(folder / "Host");
    MacHostApplication host{platform::BundleInfo::withStrings(
                                {{"CFBundleIdentifier", "com.vesk.nimbo.host"}, {"CFBundleName", "VESK Nimbo"}}),
                            folder / "Host", 4242};
    applications = std::make_unique<MacApplicationController>(
        desktop, defaults, main, std::make_shared<HostWindowOpener>(), host, dock,
        std::vector<std::filesystem::path>{applicationsFolder});
    volume = std::make_unique<SystemVolumeController>(*volumeAudio, trust);
    returnKey = std::make_unique<MacReturnKeyController>(trust, MacReturnKeyController::frontmostTargetProvider(desktop),
                                                         MacReturnKeyController::returnPoster(desktop));
    siri = std::make_unique<MacSiriController>(main, trust, [this](bool down) {
      if (keysFail)
        return false;
      siriKeys.push_back(down ? siriKey : -siriKey);
      return true;
    });
    remoteCommands = std::make_unique<MacRemoteCommandController>(
        trust,
        [this, commands = MacRemoteCommandController::desktopCommands(desktop)](
            platform::DesktopCommand command, platform::DesktopAnswered answered) -> platform::DesktopAnswer {
          if (commandRefusal)
            return core::Unexpected(*commandRefusal);
          return commands(command, std::move(answered));
        },
        desktopMediaKeyPresser(desktop.mediaKeys()),
        MacRemoteCommandController::globalShortcutPoster(desktop), [](std::function<void(bool)> done) { done(true); });
    keepAwake = std::make_unique<MacKeepAwakeController>(main, MacKeepAwakeController::assertionCreator(desktop),
                                                         MacKeepAwakeController::assertionReleaser(desktop));
    auto effects = macJoystickEffects(desktop, desktop);
    if (windowAction)
      effects.windowActionOverride = [this](domain::MacWindowAction action) { return windowAction(action); };
    joystick = std::make_unique<MacJoystickController>(main, effects, desktop, desktop, desktop, 150ms);
    MacClientControls controls{*applications, *volume, *returnKey, *siri, *remoteCommands, *keepAwake, *joystick,
                               desktop,       trust,   desktopMediaKeyPresser(desktop.mediaKeys()),
                               [this] { ++permissionRefreshes; }};
    controls.unavailableServices = [this] { return unavailableServices; };
    controls.inputPosted = [this](platform::DesktopAnswered answered) {
      if (holdPosted)
        postedAnswers.push_back(std::move(answered));
      else
        answered({});
    };
    adapter = std::make_shared<MacClientAdapter>(domain::BuiltInClientManifests::mac(), std::move(controls), main);
    adapter->setOnState([this](const ClientStateSnapshot &state) { states.push_back(state); });
    adapter->setOnActionResult([this](const ClientActionResult &result) { results.push_back(result); });
    adapter->onFailureCause = [this](const core::Uuid &, const std::string &cause) {
      causes.emplace_back(results.size(), cause);
    };
  }

  void setTrusted(bool value) {
    trusted = value;
    desktop.setAccessibilityTrusted(value);
  }

  // The keyboard events posted: key code, and down or up.
  std::vector<std::pair<std::uint16_t, bool>> keys() const {
    std::vector<std::pair<std::uint16_t, bool>> out;
    for (const auto &posted : desktop.postedEvents())
      if (const auto *key = std::get_if<KeyboardEvent>(&posted.event.body))
        out.emplace_back(key->keyCode, key->keyDown);
    return out;
  }

  ClientActionResult act(const std::string &behaviorID, ClientInteraction interaction = ClientInteraction::activate(),
                         std::optional<std::string> targetID = std::nullopt, domain::ClientID clientID = "mac") {
    domain::ClientAction action;
    action.clientID = std::move(clientID);
    action.behaviorID = behaviorID;
    action.targetID = std::move(targetID);
    action.interaction = std::move(interaction);
    auto before = results.size();
    adapter->perform(action, core::Uuid::random());
    main.runUntilIdle();
    EXPECT_EQ(results.size(), before + 1) << behaviorID;
    return results.size() > before ? results.back() : ClientActionResult{};
  }

  void realtime(const std::string &behaviorID, ClientInteraction interaction, domain::ClientID clientID = "mac") {
    domain::ClientRealtimeAction action;
    action.clientID = std::move(clientID);
    action.behaviorID = behaviorID;
    action.interaction = std::move(interaction);
    adapter->handleRealtime(action);
  }

  const domain::ClientResource *resource(const ClientStateSnapshot &state, const std::string &id) {
    for (const auto &entry : state.resources)
      if (entry.id == id)
        return &entry;
    return nullptr;
  }
};

// ---- State and polling ---------------------------------------------------

TEST_F(MacClientTest, AnIdleMacSendsNothingAndEachChangeOrForcedRefreshIsOneNewSequence) {
  // The sources are read once when the adapter is built.
  EXPECT_EQ(adapter->macApplicationSources().dockBundleIdentifiers,
            (std::vector<std::string>{"com.example.notes", "com.example.absent", "com.example.chat"}));
  adapter->start();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].sequence, 1u);
  EXPECT_EQ(adapter->stateSequence(), 1u);
  EXPECT_TRUE(adapter->isPolling());

  main.advance(1000ms); // two polls, nothing changed
  EXPECT_EQ(states.size(), 1u);
  EXPECT_EQ(adapter->stateSequence(), 1u);
  EXPECT_EQ(permissionRefreshes, 3);

  // Forced: a new sequence although nothing changed.
  adapter->refresh();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].sequence, 2u);
  EXPECT_EQ(states[1].mappingRevision, 2u);

  // The Dock alone changes: new sources and a new state with equal values.
  writeDock({"com.example.chat"});
  main.advance(500ms);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[2].sequence, 3u);
  EXPECT_EQ(adapter->macApplicationSources().dockBundleIdentifiers, (std::vector<std::string>{"com.example.chat"}));
  EXPECT_EQ(resource(states[2], "com.example.chat")->metadata.at("application.dockIndex"), "0");

  // A new frontmost application and a volume change are changes too.
  auto &chat = desktop.launch("com.example.chat", "Chat");
  desktop.bringToFront(chat.processIdentifier());
  main.advance(500ms);
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[3].selectedResourceID, "com.example.chat");
  desktop.setAudioDevice(SimulatedAudioDevice{73, 0.25f, 0u});
  main.advance(500ms);
  ASSERT_EQ(states.size(), 5u);

  // An unreadable Dock file is an empty Dock.
  std::filesystem::remove(dock);
  main.advance(500ms);
  ASSERT_EQ(states.size(), 6u);
  EXPECT_TRUE(adapter->macApplicationSources().dockBundleIdentifiers.empty());

  adapter->stop();
  EXPECT_FALSE(adapter->isPolling());
  writeDock({"com.example.notes"});
  main.advance(2000ms);
  EXPECT_EQ(states.size(), 6u);
}

TEST_F(MacClientTest, ThePollHoldsTheAdapterWeakly) {
  adapter->start();
  std::weak_ptr<MacClientAdapter> weak = adapter;
  adapter.reset();
  EXPECT_TRUE(weak.expired());
  writeDock({"com.example.chat"});
  main.advance(2000ms);
  EXPECT_EQ(states.size(), 1u);
}

TEST_F(MacClientTest, TheSnapshotListsTheCatalogueWithPositionsAndTheFrontmostApplication) {
  auto &outside = desktop.launch("com.example.outside", "Outside");
  desktop.bringToFront(outside.processIdentifier());
  adapter->refresh();
  auto state = adapter->state();
  EXPECT_EQ(state.clientID, domain::ClientID::mac());
  EXPECT_EQ(state.servicePhase, domain::ClientServicePhase::ready);
  EXPECT_EQ(state.detail, "Mac controls ready");
  EXPECT_EQ(state.runtimeVersion, std::nullopt);
  // Selected although no resource has it, and then no resource is active.
  EXPECT_EQ(state.selectedResourceID, "com.example.outside");
  EXPECT_EQ(resource(state, "com.example.outside"), nullptr);
  for (const auto &entry : state.resources)
    EXPECT_EQ(entry.phase, ClientResourcePhase::idle) << entry.id;

  const auto *chat = resource(state, "com.example.chat");
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->title, "Chat");
  EXPECT_EQ(chat->subtitle, "com.example.chat");
  EXPECT_EQ(chat->source, std::nullopt);
  EXPECT_EQ(chat->updatedAt, core::distantPast());
  EXPECT_LT(chat->updatedAt, core::dateFromSecondsSince1970(-1e9));
  EXPECT_TRUE(chat->iconToken && chat->iconToken->starts_with("com.example.chat:"));
  EXPECT_EQ(chat->metadata.at("application.dockIndex"), "2");
  const auto *notes = resource(state, "com.example.notes");
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(notes->metadata, (std::map<std::string, std::string>{{"application.dockIndex", "0"}}));
  const auto *host = resource(state, "com.vesk.nimbo.host");
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(host->metadata.empty());

  // The frontmost application in the catalogue is the one active resource.
  auto &notesApp = desktop.launch("com.example.notes", "Notes");
  desktop.bringToFront(notesApp.processIdentifier());
  adapter->refresh();
  state = adapter->state();
  EXPECT_EQ(resource(state, "com.example.notes")->phase, ClientResourcePhase::active);
  EXPECT_EQ(resource(state, "com.example.chat")->phase, ClientResourcePhase::idle);
  EXPECT_EQ(state.behaviorStates.size(), 3u);
}

// Every state lists the whole catalogue, but the list is made once per
// catalogue, sources and front application: a state that changes none of
// them (a forced refresh, a volume step) shares the one before, and what
// was written of it for the wire.
TEST_F(MacClientTest, AStateThatChangesNeitherCatalogueSourcesNorFrontApplicationSharesTheListBefore) {
  adapter->start();
  adapter->refresh();
  act("mac.systemVolume", interactionOf(ClientInteractionType::dial, 1));
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].resources.size(), 3u);
  EXPECT_TRUE(states[1].resources.sharesWith(states[0].resources));
  EXPECT_TRUE(states[2].resources.sharesWith(states[0].resources));
  EXPECT_TRUE(results.back().resultingState->resources.sharesWith(states[0].resources));

  // Another front application: its resource active in a list of its own,
  // which the states after share in turn.
  auto &chat = desktop.launch("com.example.chat", "Chat");
  desktop.bringToFront(chat.processIdentifier());
  main.advance(500ms);
  adapter->refresh();
  ASSERT_EQ(states.size(), 5u);
  EXPECT_FALSE(states[3].resources.sharesWith(states[2].resources));
  EXPECT_EQ(resource(states[3], "com.example.chat")->phase, ClientResourcePhase::active);
  EXPECT_EQ(resource(states[2], "com.example.chat")->phase, ClientResourcePhase::idle);
  EXPECT_TRUE(states[4].resources.sharesWith(states[3].resources));

  // New sources, and a new catalogue, make the list again.
  writeDock({"com.example.chat"});
  main.advance(500ms);
  ASSERT_EQ(states.size(), 6u);
  EXPECT_FALSE(states[5].resources.sharesWith(states[4].resources));
  EXPECT_EQ(resource(states[5], "com.example.chat")->metadata.at("application.dockIndex"), "0");
  EXPECT_EQ(resource(states[5], "com.example.chat")->phase, ClientResourcePhase::active);
  app(applicationsFolder / "Paint.app", "com.example.paint", "Paint");
  applications->applicationCatalog(true);
  adapter->refresh();
  ASSERT_EQ(states.size(), 7u);
  EXPECT_EQ(states[6].resources.size(), 4u);
}

// A volume step cannot change the Dock: its state keeps the Dock as last
// read (no look at the file with every step), and the poll reads it.
TEST_F(MacClientTest, AVolumeStepKeepsTheDockAsLastReadAndThePollReadsIt) {
  adapter->start();
  writeDock({"com.example.chat"});
  act("mac.systemVolume", interactionOf(ClientInteractionType::dial, 1));
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(resource(states[1], "com.example.notes")->metadata.at("application.dockIndex"), "0");
  ASSERT_TRUE(results.back().resultingState);
  EXPECT_TRUE(results.back().resultingState->resources.sharesWith(states[0].resources));

  main.advance(500ms);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(resource(states[2], "com.example.chat")->metadata.at("application.dockIndex"), "0");
  EXPECT_FALSE(resource(states[2], "com.example.notes")->metadata.contains("application.dockIndex"));
}

TEST_F(MacClientTest, RecentPositionsCountFromZeroAndARepeatKeepsItsFirstPlace) {
  writeDock({"com.example.chat", "com.example.notes", "com.example.chat"});
  // The recent list is what the controller records of activations.
  for (const auto *id : {"com.example.notes", "com.example.other", "com.example.chat"}) {
    auto &launched = desktop.launch(id, id);
    desktop.bringToFront(launched.processIdentifier());
    main.runUntilIdle();
  }
  adapter->refresh();
  auto state = adapter->state();
  const auto *chat = resource(state, "com.example.chat");
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->metadata.at("application.dockIndex"), "0");
  EXPECT_EQ(chat->metadata.at("application.recentIndex"), "0");
  EXPECT_EQ(resource(state, "com.example.notes")->metadata.at("application.recentIndex"), "2");
}

TEST_F(MacClientTest, BehaviourStatesFollowTheAudioAndTheKeepAwakeInForce) {
  struct Case {
    const char *name;
    std::optional<SimulatedAudioDevice> device;
    bool available;
    std::optional<std::string> display;
    bool muteAvailable;
    std::optional<bool> muted;
  };
  const Case cases[] = {
      {"0.456", SimulatedAudioDevice{73, 0.456f, 1u}, true, "45%", true, true},
      {"0.57 on the widened float", SimulatedAudioDevice{73, 0.57f, 0u}, true, "56%", true, false},
      {"full", SimulatedAudioDevice{73, 1.0f, 0u}, true, "100%", true, false},
      {"no volume or mute", SimulatedAudioDevice{73, std::nullopt, std::nullopt}, false, std::nullopt, false,
       std::nullopt},
      {"no device", std::nullopt, false, std::nullopt, false, std::nullopt},
  };
  for (const auto &c : cases) {
    desktop.setAudioDevice(c.device);
    adapter->refresh();
    auto state = adapter->state();
    const auto &volumeState = state.behaviorStates.at("mac.systemVolume");
    EXPECT_EQ(volumeState.isAvailable, c.available) << c.name;
    EXPECT_FALSE(volumeState.isActive) << c.name;
    EXPECT_EQ(volumeState.displayValue, c.display) << c.name;
    EXPECT_EQ(volumeState.value.has_value(), c.display.has_value()) << c.name;
    EXPECT_EQ(volumeState.range, (domain::ClosedRange{0, 1})) << c.name;
    const auto &mute = state.behaviorStates.at("mac.systemMute");
    EXPECT_EQ(mute.isAvailable, c.muteAvailable) << c.name;
    EXPECT_EQ(mute.isActive, c.muted.value_or(false)) << c.name;
    EXPECT_EQ(mute.value.has_value(), c.muted.has_value()) << c.name;
    EXPECT_EQ(mute.range, std::nullopt) << c.name;
  }
  EXPECT_EQ(volumePercentText(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
  EXPECT_EQ(volumePercentText(std::numeric_limits<double>::infinity()), std::nullopt);

  auto keepAwakeState = [&] { return adapter->state().behaviorStates.at("mac.keepAwake"); };
  auto off = keepAwakeState();
  EXPECT_TRUE(off.isAvailable);
  EXPECT_FALSE(off.isActive);
  EXPECT_EQ(off.displayValue, "Off");
  EXPECT_EQ(off.selectedOptionID, "0");
  std::vector<std::pair<std::string, std::string>> options;
  for (const auto &option : off.options) {
    options.emplace_back(option.id, option.title);
    EXPECT_TRUE(option.isAvailable);
    EXPECT_EQ(option.detail, std::nullopt);
  }
  EXPECT_EQ(options, (std::vector<std::pair<std::string, std::string>>{{"0", "Off"},
                                                                        {"900", "15 min"},
                                                                        {"1800", "30 min"},
                                                                        {"3600", "1 hour"},
                                                                        {"7200", "2 hours"},
                                                                        {"14400", "4 hours"}}));

  // A period that ends goes off without publishing anything.
  adapter->start();
  ASSERT_TRUE(keepAwake->setDuration(domain::MacKeepAwakeDuration::fifteenMinutes));
  EXPECT_EQ(keepAwakeState().selectedOptionID, "900");
  EXPECT_EQ(keepAwakeState().displayValue, "15 min");
  EXPECT_TRUE(keepAwakeState().isActive);
  auto published = states.size();
  main.advance(15min);
  EXPECT_EQ(keepAwake->activeDuration(), domain::MacKeepAwakeDuration::off);
  EXPECT_EQ(states.size(), published);
  EXPECT_EQ(keepAwakeState().selectedOptionID, "0");
}

TEST_F(MacClientTest, TheRevisionAndSupportAreAnsweredFromTheMirrors) {
  adapter->refresh();
  adapter->refresh();
  EXPECT_EQ(adapter->mappingRevision(), 2u);
  EXPECT_TRUE(adapter->supports("mac.keepAwake"));
  EXPECT_TRUE(adapter->supports("client.slot.3"));
  EXPECT_FALSE(adapter->supports("mac.unknown"));
  EXPECT_EQ(adapter->manifest().id, domain::ClientID::mac());
}

// ---- Realtime input ------------------------------------------------------

TEST_F(MacClientTest, RealtimeInputReachesOnlyTheMatchingControls) {
  adapter->start();
  const auto first = states.size();
  // Nothing happens for these.
  realtime("mac.systemVolume", interactionOf(ClientInteractionType::dial));
  realtime("mac.systemVolume", interactionOf(ClientInteractionType::dial, 2), "codex");
  realtime("mac.systemVolume", interactionOf(ClientInteractionType::press));
  realtime("mac.joystick.arrows", interactionOf(ClientInteractionType::select, std::nullopt, "UP"));
  realtime("mac.joystick.arrows", interactionOf(ClientInteractionType::select));
  realtime("mac.unknown", interactionOf(ClientInteractionType::dial, 1));
  EXPECT_EQ(states.size(), first);
  EXPECT_TRUE(mediaKeys().empty());
  EXPECT_FALSE(joystick->activeArrow());

  // A volume turn: at most four presses, then a new state however equal.
  realtime("mac.systemVolume", interactionOf(ClientInteractionType::dial, -9));
  EXPECT_EQ(mediaKeys(), (std::vector<std::int32_t>(4, SystemVolumeController::volumeDownKey)));
  ASSERT_EQ(states.size(), first + 1);
  EXPECT_EQ(adapter->mappingRevision(), states.back().mappingRevision);
  EXPECT_EQ(states.back().sequence, states[first - 1].sequence + 1);

  // Brightness is pressed but publishes nothing.
  desktop.clearPostedEvents();
  realtime("mac.displayBrightness", interactionOf(ClientInteractionType::dial, 2));
  EXPECT_EQ(mediaKeys(), (std::vector<std::int32_t>(2, MacRemoteCommandController::brightnessUpKey)));
  EXPECT_EQ(states.size(), first + 1);

  realtime("mac.joystick.arrows", interactionOf(ClientInteractionType::select, std::nullopt, "up"));
  EXPECT_EQ(joystick->activeArrow(), domain::MacJoystickDirection::up);

  ClientInteraction move = interactionOf(ClientInteractionType::joystickMove);
  move.x = 0.9; // y missing: 0
  realtime("mac.joystick.pointer", move);
  EXPECT_TRUE(joystick->isPointerMoving());
  EXPECT_EQ(joystick->pointerVector(), domain::MacJoystickVector(0.9, 0));
  realtime("mac.joystick.scroll", move);
  EXPECT_TRUE(joystick->isScrolling());
  realtime("mac.joystick.pointer", move);
  EXPECT_TRUE(joystick->isPointerMoving());

  // A release on the arrows stops the pointer and the scrolling too.
  realtime("mac.joystick.arrows", interactionOf(ClientInteractionType::joystickRelease));
  EXPECT_FALSE(joystick->isPointerMoving());
  EXPECT_FALSE(joystick->isScrolling());
  EXPECT_FALSE(joystick->activeArrow());
  EXPECT_EQ(states.size(), first + 1);
}

TEST_F(MacClientTest, AReleasedJoystickLeaseStopsTheMotion) {
  ClientInteraction move = interactionOf(ClientInteractionType::joystickMove);
  move.x = 0.5;
  move.y = 0.5;
  realtime("mac.joystick.pointer", move);
  ASSERT_TRUE(joystick->isPointerMoving());
  adapter->releaseInteraction(domain::ControllerInteractionResource::dictation, "phone");
  EXPECT_TRUE(joystick->isPointerMoving());
  adapter->releaseInteraction(domain::ControllerInteractionResource::joystick, "phone");
  EXPECT_FALSE(joystick->isPointerMoving());
  // The watchdog was invalidated: nothing is stopped or posted later.
  desktop.clearPostedEvents();
  main.advance(1s);
  EXPECT_TRUE(desktop.postedEvents().empty());
}

// ---- Behaviours ----------------------------------------------------------

TEST_F(MacClientTest, EveryBehaviourAnswersWithItsTextOrFailureAfterItsRefresh) {
  using T = ClientInteractionType;
  using F = ClientActionFailure;
  struct Case {
    std::string behaviorID;
    ClientInteraction interaction;
    std::function<void()> arrange;
    bool success;
    std::string detail;
    std::optional<F> failure;
    // Whether the call refreshes (a refusal does not).
    bool refreshes;
  };
  auto untrusted = [this] { setTrusted(false); };
  auto failingKeys = [this] {
    keysFail = true;
    desktop.failEventCreation(platform::InputEventKind::any);
  };
  auto front = [this] {
    auto &chat = desktop.launch("com.example.chat", "Chat");
    desktop.bringToFront(chat.processIdentifier());
  };
  const std::vector<Case> cases = {
      {"mac.return", interactionOf(T::press), front, true, "Return sent to Chat", std::nullopt, true},
      {"mac.return", interactionOf(T::press), {}, false, "No frontmost application or window is available to act on",
       F::internalFailure, true},
      {"mac.media.previous", interactionOf(T::press), {}, true, "Previous media", std::nullopt, true},
      {"mac.media.playPause", interactionOf(T::activate), {}, true, "Play/Pause", std::nullopt, true},
      {"mac.media.next", interactionOf(T::press), {}, true, "Next media", std::nullopt, true},
      {"mac.media.next", interactionOf(T::press), untrusted, false,
       "Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland",
       F::permissionDenied, true},
      {"mac.media.next", interactionOf(T::press), failingKeys, false,
       "The keyboard or media-key event could not be posted", F::internalFailure, true},
      {"mac.lockScreen", interactionOf(T::press), {}, true, "Mac locked", std::nullopt, true},
      {"mac.sleepDisplay", interactionOf(T::press), untrusted, true, "Display sleeping", std::nullopt, true},
      {"mac.screenshot", interactionOf(T::press), {}, true, "Screenshot captured", std::nullopt, true},
      {"mac.showDesktop", interactionOf(T::press), {}, true, "Desktop shown", std::nullopt, true},
      {"mac.spotlight", interactionOf(T::press), {}, true, "Spotlight", std::nullopt, true},
      {"mac.escape", interactionOf(T::press), {}, true, "Escape", std::nullopt, true},
      {"mac.escape", interactionOf(T::press), failingKeys, false, "The keyboard or media-key event could not be posted",
       F::internalFailure, true},
      {"mac.systemMute", interactionOf(T::press), {}, true, "Mute toggled", std::nullopt, true},
      {"mac.systemVolume", interactionOf(T::activate), {}, true, "Mute toggled", std::nullopt, true},
      {"mac.systemVolume", interactionOf(T::dial, 1), {}, true, "Volume adjusted", std::nullopt, true},
      {"mac.systemVolume", interactionOf(T::dial), {}, true, "Volume adjusted", std::nullopt, true},
      {"mac.systemVolume", interactionOf(T::dial, 1), untrusted, false,
       "Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland", F::permissionDenied,
       true},
      {"mac.systemVolume", interactionOf(T::release), {}, false, "Unsupported Mac behavior mac.systemVolume",
       F::unsupportedAction, false},
      {"mac.displayBrightness", interactionOf(T::dial, -1), {}, true, "Brightness adjusted", std::nullopt, true},
      {"mac.displayBrightness", interactionOf(T::press), {}, false, "Unsupported Mac behavior mac.displayBrightness",
       F::unsupportedAction, false},
      {"mac.keepAwake", interactionOf(T::select, std::nullopt, "3600"), {}, true, "Keep Awake: 1 hour",
       std::nullopt, true},
      {"mac.keepAwake", interactionOf(T::press, std::nullopt, "+900"), {}, true, "Keep Awake: 15 min", std::nullopt,
       true},
      {"mac.keepAwake", interactionOf(T::select, std::nullopt, "-0"), {}, true, "Keep Awake off", std::nullopt,
       true},
      {"mac.joystick", interactionOf(T::select, std::nullopt, "tileLeft"), {}, true, "Window tiled left",
       std::nullopt, true},
      {"mac.joystick", interactionOf(T::select, std::nullopt, "tileRight"), {}, true, "Window tiled right",
       std::nullopt, true},
      {"mac.joystick", interactionOf(T::select, std::nullopt, "maximize"), {}, true, "Window maximized",
       std::nullopt, true},
      {"mac.joystick", interactionOf(T::select, std::nullopt, "restore"), {}, true, "Window restored", std::nullopt,
       true},
      {"mac.joystick", interactionOf(T::select, std::nullopt, "minimize"), {}, true, "Window minimized",
       std::nullopt, true},
      {"mac.joystick", interactionOf(T::select, std::nullopt, "minimize"), untrusted, false,
       "Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland",
       F::permissionDenied, true},
      {"mac.joystick", interactionOf(T::select, std::nullopt, "pointerClick"), {}, true, "Clicked", std::nullopt,
       true},
      {"mac.joystick", interactionOf(T::select, std::nullopt, "pointerClick"), untrusted, false,
       "Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland",
       F::permissionDenied, true},
      {"mac.joystick", interactionOf(T::select, std::nullopt, "arrowReturn"), {}, true, "Return sent", std::nullopt,
       true},
      {"mac.joystick", interactionOf(T::press), {}, false, "A joystick action is required", F::invalidRequest,
       false},
      {"mac.joystick", interactionOf(T::select, std::nullopt, "center"), {}, false, "Unknown joystick action",
       F::invalidRequest, false},
      {"client.switcher", interactionOf(T::press), {}, false, "Unsupported Mac behavior client.switcher",
       F::unsupportedAction, false},
      {"dictation", interactionOf(T::press), {}, false, "Unsupported Mac behavior dictation", F::unsupportedAction,
       false},
      {"mac.unknown", interactionOf(T::press), {}, false, "Unsupported Mac behavior mac.unknown",
       F::unsupportedAction, false},
      // Last: the output stays gone. The person reads a sentence, not the
      // failure's name.
      {"mac.systemVolume", interactionOf(T::dial, 1), [this] { desktop.setAudioDevice(std::nullopt); }, false,
       "The default audio output offers no settable volume or mute", F::internalFailure, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.behaviorID + " " + c.detail);
    make();
    setTrusted(true);
    keysFail = false;
    desktop.allowEventCreation();
    if (auto frontmost = desktop.frontmostProcess())
      desktop.terminate(*frontmost);
    if (c.arrange)
      c.arrange();
    adapter->refresh();
    const auto before = adapter->stateSequence();
    auto result = act(c.behaviorID, c.interaction);
    EXPECT_EQ(result.clientID, domain::ClientID::mac());
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.detail, c.detail);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(result.taskPreview, std::nullopt);
    EXPECT_EQ(adapter->stateSequence(), before + (c.refreshes ? 1 : 0));
    if (c.success) {
      ASSERT_TRUE(result.resultingState);
      EXPECT_EQ(result.resultingState->sequence, before + 1);
    } else {
      EXPECT_EQ(result.resultingState, std::nullopt);
    }
  }
}

// An output that changes itself and makes each change after the call, as
// this computer's sound server does: a step or a turn of the mute waits
// until the test answers it, and then takes effect.
class LaterAudioOutput final : public platform::SimulatedAudioOutput {
public:
  platform::DesktopAnswer stepVolume(platform::AudioDeviceID device, float delta, ChangeAnswer answered) override {
    pending_.push_back({[this, device, delta] {
                          (void)writeVolume(device, std::clamp(*audioDevice()->volume + delta, 0.0f, 1.0f));
                        },
                        std::move(answered)});
    return {};
  }
  platform::DesktopAnswer toggleMute(platform::AudioDeviceID device, ChangeAnswer answered) override {
    pending_.push_back({[this, device] { (void)writeMute(device, *audioDevice()->mute != 0 ? 0u : 1u); },
                        std::move(answered)});
    return {};
  }
  std::size_t pending() const { return pending_.size(); }
  // Makes the oldest change (or refuses it) and tells its answer.
  void answer(bool made) {
    auto change = std::move(pending_.front());
    pending_.erase(pending_.begin());
    if (made)
      change.make();
    if (change.answered)
      change.answered(made);
  }

private:
  struct Change {
    std::function<void()> make;
    ChangeAnswer answered;
  };
  std::vector<Change> pending_;
};

// Where the desktop makes a change after the call, a dial turn or a mute
// press is answered only once the change is made, with a state that shows
// it; a refused change answers the failure; a realtime turn is published
// once made. An answer after the adapter has gone reaches nothing.
TEST_F(MacClientTest, AnAudioChangeMadeLaterIsAnsweredAndPublishedOnceMade) {
  LaterAudioOutput later;
  later.setAudioDevice(SimulatedAudioDevice{5, 0.5f, 0u});
  automation::SystemAudioService laterAudio{later};
  volumeAudio = &laterAudio;
  make();
  auto perform = [&](const std::string &behaviorID, ClientInteraction interaction) {
    domain::ClientAction action;
    action.clientID = "mac";
    action.behaviorID = behaviorID;
    action.interaction = std::move(interaction);
    adapter->perform(action, core::Uuid::random());
    main.runUntilIdle();
  };
  auto volumeShown = [](const ClientActionResult &result) {
    return result.resultingState->behaviorStates.at("mac.systemVolume").displayValue;
  };

  perform("mac.systemVolume", interactionOf(ClientInteractionType::dial, 1));
  EXPECT_TRUE(results.empty());
  later.answer(true);
  main.runUntilIdle();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].success);
  EXPECT_EQ(results[0].detail, "Volume adjusted");
  ASSERT_TRUE(results[0].resultingState);
  EXPECT_EQ(volumeShown(results[0]), std::optional<std::string>("56%"));

  perform("mac.systemMute", interactionOf(ClientInteractionType::press));
  EXPECT_EQ(results.size(), 1u);
  later.answer(false);
  main.runUntilIdle();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[1].success);
  EXPECT_EQ(results[1].failure, ClientActionFailure::internalFailure);

  const std::size_t published = states.size();
  realtime("mac.systemVolume", interactionOf(ClientInteractionType::dial, -1));
  main.runUntilIdle();
  EXPECT_EQ(states.size(), published);
  later.answer(true);
  main.runUntilIdle();
  EXPECT_EQ(states.size(), published + 1);

  perform("mac.systemVolume", interactionOf(ClientInteractionType::dial, 1));
  adapter.reset();
  later.answer(true);
  main.runUntilIdle();
  EXPECT_EQ(results.size(), 2u);
}

TEST_F(MacClientTest, KeysAndTheDurationReachTheControls) {
  act("mac.media.next");
  act("mac.systemMute");
  act("mac.systemVolume", interactionOf(ClientInteractionType::dial));
  act("mac.systemVolume", interactionOf(ClientInteractionType::dial, 2));
  EXPECT_EQ(mediaKeys(), (std::vector<std::int32_t>{17, SystemVolumeController::muteKey,
                                                    SystemVolumeController::volumeUpKey,
                                                    SystemVolumeController::volumeUpKey}));
  act("mac.escape");
  EXPECT_EQ(keys(), (std::vector<std::pair<std::uint16_t, bool>>{{53, true}, {53, false}}));
  auto result = act("mac.keepAwake", interactionOf(ClientInteractionType::select, std::nullopt, "900"));
  EXPECT_EQ(keepAwake->activeDuration(), domain::MacKeepAwakeDuration::fifteenMinutes);
  EXPECT_EQ(result.resultingState->behaviorStates.at("mac.keepAwake").selectedOptionID, "900");
}

// Return, a click and a window action are input the desktop may still
// refuse (GNOME's remote-desktop service on Wayland posts a window action
// as its shortcut): each is answered only once the desktop answered, done
// if it took it and failed with its sentence if it refused.
TEST_F(MacClientTest, PostedInputIsAnsweredOnceTheDesktopTookOrRefusedIt) {
  using T = ClientInteractionType;
  auto &chat = desktop.launch("com.example.chat", "Chat");
  desktop.bringToFront(chat.processIdentifier());
  holdPosted = true;
  const std::string refusal = "Input is not available: GNOME's remote-desktop service refused the input: no";
  const std::vector<std::tuple<std::string, ClientInteraction, std::string>> presses = {
      {"mac.return", interactionOf(T::press), "Return sent to Chat"},
      {"mac.joystick", interactionOf(T::select, std::nullopt, "pointerClick"), "Clicked"},
      {"mac.joystick", interactionOf(T::select, std::nullopt, "tileLeft"), "Window tiled left"},
  };
  for (const auto &[behavior, interaction, done] : presses)
    for (const bool taken : {true, false}) {
      SCOPED_TRACE(behavior + " " + interaction.optionID.value_or("") + (taken ? " taken" : " refused"));
      domain::ClientAction action;
      action.clientID = domain::ClientID::mac();
      action.behaviorID = behavior;
      action.interaction = interaction;
      const auto before = results.size();
      adapter->perform(action, core::Uuid::random());
      main.runUntilIdle();
      EXPECT_EQ(results.size(), before) << "answered before the desktop did";
      ASSERT_EQ(postedAnswers.size(), 1u);
      auto answered = std::move(postedAnswers.front());
      postedAnswers.clear();
      if (taken)
        answered({});
      else
        answered(platform::desktopRefusal(platform::DesktopRefusalKind::unavailable, refusal));
      main.runUntilIdle();
      ASSERT_EQ(results.size(), before + 1);
      EXPECT_EQ(results.back().success, taken);
      EXPECT_EQ(results.back().detail, taken ? done : refusal);
    }
}

// GNOME's shortcuts as the joystick sends them: Left 123, Right 124, Down
// 125, Up 126, h 4, each with Super.
platform::GtkAccelerator gnomeShortcut(platform::WindowShortcut shortcut) {
  using platform::WindowShortcut;
  const std::map<WindowShortcut, std::uint16_t> keys = {{WindowShortcut::tileLeft, 123},
                                                        {WindowShortcut::tileRight, 124},
                                                        {WindowShortcut::unmaximize, 125},
                                                        {WindowShortcut::maximize, 126},
                                                        {WindowShortcut::minimize, 4}};
  return platform::GtkAccelerator{platform::acceleratorModifiers::super, keys.at(shortcut)};
}

// A desktop whose windows are untold (GNOME on Wayland), with its reader
// of the window in front: the joystick's own window actions send GNOME's
// shortcuts to the window a reading finds in front.
class MacClientUntoldWindowsTest : public MacClientTest {
protected:
  void SetUp() override {
    MacClientTest::SetUp();
    windowAction = nullptr;
    make();
    desktop.setUntoldWindows("the compositor's own windows are untold");
    desktop.setUntoldFrontWindow(&reader);
    // The editor is no X window: none the workspace names is in front.
    auto &placeholder = desktop.launch("com.example.placeholder", "Placeholder");
    desktop.bringToFront(placeholder.processIdentifier());
    desktop.terminate(placeholder.processIdentifier());
    joystick->setWindowShortcuts([](platform::WindowShortcut shortcut)
                                     -> core::Expected<platform::GtkAccelerator, std::string> {
      return gnomeShortcut(shortcut);
    });
    holdPosted = true;
  }

  platform::FrontWindow editorWindow(const std::string &window) const {
    platform::FrontWindow front;
    front.processIdentifier = editor.processIdentifier();
    front.applicationIdentifier = "org.example.Editor";
    front.applicationName = "Editor";
    front.window = window;
    return front;
  }
  // The chords' keys sent so far.
  std::vector<std::uint16_t> chordsSent() const {
    std::vector<std::uint16_t> sent;
    for (const auto &[code, down] : keys())
      if (down)
        sent.push_back(code);
    return sent;
  }
  // Presses a window action; its answer comes once GNOME answered the
  // chords.
  void press(const std::string &action) {
    domain::ClientAction pressed;
    pressed.clientID = domain::ClientID::mac();
    pressed.behaviorID = "mac.joystick";
    pressed.interaction = interactionOf(ClientInteractionType::select, std::nullopt, action);
    adapter->perform(pressed, core::Uuid::random());
    main.runUntilIdle();
  }
  // GNOME answers every chord sent so far.
  void answerChords(bool taken) {
    const std::string refusal = "Input is not available: GNOME's remote-desktop service refused the input: no";
    for (auto &answer : std::exchange(postedAnswers, {}))
      answer(taken ? platform::DesktopAnswer()
                   : platform::desktopRefusal(platform::DesktopRefusalKind::unavailable, refusal));
    main.runUntilIdle();
  }
  std::string answerText(const ClientActionResult &result) const {
    return std::string(result.success ? "done" : "failed") + " " + result.detail.value_or("");
  }

  platform::SimulatedFrontWindowReader reader{main};
  platform::SimulatedApplication &editor = desktop.launch("org.example.Editor", "Editor");
};

// What each window holds of GNOME's shortcuts is kept by the window a
// reading begun at the press finds in front, once GNOME took the chord: a
// tile repeated on one window is not sent again (GNOME's tiles toggle);
// the same tile on another window of the same application is, pressed at
// once as it comes forward; a chord GNOME refused leaves nothing
// recorded, so the same tile is sent again; the 65th window's record
// drops the one written longest ago only; a window without a key keeps
// nothing, each tile is sent, and its restore says that nothing tiled or
// maximised is known there; an application in front that does not answer
// (which window is in front cannot be told), and a desktop where no window
// has the focus, send nothing; a new accessibility bus, whose windows' keys
// start again, drops every record. (The record was once kept by process,
// written before GNOME answered, and checked against a reading up to half
// a second old; the 65th record cleared every other.)
TEST_F(MacClientUntoldWindowsTest, WindowShortcutsAreRecordedPerWindowReadAtThePressOnceTheDesktopTookThem) {
  const std::string refusal = "Input is not available: GNOME's remote-desktop service refused the input: no";
  const std::string nothingTiled = "Nothing tiled or maximised is known on the window in front";
  struct Step {
    const char *what;
    std::optional<std::string> window;
    const char *action;
    // The chord's key sent, 0 for none; and whether GNOME takes it.
    std::uint16_t sent;
    bool taken;
    std::string answer;
    // Before the step, tiles left this many other windows, each taken.
    int othersTiled = 0;
    // The reading: an application in front that does not answer, or no
    // window with the focus.
    bool unanswered = false;
    bool nothingFocused = false;
    // The accessibility bus the window was read on: a new one names its
    // windows again from the start.
    std::uint64_t bus = 0;
  };
  const Step steps[] = {
      {"a tile on the first window", ":1.7 /w1", "tileLeft", 123, true, "done Window tiled left"},
      {"the same tile on it again", ":1.7 /w1", "tileLeft", 0, true, "done Window tiled left"},
      {"the same tile on a second window, at once", ":1.7 /w2", "tileLeft", 123, true, "done Window tiled left"},
      {"a tile GNOME refuses", ":1.7 /w2", "tileRight", 124, false, "failed " + refusal},
      {"the refused tile again", ":1.7 /w2", "tileRight", 124, true, "done Window tiled right"},
      {"the first window's restore", ":1.7 /w1", "restore", 125, true, "done Window restored"},
      {"its restore again", ":1.7 /w1", "restore", 0, true, "failed " + nothingTiled},
      {"the 65th window's tile", ":1.7 /w66", "tileLeft", 123, true, "done Window tiled left", 63},
      {"a window tiled since keeps its record", ":1.7 /w3", "tileLeft", 0, true, "done Window tiled left"},
      {"the record written longest ago went", ":1.7 /w2", "tileRight", 124, true, "done Window tiled right"},
      {"a tile on a window without a key", std::nullopt, "tileLeft", 123, true, "done Window tiled left"},
      {"the same tile on it again", std::nullopt, "tileLeft", 123, true, "done Window tiled left"},
      {"its restore", std::nullopt, "restore", 0, true,
       "failed " + nothingTiled + ": its application does not tell the host which of its windows it is"},
      {"a restore where the application in front does not answer", ":1.7 /w2", "restore", 0, true,
       "failed Which window is in front cannot be told: Editor does not answer", 0, true},
      {"a tile there", ":1.7 /w2", "tileRight", 0, true,
       "failed Which window is in front cannot be told: Editor does not answer", 0, true},
      {"a tile where no window has the focus", ":1.7 /w2", "tileLeft", 0, true,
       "failed No frontmost application or window is available to act on", 0, false, true},
      {"the window's record is still there", ":1.7 /w2", "tileRight", 0, true, "done Window tiled right"},
      {"the same key on a new bus is another window", ":1.7 /w2", "tileRight", 124, true,
       "done Window tiled right", 0, false, false, 2},
      {"whose record is its own", ":1.7 /w2", "tileRight", 0, true, "done Window tiled right", 0, false, false, 2},
      {"a window recorded on the bus before holds nothing", ":1.7 /w3", "restore", 0, true,
       "failed " + nothingTiled, 0, false, false, 2},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.what);
    for (int other = 0; other < step.othersTiled; ++other) {
      reader.setFront(editorWindow(":1.7 /w" + std::to_string(3 + other)));
      press("tileLeft");
      answerChords(true);
    }
    std::optional<platform::FrontWindow> front;
    if (step.window) {
      front = editorWindow(*step.window);
      front->bus = step.bus;
    }
    reader.setFront(front);
    reader.failReadings(step.unanswered ? std::optional<std::string>("Editor does not answer") : std::nullopt,
                        platform::FrontWindowUnread::Kind::unanswered);
    desktop.setNothingFocused(step.nothingFocused);
    const auto before = chordsSent();
    const auto answered = results.size();
    press(step.action);
    answerChords(step.taken);
    auto sent = chordsSent();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before.size()));
    EXPECT_EQ(sent, step.sent ? std::vector<std::uint16_t>{step.sent} : std::vector<std::uint16_t>{});
    ASSERT_EQ(results.size(), answered + 1);
    EXPECT_EQ(answerText(results.back()), step.answer);
  }
}

// Two presses on one window before GNOME answered the first: the second
// waits for that answer, however late it comes (behind a session's start,
// a key's grace, a held joystick's motions), then is decided as a later
// press is, on a reading of its own. A repeated tile is not sent again
// once GNOME took the first and is sent again where it did not; a restore
// sees the tile GNOME took; a window that came forward meanwhile is the
// one acted on. (Both tiles went out, GNOME's toggle put the window back,
// and both were answered tiled; an answer after the joystick's own 3 s
// wait sent the tile twice.)
TEST_F(MacClientUntoldWindowsTest, APressOnAWindowWhoseChordIsUnansweredWaitsForThatAnswer) {
  struct Case {
    const char *name;
    const char *first;
    const char *second;
    // GNOME's answer to the first chord, and how long after the presses.
    bool firstTaken;
    std::chrono::milliseconds answeredAfter;
    // Another window comes forward before the answer.
    bool anotherComesForward;
    std::vector<std::uint16_t> sent;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"the same tile, the first taken", "tileLeft", "tileLeft", true, 0ms, false, {123},
       {"done Window tiled left", "done Window tiled left"}},
      {"the same tile, the first refused", "tileLeft", "tileLeft", false, 0ms, false, {123, 123},
       {"failed Input is not available: GNOME's remote-desktop service refused the input: no",
        "done Window tiled left"}},
      {"a restore after a tile taken", "tileLeft", "restore", true, 0ms, false, {123, 125},
       {"done Window tiled left", "done Window restored"}},
      {"the same tile, the first taken after 5 s", "tileLeft", "tileLeft", true, 5000ms, false, {123},
       {"done Window tiled left", "done Window tiled left"}},
      {"a restore after a tile taken after 5 s", "tileLeft", "restore", true, 5000ms, false, {123, 125},
       {"done Window tiled left", "done Window restored"}},
      {"the same tile, another window forward meanwhile", "tileLeft", "tileLeft", true, 0ms, true, {123, 123},
       {"done Window tiled left", "done Window tiled left"}},
  };
  int window = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    reader.setFront(editorWindow(":1.7 /case" + std::to_string(++window)));
    const auto before = chordsSent();
    const auto answered = results.size();
    press(c.first);
    press(c.second);
    auto sent = chordsSent();
    EXPECT_EQ(sent.size(), before.size() + 1) << "the second waits for the first's answer";
    main.advance(c.answeredAfter);
    EXPECT_EQ(chordsSent().size(), before.size() + 1) << "still waiting";
    if (c.anotherComesForward)
      reader.setFront(editorWindow(":1.7 /case" + std::to_string(++window)));
    // GNOME answers the first chord alone; the second is decided then.
    ASSERT_FALSE(postedAnswers.empty());
    auto first = std::move(postedAnswers.front());
    postedAnswers.erase(postedAnswers.begin());
    first(c.firstTaken ? platform::DesktopAnswer()
                       : platform::desktopRefusal(platform::DesktopRefusalKind::unavailable,
                                                  "Input is not available: GNOME's remote-desktop service "
                                                  "refused the input: no"));
    main.runUntilIdle();
    answerChords(true);
    sent = chordsSent();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before.size()));
    EXPECT_EQ(sent, c.sent);
    std::vector<std::string> answers;
    for (auto at = results.begin() + static_cast<std::ptrdiff_t>(answered); at != results.end(); ++at)
      answers.push_back(answerText(*at));
    EXPECT_EQ(answers, c.answers);
    // What the window holds was recorded once: the same tile again is not
    // sent, where GNOME took a tile last.
    if (c.firstTaken && std::string(c.second) == "tileLeft") {
      const auto held = chordsSent().size();
      press("tileLeft");
      answerChords(true);
      EXPECT_EQ(chordsSent().size(), held) << "the tile was not recorded as taken";
    }
  }
}

TEST_F(MacClientTest, UntrustedWindowActionsRecordTheJoysticksDiagnostic) {
  setTrusted(false);
  act("mac.joystick", interactionOf(ClientInteractionType::select, std::nullopt, "tileLeft"));
  EXPECT_EQ(diagnostics.codes(), (std::vector<std::string>{"mac.joystick.line55.error"}));
}

TEST_F(MacClientTest, KeepAwakeOptionIDsAreSignedDecimalSecondsOfAnOfferedDuration) {
  const std::pair<std::string, std::optional<domain::MacKeepAwakeDuration>> cases[] = {
      {"0", domain::MacKeepAwakeDuration::off},
      {"-0", domain::MacKeepAwakeDuration::off},
      {"+900", domain::MacKeepAwakeDuration::fifteenMinutes},
      {"0014400", domain::MacKeepAwakeDuration::fourHours},
      {"60", std::nullopt},
      {"abc", std::nullopt},
      {" 900", std::nullopt},
      {"900 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"--900", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999900", std::nullopt},
      {"\xd9\xa0", std::nullopt}, // an Arabic-Indic zero is a digit, not an ASCII one
  };
  for (const auto &[text, expected] : cases)
    EXPECT_EQ(keepAwakeDurationFromOptionID(text), expected) << text;

  for (std::optional<std::string> optionID : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto before = adapter->stateSequence();
    auto result = act("mac.keepAwake", interactionOf(ClientInteractionType::select, std::nullopt, optionID));
    EXPECT_EQ(result.detail, "Choose a Keep Awake duration");
    EXPECT_EQ(result.failure, ClientActionFailure::invalidRequest);
    EXPECT_EQ(adapter->stateSequence(), before);
  }
}

TEST_F(MacClientTest, SiriAnswersAfterItsHoldAndTwoRequestsHoldTheirOwnKeys) {
  domain::ClientAction action;
  action.clientID = "mac";
  action.behaviorID = "mac.siri";
  adapter->perform(action, core::Uuid::random());
  main.advance(300ms);
  adapter->perform(action, core::Uuid::random());
  EXPECT_EQ(siriKeys, (std::vector<int>{siriKey, siriKey}));
  main.advance(499ms);
  EXPECT_TRUE(results.empty());
  main.advance(1ms);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].detail, "Siri listening");
  EXPECT_TRUE(results[0].resultingState);
  main.advance(300ms);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(siriKeys, (std::vector<int>{siriKey, siriKey, -siriKey, -siriKey}));

  // Refused or failed at the key down: at once, with no key up.
  setTrusted(false);
  auto refused = act("mac.siri");
  EXPECT_EQ(refused.detail, "Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland");
  setTrusted(true);
  keysFail = true;
  auto failed = act("mac.siri");
  EXPECT_EQ(failed.detail, "The keyboard or media-key event could not be posted");
  EXPECT_EQ(failed.failure, ClientActionFailure::internalFailure);
  EXPECT_EQ(siriKeys.size(), 4u);
  EXPECT_EQ(diagnostics.codes(), (std::vector<std::string>{"mac.siri.line106.error", "mac.siri.line111.error"}));

  // An adapter gone before the key up answers nobody.
  keysFail = false;
  adapter->perform(action, core::Uuid::random());
  adapter.reset();
  auto before = results.size();
  main.advance(1s);
  EXPECT_EQ(results.size(), before);
  EXPECT_EQ(siriKeys.back(), -siriKey);
}

// ---- Opening applications and icons -------------------------------------

TEST_F(MacClientTest, OpeningAnApplicationRefreshesAndNamesIt) {
  adapter->refresh();
  auto before = adapter->stateSequence();
  auto opened = act("resource.open", ClientInteraction::activate(), "com.example.chat");
  EXPECT_TRUE(opened.success);
  EXPECT_EQ(opened.detail, "Opened Chat");
  ASSERT_TRUE(opened.resultingState);
  EXPECT_GT(opened.resultingState->sequence, before);
  EXPECT_EQ(opened.resultingState->selectedResourceID, "com.example.chat");

  // A slot answers with the state as last published.
  before = adapter->stateSequence();
  auto slot = act("client.slot.2", ClientInteraction::activate(), "com.example.notes");
  EXPECT_EQ(slot.detail, "Opened Notes");
  EXPECT_EQ(slot.resultingState->sequence, before);
  EXPECT_EQ(adapter->stateSequence(), before);

  // Known to the folder scan only: named by its identifier.
  adapter->state(); // the catalogue is cached with the scanned folder
  std::filesystem::remove_all(applicationsFolder / "Notes.app");
  auto unnamed = act("resource.open", ClientInteraction::activate(), "com.example.notes");
  EXPECT_EQ(unnamed.detail, "Opened com.example.notes");

  auto missing = act("resource.open", ClientInteraction::activate(), "com.example.missing");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.detail, "The requested application is not installed");
  EXPECT_EQ(missing.failure, ClientActionFailure::targetNotFound);
  EXPECT_EQ(missing.resultingState, std::nullopt);
  // An empty id goes to the application controller like any other.
  auto empty = act("resource.open", ClientInteraction::activate(), "");
  EXPECT_EQ(empty.detail, "The requested application is not installed");
}

// A hundred identifiers nobody installed, asked for at once: each is
// answered that it is not installed, and the state (the whole catalogue) is
// published again only when something in it changed, not once per request.
TEST_F(MacClientTest, OpeningUnknownIdentifiersPublishesNoStateOfItsOwn) {
  adapter->refresh();
  main.runUntilIdle();
  const auto published = states.size();
  const auto sequence = adapter->stateSequence();
  std::size_t answered = results.size();
  for (int index = 0; index < 100; ++index) {
    domain::ClientAction action;
    action.clientID = "mac";
    action.behaviorID = "resource.open";
    action.targetID = "com.example.nobody" + std::to_string(index);
    adapter->perform(action, core::Uuid::random());
  }
  main.runUntilIdle();
  ASSERT_EQ(results.size(), answered + 100);
  for (; answered < results.size(); ++answered)
    EXPECT_EQ(results[answered].failure, ClientActionFailure::targetNotFound);
  EXPECT_LE(states.size(), published + 2);
  EXPECT_LE(adapter->stateSequence(), sequence + 2);
}

TEST_F(MacClientTest, OpeningRefusesAnotherClientAndAMissingTarget) {
  auto wrong = act("resource.open", ClientInteraction::activate(), "com.example.chat", "codex");
  EXPECT_EQ(wrong.clientID, domain::ClientID::codex());
  EXPECT_EQ(wrong.detail, "Wrong adapter");
  EXPECT_EQ(wrong.failure, ClientActionFailure::unknownClient);
  for (const auto *behavior : {"client.slot.3", "resource.open"}) {
    auto result = act(behavior);
    EXPECT_EQ(result.detail, "An application ID is required") << behavior;
    EXPECT_EQ(result.failure, ClientActionFailure::invalidRequest) << behavior;
  }
  EXPECT_TRUE(desktop.openRequests().empty());
  EXPECT_TRUE(desktop.activationRequests().empty());
  // A target on another behaviour is ignored.
  auto &chat = desktop.launch("com.example.chat", "Chat");
  desktop.bringToFront(chat.processIdentifier());
  EXPECT_EQ(act("mac.return", ClientInteraction::activate(), "com.example.notes").detail, "Return sent to Chat");
}

TEST_F(MacClientTest, AnOpenAnsweredAfterTheAdapterHasGoneDeliversNothing) {
  domain::ClientAction action;
  action.clientID = "mac";
  action.behaviorID = "resource.open";
  action.targetID = "com.example.chat";
  adapter->perform(action, core::Uuid::random());
  adapter.reset();
  main.advance(5s);
  EXPECT_TRUE(results.empty());
}

TEST_F(MacClientTest, IconsAreServedForTheMacsOwnCurrentTokensOnly) {
  auto state = adapter->state();
  auto token = *resource(state, "com.example.chat")->iconToken;
  std::vector<std::optional<domain::ClientAsset>> assets;
  auto fetch = [&](domain::ClientID clientID, std::string requested) {
    adapter->asset(domain::ClientAssetRequest{std::move(clientID), std::move(requested)},
                   [&](AdapterResult<std::optional<domain::ClientAsset>> asset) {
                     ASSERT_TRUE(asset);
                     assets.push_back(*asset);
                   });
  };
  fetch("mac", token);
  ASSERT_EQ(assets.size(), 1u);
  ASSERT_TRUE(assets[0]);
  EXPECT_EQ(assets[0]->clientID, domain::ClientID::mac());
  EXPECT_EQ(assets[0]->token, token);
  EXPECT_EQ(assets[0]->mediaType, "image/png");
  EXPECT_EQ(std::string(assets[0]->data.bytes.begin(), assets[0]->data.bytes.begin() + 4), "\x89PNG");

  fetch("codex", token);
  fetch("mac", "com.example.unknown:1");
  std::filesystem::remove_all(applicationsFolder / "Chat.app");
  fetch("mac", token);
  ASSERT_EQ(assets.size(), 4u);
  EXPECT_FALSE(assets[1]);
  EXPECT_FALSE(assets[2]);
  EXPECT_FALSE(assets[3]);
}

// A control whose desktop service cannot act is published unavailable and
// answers the service's sentence rather than its own generic failure; the
// availability is read again at every refresh, so a service that comes back
// is published as it comes.
TEST_F(MacClientTest, AControlWhoseServiceCannotActIsPublishedUnavailableAndAnswersThatServicesSentence) {
  unavailableServices = {{"Volume", "the sound server went away"},
                         {"Windows", "no window manager announces its windows"},
                         {"Display sleep", "the X server on :1 has no DPMS"},
                         {"Media keys", "the session bus went away"}};
  desktop.setAudioDevice(std::nullopt);
  setTrusted(false);
  adapter->start();
  main.runUntilIdle();
  ASSERT_FALSE(states.empty());
  auto availability = [](const ClientStateSnapshot &state, const std::string &behaviorID) {
    auto found = state.behaviorStates.find(behaviorID);
    return found == state.behaviorStates.end() || found->second.isAvailable;
  };
  for (const char *behavior : {"mac.systemVolume", "mac.systemMute", "mac.return", "mac.screenshot", "mac.sleepDisplay"})
    EXPECT_FALSE(availability(states.back(), behavior)) << behavior;
  EXPECT_TRUE(availability(states.back(), "mac.keepAwake"));

  struct Case {
    std::string behaviorID;
    ClientInteraction interaction;
    std::string answer;
  };
  const Case cases[] = {
      // The mute is the sound server's as the volume is, and says mute.
      {"mac.systemMute", ClientInteraction::activate(), "Mute is not available: the sound server went away"},
      {"mac.systemVolume", interactionOf(ClientInteractionType::dial, 1),
       "Volume is not available: the sound server went away"},
      {"mac.return", ClientInteraction::activate(), "Windows are not available: no window manager announces its windows"},
      {"mac.escape", ClientInteraction::activate(), "Windows are not available: no window manager announces its windows"},
      {"mac.media.playPause", ClientInteraction::activate(), "Media keys are not available: the session bus went away"},
  };
  // The window reads the same sentences, of the manifest's behaviours only.
  auto told = [&](const std::string &behaviorID) -> std::optional<std::string> {
    for (const auto &entry : adapter->unavailableBehaviors())
      if (entry.behaviorID == behaviorID)
        return entry.sentence;
    return std::nullopt;
  };
  for (const auto &entry : adapter->unavailableBehaviors())
    EXPECT_TRUE(domain::BuiltInClientManifests::mac().behavior(entry.behaviorID)) << entry.behaviorID;
  EXPECT_FALSE(told("mac.joystick.pointer")) << "a realtime part, not a control";
  EXPECT_EQ(told("mac.sleepDisplay"), "Display sleep is not available: the X server on :1 has no DPMS");
  EXPECT_FALSE(told("mac.keepAwake"));
  for (const auto &test : cases) {
    auto result = act(test.behaviorID, test.interaction);
    EXPECT_FALSE(result.success) << test.behaviorID;
    EXPECT_EQ(result.detail, test.answer) << test.behaviorID;
    EXPECT_EQ(told(test.behaviorID), result.detail) << test.behaviorID << ": as the control answers";
  }
  // A control whose service is missing but that works all the same
  // answers its own success; a refused request keeps its own sentence.
  auto slept = act("mac.sleepDisplay");
  EXPECT_TRUE(slept.success);
  EXPECT_EQ(slept.detail, "Display sleeping");

  // The services back: the next poll publishes them available.
  unavailableServices.clear();
  desktop.setAudioDevice(SimulatedAudioDevice{73, 0.5f, 0u});
  setTrusted(true);
  const auto published = states.size();
  main.advance(500ms);
  ASSERT_GT(states.size(), published);
  for (const char *behavior : {"mac.systemVolume", "mac.return", "mac.screenshot", "mac.sleepDisplay"})
    EXPECT_TRUE(availability(states.back(), behavior)) << behavior;
  EXPECT_TRUE(adapter->unavailableBehaviors().empty());
}

// A failed control that says why in a sentence of its own tells that
// sentence as the failure's cause, just before its result, for the host to
// journal beside the result's code: the desktop's refusal, the window a
// Wayland compositor keeps to itself, the service that could not act (its
// sentence in place of the generic words), a launch that showed no window.
// A failure said in its generic words alone tells none.
TEST_F(MacClientTest, AFailureThatSaysWhyTellsItsSentenceAsItsCauseBeforeItsResult) {
  const std::string screensaver =
      "The screensaver refused to lock the screen: org.freedesktop.DBus.Error.AccessDenied: not now";
  const std::string wayland =
      core::notAvailableSentence("Window actions", "GNOME on Wayland does not tell other programs about its "
                                                   "windows; the window in front is not an X window");
  commandRefusal = platform::DesktopRefusal(platform::DesktopRefusalKind::unavailable, screensaver);
  windowAction = [&](domain::MacWindowAction) -> MacControlResult {
    return core::fail(domain::ControllerActionFailure::focusedApplicationUnavailable, wayland);
  };
  unavailableServices = {{"Volume", "the sound server went away"}};
  desktop.setAudioDevice(std::nullopt);

  struct Case {
    std::string behaviorID;
    ClientInteraction interaction;
    bool trusted;
    std::optional<std::string> cause;
  };
  const Case cases[] = {
      {"mac.lockScreen", ClientInteraction::activate(), true, screensaver},
      {"mac.joystick", interactionOf(ClientInteractionType::select, std::nullopt, "tileLeft"), true, wayland},
      {"mac.systemMute", ClientInteraction::activate(), true, "Mute is not available: the sound server went away"},
      {"mac.escape", ClientInteraction::activate(), false, std::nullopt},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.behaviorID);
    setTrusted(test.trusted);
    causes.clear();
    const auto before = results.size();
    auto result = act(test.behaviorID, test.interaction);
    EXPECT_FALSE(result.success);
    if (!test.cause) {
      EXPECT_TRUE(causes.empty()) << "a failure in its generic words has no cause of its own";
      continue;
    }
    EXPECT_EQ(result.failure, ClientActionFailure::internalFailure);
    EXPECT_EQ(result.detail, *test.cause) << "the controller reads the same sentence";
    EXPECT_EQ(causes, (std::vector<std::pair<std::size_t, std::string>>{{before, *test.cause}}));
  }

  // A launch whose application showed nothing within the bound, while
  // another is in front.
  setTrusted(true);
  causes.clear();
  desktop.launch("com.example.finder", "Finder");
  platform::SimulatedApplication *ghost = nullptr;
  vesk::testing::writeApplicationBundle(applicationsFolder / "Ghost.app",
                                        {{"CFBundleIdentifier", "com.example.ghost"}, {"CFBundleName", "Ghost"}},
                                        vesk::testing::PropertyListFormat::binary);
  desktop.installApplication(applicationsFolder / "Ghost.app", [&](platform::SimulatedApplication &application) {
    application.setComesForwardOnActivate(false);
    ghost = &application;
  });
  domain::ClientAction open;
  open.clientID = "mac";
  open.behaviorID = "resource.open";
  open.targetID = "com.example.ghost";
  open.interaction = ClientInteraction::activate();
  const auto before = results.size();
  adapter->perform(open, core::Uuid::random());
  main.runUntilIdle();
  ASSERT_TRUE(ghost);
  desktop.terminate(ghost->processIdentifier());
  main.advance(3s);
  ASSERT_EQ(results.size(), before + 1);
  EXPECT_EQ(results.back().detail, "Ghost did not open a window within 3 seconds");
  EXPECT_EQ(causes, (std::vector<std::pair<std::size_t, std::string>>{
                        {before, "Ghost did not open a window within 3 seconds"}}));
}

} // namespace
} // namespace vesk::clients
