/*
 * Runs the controller against a simulated desktop, a temporary home directory, in-memory user
 * defaults and an executor whose clock the tests move by hand, so installs, launches and waits
 * give the same result on each run. A test typically prepares the keymap file and the desktop,
 * starts a call, advances the clock where the call waits, then checks the result, the file, the
 * stored installation time and the key events posted. File times come from the real system clock
 * while launches and installations are dated by the manual one. Tests that compare the two must
 * therefore pin the file's time or move the manual clock to it.
 */
#include "clients/chatgpt/ChatGPTKeyboardShortcutController.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>

#include "clients/chatgpt/ChatGPTAccelerator.h"
#include "clients/chatgpt/ChatGPTKeymap.h"
#include "core/JsonCoding.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "test_support/Files.h"
#include "test_support/PropertyLists.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk::clients;
using namespace std::chrono_literals;
using vesk::core::Date;
using vesk::platform::PostedEvent;
using Error = ChatGPTKeyboardShortcutError;
using Controller = ChatGPTKeyboardShortcutController;

constexpr std::uint64_t commandFlag = shortcutFlags::command;

// Sets access and modification time alike, splitting the date into whole seconds and nanoseconds:
// 1.25 becomes 1 s and 250,000,000 ns. The ASSERT leaves this helper alone, so a failure here is
// recorded but the calling test runs on.
void setModificationDate(const std::filesystem::path &path, Date date) {
  const double seconds = vesk::core::secondsSince1970(date);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Tests compare the whole seconds of this with a time they pinned earlier. That reveals a rewrite
// even when the new bytes equal the old ones.
timespec modificationTime(const std::filesystem::path &path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mtim;
}

// Holds what the controller's functions refer to. Controllers are locals of the tests, so they are
// gone before these members are destroyed.
class ChatGPTKeyboardShortcutTest : public ::testing::Test {
protected:
  // Launch dates must come from the same clock the controller is given as its wall clock, or
  // comparing a launch with a stored installation time would mean nothing. The bundle's identifier
  // is the one the tests launch and uninstall by.
  ChatGPTKeyboardShortcutTest() {
    desktop.setLaunchClock(main.clock().wallClock());
    vesk::testing::writeApplicationBundle(bundle, {{"CFBundleIdentifier", std::string("com.openai.codex")},
                                                   {"CFBundleName", std::string("ChatGPT")}});
    desktop.installApplication(bundle);
  }

  // An empty `usable` selects the controller's own rule, that an accelerator is usable when it
  // parses. Trust is read through `this` at each check, so a test can change `trusted` before or
  // after making the controller.
  Controller makeController(Controller::AcceleratorIsUsable usable = {}) {
    return Controller(home.path(), defaults, [this] { return trusted; }, Controller::runningChatGPT(desktop),
                      Controller::workspaceLaunch(desktop), std::move(usable),
                      Controller::inputEventPoster(desktop), Controller::executorSleep(),
                      main.clock().wallClock(), Controller::workspaceActivate(desktop));
  }

  std::filesystem::path keymap() const { return home / "keybindings.json"; }
  // The temporary stream truncates the file in place and closes it at the end of the statement, so
  // the bytes are on disk before the next call looks at the file.
  void writeKeymapText(const std::string &bytes) { std::ofstream(keymap(), std::ios::binary) << bytes; }
  // An unreadable keymap fails the test and yields an empty list, so that the comparison which
  // follows does not dereference an error.
  std::vector<ChatGPTKeybinding> entries() {
    auto read = readKeymap(keymap());
    EXPECT_TRUE(read);
    return read ? *read : std::vector<ChatGPTKeybinding>{};
  }

  // Starts the task and runs whatever is ready without moving the clock. A task that waits leaves
  // the optional empty until the test advances `main`. The callback shares ownership of the slot,
  // so a late completion still has somewhere to write. For a result `r`, `*r` tells whether the
  // task ended, `**r` whether it ended with a value rather than cancelled, `***r` is the
  // controller's result, and `****r` the accelerator text.
  template <class T>
  std::shared_ptr<std::optional<vesk::core::TaskResult<T>>> start(vesk::core::Task<T> task) {
    auto result = std::make_shared<std::optional<vesk::core::TaskResult<T>>>();
    vesk::core::start(main, std::move(task), [result](vesk::core::TaskResult<T> value) { *result = std::move(value); });
    main.runUntilIdle();
    return result;
  }

  // Keyboard events as (key code, flags, key down, process).
  std::vector<std::tuple<std::uint16_t, std::uint64_t, bool, std::optional<pid_t>>> keyEvents() const {
    // An empty process in a tuple means the stroke went into the system's event stream; a process
    // identifier means it was sent to that process directly. Tests rely on this difference.
    std::vector<std::tuple<std::uint16_t, std::uint64_t, bool, std::optional<pid_t>>> events;
    for (const PostedEvent &posted : desktop.postedEvents())
      if (const auto *key = std::get_if<vesk::platform::KeyboardEvent>(&posted.event.body))
        events.emplace_back(key->keyCode, posted.event.flags, key->keyDown, posted.process);
    return events;
  }

  // Gives nothing both when the key is absent and when its value is not a date. A test that must
  // tell these apart reads the defaults itself.
  std::optional<Date> storedInstallation() const {
    auto value = defaults.value(Controller::voiceBindingInstalledAtKey);
    if (!value)
      return std::nullopt;
    auto date = vesk::json::fromValue<Date>(*value);
    return date ? std::optional<Date>(*date) : std::nullopt;
  }

  // Declaration order matters: `bundle` is built from `applications`, and `desktop` runs on
  // `main`, so each must come after what it uses.
  vesk::testing::TemporaryDirectory home;
  vesk::testing::TemporaryDirectory applications;
  std::filesystem::path bundle = applications / "ChatGPT.app";
  vesk::core::ManualExecutor main;
  vesk::platform::SimulatedDesktop desktop{main};
  vesk::platform::MemoryUserDefaults defaults;
  bool trusted = true;
};

TEST_F(ChatGPTKeyboardShortcutTest, AnEmptyKeymapGetsPlanModeThenVoiceAndLeavesTheDefaultsAlone) {
  auto controller = makeController();
  auto installed = controller.installKeybindings();
  ASSERT_TRUE(installed) << installed.error().message();
  // The two navigation commands are in neither set: their built-in defaults are usable here, so
  // they need no entry and are not missing either.
  EXPECT_EQ(installed->installed, (std::set<std::string>{"composer.togglePlanMode", "realtimeVoice"}));
  EXPECT_TRUE(installed->missing.empty());
  // Compared as a list because the order in the file is part of what is checked, which the set of
  // installed commands cannot show.
  EXPECT_EQ(entries(), (std::vector<ChatGPTKeybinding>{{"composer.togglePlanMode", "CmdOrCtrl+Alt+Shift+P"},
                                                     {"realtimeVoice", "Ctrl+Command+Alt+Shift+V"}}));
  // Not running: nothing to restart.
  EXPECT_FALSE(storedInstallation());

  // A second run finds everything bound and leaves the file untouched.
  setModificationDate(keymap(), vesk::core::dateFromSecondsSince1970(1'600'000'000));
  // The time pinned in 2020 would jump to the present if the installer wrote the file again, even
  // with identical contents.
  auto again = controller.installKeybindings();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->installed.empty());
  EXPECT_EQ(modificationTime(keymap()).tv_sec, 1'600'000'000);
}

TEST_F(ChatGPTKeyboardShortcutTest, InstallationSkipsBoundCommandsAndTakenAccelerators) {
  struct Case {
    const char *name;
    std::string keymap;
    bool bracketsUsable;
    ChatGPTKeybindingInstallation expected;
    // Entries expected after the existing ones, in file order.
    std::vector<ChatGPTKeybinding> appended;
  };
  // An entry without a key still counts as bound, so voice gets no second entry. Taken
  // accelerators are matched by meaning, not spelling: "cmd+option+shift+p" occupies
  // CmdOrCtrl+Alt+Shift+P, which moves plan mode on to L, and "Super+Alt+Control+Shift+v" moves
  // voice on to R. With all three candidates of both commands taken, installing still succeeds and
  // reports the commands as missing.
  const std::vector<Case> cases{
      {"voice entry without key",
       R"([{"command":"realtimeVoice"}])",
       true,
       {{"composer.togglePlanMode"}, {}},
       {{"composer.togglePlanMode", "CmdOrCtrl+Alt+Shift+P"}}},
      {"first candidates taken, written in other spellings",
       R"([{"command":"other","key":"cmd+option+shift+p"},{"command":"more","key":"Super+Alt+Control+Shift+v"}])",
       true,
       {{"composer.togglePlanMode", "realtimeVoice"}, {}},
       {{"composer.togglePlanMode", "CmdOrCtrl+Alt+Shift+L"}, {"realtimeVoice", "Ctrl+Command+Alt+Shift+R"}}},
      {"every candidate taken",
       R"([{"command":"a","key":"CmdOrCtrl+Alt+Shift+P"},{"command":"b","key":"CmdOrCtrl+Alt+Shift+L"},)"
       R"({"command":"c","key":"CmdOrCtrl+Alt+Shift+K"},{"command":"d","key":"Ctrl+Command+Alt+Shift+V"},)"
       R"({"command":"e","key":"Ctrl+Command+Alt+Shift+R"},{"command":"f","key":"Ctrl+Command+Alt+Shift+M"}])",
       true,
       {{}, {"composer.togglePlanMode", "realtimeVoice"}},
       {}},
      {"brackets need another modifier",
       R"([{"command":"composer.togglePlanMode","key":"Cmd+1"},{"command":"realtimeVoice","key":"Cmd+2"}])",
       false,
       {{"navigateBack", "navigateForward"}, {}},
       {{"navigateBack", "Ctrl+Alt+Shift+Left"}, {"navigateForward", "Ctrl+Alt+Shift+Right"}}},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    writeKeymapText(entry.keymap);
    const auto before = *readKeymap(keymap());
    setModificationDate(keymap(), vesk::core::dateFromSecondsSince1970(1'600'000'000));
    auto controller = makeController([&entry](std::string_view accelerator) {
      // Refusing brackets makes the built-in defaults of the navigation commands unusable, so
      // these now need entries of their own and get the arrow keys.
      if (!entry.bracketsUsable && accelerator.find_first_of("[]") != std::string_view::npos)
        return false;
      return parseAccelerator(accelerator).has_value();
    });
    auto installed = controller.installKeybindings();
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(*installed, entry.expected);
    // Existing entries must stay first and unchanged, with the new ones appended, so a dropped or
    // reordered entry fails here too.
    auto expected = before;
    expected.insert(expected.end(), entry.appended.begin(), entry.appended.end());
    EXPECT_EQ(entries(), expected);
    // With nothing to add, the file must not be written at all, not even with the same contents.
    if (entry.appended.empty()) {
      EXPECT_EQ(modificationTime(keymap()).tv_sec, 1'600'000'000);
    }
  }
}

TEST_F(ChatGPTKeyboardShortcutTest, ADamagedKeymapBlocksInstallingAndPostingAndIsNeverRewritten) {
  // This is well-formed JSON, but an object where the keymap needs an array of entries.
  const std::string damaged = R"({"command":"realtimeVoice","key":"Cmd+V"})";
  writeKeymapText(damaged);
  setModificationDate(keymap(), vesk::core::dateFromSecondsSince1970(1'600'000'000));
  // The application runs, so that the failures below come from the file and not from a missing
  // application.
  desktop.launch("com.openai.codex", "ChatGPT");
  auto controller = makeController();

  auto installed = controller.installKeybindings();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind(), Error::invalidKeymap);
  auto performed = start(controller.performCommand("realtimeVoice"));
  ASSERT_TRUE(*performed && **performed);
  EXPECT_FALSE(***performed);
  EXPECT_EQ((**performed)->error().kind(), Error::invalidKeymap);
  // The command has a built-in default, but a damaged file could hold an override for it, so
  // posting fails instead of falling back to the default.
  auto posted = controller.postInstalledShortcut("navigateBack");
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().kind(), Error::invalidKeymap);

  // The status reads it as empty.
  auto status = controller.keybindingStatus();
  EXPECT_EQ(status.ready, (std::set<std::string>{"navigateBack", "navigateForward"}));
  EXPECT_EQ(status.missing, (std::set<std::string>{"composer.togglePlanMode", "realtimeVoice"}));
  EXPECT_FALSE(status.restartRequired);

  EXPECT_EQ(vesk::testing::readWholeFile(keymap()), damaged);
  EXPECT_EQ(modificationTime(keymap()).tv_sec, 1'600'000'000);
  EXPECT_TRUE(keyEvents().empty());
}

TEST_F(ChatGPTKeyboardShortcutTest, InstallationKeepsOtherMembersAndWhatChangedSinceTheFirstRead) {
  // Carries members beyond command and key, nested values, a fraction, a null and an integer too
  // large for 32 bits. All of it has to survive the installer's rewrite.
  const std::string existing =
      R"([{"command":"navigateBack","key":"Cmd+J","when":"composerFocused && !busy",)"
      R"("args":{"nested":[1,2.5,{"deep":null}],"count":12345678901234}}])";
  writeKeymapText(existing);
  bool changed = false;
  // The usability check doubles as a hook: the installer calls it after its first read and before
  // it writes. The flag makes the simulated save happen once, since the check may be called for
  // several candidates.
  auto controller = makeController([&](std::string_view accelerator) {
    // The user's editor saves while the installer decides.
    if (!changed) {
      changed = true;
      writeKeymapText(R"([{"command":"navigateBack","key":"Cmd+J","when":"composerFocused && !busy",)"
                      R"("args":{"nested":[1,2.5,{"deep":null}],"count":12345678901234}},)"
                      R"({"command":"composer.togglePlanMode","key":"Cmd+Shift+9","when":"x"}])");
    }
    return parseAccelerator(accelerator).has_value();
  });
  auto installed = controller.installKeybindings();
  ASSERT_TRUE(installed) << installed.error().message();
  // Plan mode was unbound at the first read but bound by the save in between, so it must be
  // neither added again nor reported as installed.
  EXPECT_EQ(installed->installed, std::set<std::string>{"realtimeVoice"});

  // Compared as JSON, because a list of keybindings would not show the loss of members such as
  // `args`.
  auto written = vesk::json::parse(vesk::testing::readWholeFile(keymap()));
  ASSERT_TRUE(written);
  auto expected = vesk::json::Value::parse(existing);
  expected.push_back(vesk::json::Value::parse(R"({"command":"composer.togglePlanMode","key":"Cmd+Shift+9","when":"x"})"));
  expected.push_back(vesk::json::Value::parse(R"({"command":"realtimeVoice","key":"Ctrl+Command+Alt+Shift+V"})"));
  EXPECT_EQ(*written, expected);
}

TEST_F(ChatGPTKeyboardShortcutTest, VoiceInstalledWhileRunningAsksForARestartUntilARelaunch) {
  auto &first = desktop.launch("com.openai.codex", "ChatGPT");
  // Puts the installation 60 s after the launch, so the running application cannot have read the
  // new binding when it started.
  main.advance(60s);
  auto controller = makeController();

  auto performed = start(controller.performCommand("realtimeVoice"));
  ASSERT_TRUE(*performed && **performed);
  ASSERT_FALSE(***performed);
  EXPECT_EQ((**performed)->error().kind(), Error::restartRequired);
  // The binding was written and its time stored before the command was refused. The refusal
  // therefore leaves the state that later calls ask for a restart from.
  EXPECT_EQ(storedInstallation(), main.clock().wallNow());
  EXPECT_TRUE(controller.keybindingStatus().restartRequired);
  EXPECT_TRUE(keyEvents().empty());

  // Relaunched after the file was last written: the new binding is live.
  main.advance(60s);
  desktop.terminate(first.processIdentifier());
  auto &second = desktop.launch("com.openai.codex", "ChatGPT");
  // The file's real modification time has no relation to the manual clock, so it is pinned.
  // Counted from the first launch, voice is installed at 60 s, the file is dated 90 s and the
  // second launch comes at 120 s, after both.
  setModificationDate(keymap(), main.clock().wallNow() - 30s);
  auto status = controller.keybindingStatus();
  EXPECT_FALSE(status.restartRequired);
  EXPECT_EQ(status.ready, (std::set<std::string>{"composer.togglePlanMode", "navigateBack", "navigateForward",
                                                 "realtimeVoice"}));
  // The status query itself cleared the stored time once it saw a launch late enough.
  EXPECT_FALSE(storedInstallation());

  // Without a stored time nothing asks for a restart, and the command posts.
  auto again = start(controller.performCommand("realtimeVoice"));
  ASSERT_TRUE(*again && **again) << (**again).error().message();
  EXPECT_EQ(****again, "Ctrl+Command+Alt+Shift+V");
  using Key = std::tuple<std::uint16_t, std::uint64_t, bool, std::optional<pid_t>>;
  const std::uint64_t flags = shortcutFlags::control | commandFlag | shortcutFlags::option | shortcutFlags::shift;
  // The strokes name no process. They reach the application because it is frontmost, as the count
  // of events it received confirms.
  EXPECT_EQ(keyEvents(), (std::vector<Key>{{9, flags, true, std::nullopt}, {9, flags, false, std::nullopt}}));
  EXPECT_EQ(second.receivedEvents().size(), 2u);
}

TEST_F(ChatGPTKeyboardShortcutTest, TheStatusReadsTheKeymapOnlyWhenItChangedOrWhenAskedToReadIt) {
  // Tests cannot set a file's change time, and it comes from the real clock. The manual clock is
  // therefore placed relative to it, which decides whether a read counts as fresh.
  auto changeTime = [this] {
    struct stat info {};
    EXPECT_EQ(::stat(keymap().c_str(), &info), 0);
    return vesk::core::dateFromSecondsSince1970(static_cast<double>(info.st_ctim.tv_sec) +
                                                static_cast<double>(info.st_ctim.tv_nsec) / 1e9);
  };
  auto controller = makeController();
  // Hides the fixture's user defaults of the same name for the rest of this test.
  const std::set<std::string> defaults{"navigateBack", "navigateForward"};
  using Read = ChatGPTKeymapRead;

  // No file yet: a stat each time, one read.
  EXPECT_EQ(controller.keybindingStatus().ready, defaults);
  EXPECT_EQ(controller.keybindingStatus().ready, defaults);
  EXPECT_EQ(controller.keymapReads(), 1u);

  writeKeymapText(R"([{"command":"realtimeVoice","key":"Ctrl+Alt+V"}])");
  // Five seconds is beyond the two-second window, so the next read can be relied on until the
  // file's identity moves.
  main.clock().setWall(changeTime() + 5s);
  auto withVoice = defaults;
  withVoice.insert("realtimeVoice");
  // The steps share one controller and build on each other. `reads` is the running total, so
  // inserting a step shifts the numbers of those after it.
  struct Step {
    const char *what;
    std::function<void()> act;
    Read read;
    std::uint64_t reads;
    std::set<std::string> ready;
  };
  const std::vector<Step> steps{
      {"the file appeared", [] {}, Read::whenChanged, 2, withVoice},
      {"nothing changed", [] {}, Read::whenChanged, 2, withVoice},
      {"the Codex page asks", [] {}, Read::always, 3, withVoice},
      {"the same size rewritten in place",
       [&] {
         // V becomes W, so neither the size nor the set of ready commands changes. The read count
         // alone shows that the change was noticed.
         writeKeymapText(R"([{"command":"realtimeVoice","key":"Ctrl+Alt+W"}])");
         main.clock().setWall(changeTime() + 5s);
       },
       Read::whenChanged, 4, withVoice},
      {"nothing changed again", [] {}, Read::whenChanged, 4, withVoice},
      {"written by the installer",
       [&] {
         // The total rises by one, for the status query that follows; the installer's own reads
         // are not counted.
         ASSERT_TRUE(controller.installKeybindings());
         main.clock().setWall(changeTime() + 5s);
       },
       Read::whenChanged, 5,
       {"composer.togglePlanMode", "navigateBack", "navigateForward", "realtimeVoice"}},
      // Read within two seconds of its change: a change in the same tick
      // could hide, so the next status reads it again.
      {"just written", [&] {
         writeKeymapText("[]");
         // At 1 s after the change, reads 6 and 7 both fall within the window and cannot be kept.
         // At 3 s the file is the same, but the last read was a fresh one, so read 8 is needed;
         // that one is kept, and the next query costs no read.
         main.clock().setWall(changeTime() + 1s);
       },
       Read::whenChanged, 6, defaults},
      {"still fresh", [] {}, Read::whenChanged, 7, defaults},
      {"settled", [&] { main.clock().setWall(changeTime() + 3s); }, Read::whenChanged, 8, defaults},
      {"settled and unchanged", [] {}, Read::whenChanged, 8, defaults},
      {"removed", [&] { std::filesystem::remove(keymap()); }, Read::whenChanged, 9, defaults},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(controller.keybindingStatus(step.read).ready, step.ready);
    EXPECT_EQ(controller.keymapReads(), step.reads);
  }
}

TEST_F(ChatGPTKeyboardShortcutTest, TheRestartCheckFollowsTheStoredTimeTheLaunchAndTheFile) {
  writeKeymapText("[]");
  const Date installedAt = main.clock().wallNow();
  // File and installation share one instant, so the cases below vary the launch date alone.
  setModificationDate(keymap(), installedAt);
  struct Case {
    const char *name;
    // Holds a raw JSON value so that a case can store something that is not a date.
    std::optional<vesk::json::Value> stored;
    std::optional<Date> launchDate;
    bool restart;
    bool forgotten;
  };
  const auto storedDate = *vesk::json::toValue(installedAt);
  // The boundary is inclusive: a launch at the very instant of the installation counts as having
  // read the binding. An unknown launch date asks for a restart and keeps the stored time, since
  // nothing proves the binding was read. A value that is not a date asks for nothing and is left
  // in place.
  const std::vector<Case> cases{
      {"nothing stored", std::nullopt, installedAt - 10s, false, false},
      {"stored value not a date", vesk::json::Value("yesterday"), installedAt - 10s, false, false},
      {"launch date unknown", storedDate, std::nullopt, true, false},
      {"launched before the file changed", storedDate, installedAt - 10s, true, false},
      {"launched once the file was written", storedDate, installedAt, false, true},
      {"launched later", storedDate, installedAt + 10s, false, true},
  };
  auto controller = makeController();
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    if (entry.stored)
      defaults.setValue(Controller::voiceBindingInstalledAtKey, *entry.stored);
    else
      defaults.removeValue(Controller::voiceBindingInstalledAtKey);
    EXPECT_EQ(controller.restartRequired(ChatGPTRunningApplication{1234, entry.launchDate, true}), entry.restart);
    // The key is absent afterwards either because the check removed it or because the case never
    // stored it.
    EXPECT_EQ(!defaults.value(Controller::voiceBindingInstalledAtKey).has_value(), entry.forgotten || !entry.stored);
  }
  // A file written after the launch, yet a launch after the installation.
  defaults.setValue(Controller::voiceBindingInstalledAtKey, storedDate);
  // The file is dated 60 s after the installation and the launch 5 s after it. Being later than
  // the installation is enough, so a later edit of the file does not bring the restart request
  // back.
  setModificationDate(keymap(), installedAt + 60s);
  EXPECT_FALSE(controller.restartRequired(ChatGPTRunningApplication{1234, installedAt + 5s, true}));
  EXPECT_FALSE(defaults.value(Controller::voiceBindingInstalledAtKey));
}

TEST_F(ChatGPTKeyboardShortcutTest, ACommandLaunchesTheApplicationWaitsForItAndSettlesBeforePosting) {
  // Both commands that lack a built-in default are bound already, so this call installs nothing.
  writeKeymapText(R"([{"command":"composer.togglePlanMode","key":"Cmd+1"},{"command":"realtimeVoice","key":"Cmd+2"}])");
  // Falls between two polls, at 1.0 s and 1.1 s, so the expected time of the stroke depends on the
  // poll interval as well as on the launch.
  desktop.setLaunchDuration("com.openai.codex", 1050ms);
  auto controller = makeController();
  defaults.setValue(Controller::voiceBindingInstalledAtKey, *vesk::json::toValue(main.clock().wallNow()));

  auto performed = start(controller.performCommand("navigateBack"));
  ASSERT_EQ(desktop.openRequests().size(), 1u);
  EXPECT_TRUE(desktop.openRequests()[0].configuration.activates);
  // This call did not install the voice binding: the stored time goes.
  EXPECT_FALSE(storedInstallation());
  // Finished at 1.05 s, seen by the poll at 1.1 s, posted 0.25 s later.
  main.advance(1340ms);
  // At 1.34 s the settling wait, due to end at 1.35 s, is still running. The next 10 ms complete
  // it, so the two checks pin the moment closely.
  EXPECT_FALSE(*performed);
  EXPECT_TRUE(keyEvents().empty());
  main.advance(10ms);
  ASSERT_TRUE(*performed && **performed);
  ASSERT_TRUE(***performed) << (**performed)->error().message();
  EXPECT_EQ(****performed, "CmdOrCtrl+[");
  using Key = std::tuple<std::uint16_t, std::uint64_t, bool, std::optional<pid_t>>;
  EXPECT_EQ(keyEvents(), (std::vector<Key>{{33, commandFlag, true, std::nullopt}, {33, commandFlag, false, std::nullopt}}));
}

TEST_F(ChatGPTKeyboardShortcutTest, AnApplicationThatNeverFinishesLaunchingTimesOutAtTenSeconds) {
  writeKeymapText("[]");
  // Far beyond the ten-second deadline, so the launch cannot finish during the test.
  desktop.setLaunchDuration("com.openai.codex", 60s);
  auto controller = makeController();
  auto performed = start(controller.performCommand("navigateForward"));
  // Stops just short of the deadline; the next step passes it by 0.1 s, one poll interval, as the
  // deadline is noticed when a poll runs.
  main.advance(9950ms);
  EXPECT_FALSE(*performed);
  main.advance(150ms);
  ASSERT_TRUE(*performed && **performed);
  ASSERT_FALSE(***performed);
  EXPECT_EQ((**performed)->error().kind(), Error::appLaunchTimedOut);
  EXPECT_TRUE(keyEvents().empty());
}

TEST_F(ChatGPTKeyboardShortcutTest, ALaunchThatFailsPassesItsErrorOn) {
  desktop.failNextOpen("com.openai.codex", "The application is damaged");
  auto controller = makeController();
  auto performed = start(controller.performCommand("navigateBack"));
  ASSERT_TRUE(*performed && **performed);
  ASSERT_FALSE(***performed);
  // A failure reported by the system's open has no kind of its own, so callers must be ready for
  // an empty kind and rely on the message.
  EXPECT_FALSE((**performed)->error().kind());
  EXPECT_NE((**performed)->error().message().find("The application is damaged"), std::string::npos);

  // An application that is not installed is a different failure from one that will not open, and
  // does have a kind.
  desktop.uninstall("com.openai.codex");
  auto missing = start(controller.launchChatGPT());
  ASSERT_TRUE(*missing && **missing);
  ASSERT_FALSE(***missing);
  EXPECT_EQ((**missing)->error().kind(), Error::appUnavailable);
}

TEST_F(ChatGPTKeyboardShortcutTest, PostingABoundShortcutNeedsTheApplicationAndAParsingBinding) {
  struct Case {
    const char *command;
    std::string keymap;
    std::optional<Error> error;
    std::string posted;
  };
  // A command without an entry uses its built-in default, and one with neither is unavailable.
  // Where a command has two entries, the later one decides in these cases: a trailing entry
  // without a key switches off both the earlier key and the default, while Cmd+J after "Hyper+J"
  // is used although the first does not parse. A lone key that does not parse is an error and does
  // not fall back to the default.
  const std::vector<Case> cases{
      {"navigateBack", "[]", std::nullopt, "CmdOrCtrl+["},
      {"toggleSidebar", "[]", std::nullopt, "CmdOrCtrl+B"},
      {"realtimeVoice", "[]", Error::commandUnavailable, ""},
      {"navigateBack", R"([{"command":"navigateBack","key":"Cmd+J"},{"command":"navigateBack"}])",
       Error::commandUnavailable, ""},
      {"navigateBack", R"([{"command":"navigateBack","key":"Hyper+J"},{"command":"navigateBack","key":"Cmd+J"}])",
       std::nullopt, "Cmd+J"},
      {"navigateBack", R"([{"command":"navigateBack","key":"F5"}])", Error::invalidAccelerator, ""},
  };
  auto controller = makeController();
  auto missing = controller.postInstalledShortcut("navigateBack");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::appUnavailable);

  auto &app = desktop.launch("com.openai.codex", "ChatGPT");
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.keymap);
    writeKeymapText(entry.keymap);
    // Drops the strokes of the previous case, so the count of two below is one key down and one
    // key up from this call.
    desktop.clearPostedEvents();
    auto posted = controller.postInstalledShortcut(entry.command);
    if (entry.error) {
      ASSERT_FALSE(posted);
      EXPECT_EQ(posted.error().kind(), *entry.error);
      EXPECT_TRUE(keyEvents().empty());
    } else {
      ASSERT_TRUE(posted) << posted.error().message();
      EXPECT_EQ(*posted, entry.posted);
      ASSERT_EQ(keyEvents().size(), 2u);
      // Unlike `performCommand`, this posts to the application's process, so the application need
      // not be frontmost.
      EXPECT_EQ(std::get<3>(keyEvents()[0]), app.processIdentifier());
    }
  }
  // Nothing was installed.
  EXPECT_EQ(vesk::testing::readWholeFile(keymap()), cases.back().keymap);
}

TEST_F(ChatGPTKeyboardShortcutTest, ComposerKeysAndSidebarDigitsGoToTheApplicationsProcess) {
  auto controller = makeController();
  auto position = start(controller.selectSidebarItem(0));
  ASSERT_TRUE(*position && **position);
  EXPECT_EQ((**position)->error().kind(), Error::appUnavailable);

  auto &app = desktop.launch("com.openai.codex", "ChatGPT");
  const pid_t pid = app.processIdentifier();
  ASSERT_TRUE(controller.postComposerKey(true));
  ASSERT_TRUE(controller.postComposerKey(false));

  // Position 8 is the last with a digit key. Position 9 is refused before the application is
  // brought forward, so an invalid request has no visible effect.
  auto outside = start(controller.selectSidebarItem(9));
  ASSERT_TRUE(*outside && **outside);
  EXPECT_EQ((**outside)->error().kind(), Error::commandUnavailable);
  EXPECT_TRUE(desktop.activationRequests().empty());

  auto first = start(controller.selectSidebarItem(0));
  ASSERT_EQ(desktop.activationRequests().size(), 1u);
  EXPECT_EQ(desktop.activationRequests()[0],
            (vesk::platform::ActivationRequest{pid, vesk::platform::activationOptions::activateAllWindows}));
  // Still the four events of the two composer keys: the digit waits 50 ms after activation, so
  // that the application is in front when it arrives.
  EXPECT_EQ(keyEvents().size(), 4u);
  main.advance(50ms);
  ASSERT_TRUE(*first && **first && ***first);
  auto last = start(controller.selectSidebarItem(8));
  main.advance(50ms);
  ASSERT_TRUE(*last && **last && ***last);

  using Key = std::tuple<std::uint16_t, std::uint64_t, bool, std::optional<pid_t>>;
  // The composer keys are posted without any activation. Positions 0 and 8 take the first and last
  // of the digit key codes, 18 and 25.
  EXPECT_EQ(keyEvents(), (std::vector<Key>{{53, 0, true, pid},
                                           {53, 0, false, pid},
                                           {36, commandFlag, true, pid},
                                           {36, commandFlag, false, pid},
                                           {18, commandFlag, true, pid},
                                           {18, commandFlag, false, pid},
                                           {25, commandFlag, true, pid},
                                           {25, commandFlag, false, pid}}));
}

TEST_F(ChatGPTKeyboardShortcutTest, WithoutTrustNothingIsInstalledOrPosted) {
  trusted = false;
  // Running, so that the refusals below can be put down to the missing trust and not to a missing
  // application.
  desktop.launch("com.openai.codex", "ChatGPT");
  auto controller = makeController();
  auto performed = start(controller.performCommand("realtimeVoice"));
  ASSERT_TRUE(*performed && **performed);
  EXPECT_EQ((**performed)->error().kind(), Error::accessibilityDenied);
  EXPECT_EQ(controller.postInstalledShortcut("navigateBack").error().kind(), Error::accessibilityDenied);
  EXPECT_EQ(controller.postComposerKey(true).error().kind(), Error::accessibilityDenied);
  auto selected = start(controller.selectSidebarItem(1));
  ASSERT_TRUE(*selected && **selected);
  EXPECT_EQ((**selected)->error().kind(), Error::accessibilityDenied);
  // `performCommand` would otherwise have created this file, so its absence shows that trust is
  // checked before installing. The empty activation list shows the same for bringing the
  // application forward.
  EXPECT_FALSE(std::filesystem::exists(keymap()));
  EXPECT_TRUE(keyEvents().empty());
  EXPECT_TRUE(desktop.activationRequests().empty());
}

TEST_F(ChatGPTKeyboardShortcutTest, AStrokeThatCannotBeMadeIsEventCreationFailed) {
  desktop.launch("com.openai.codex", "ChatGPT");
  // Trust is granted and the application runs, so the call gets as far as making the event, and
  // the poster's error must reach the caller unchanged.
  desktop.failEventCreation(vesk::platform::InputEventKind::keyboard);
  auto controller = makeController();
  auto posted = controller.postComposerKey(true);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().kind(), Error::eventCreationFailed);
}

} // namespace
