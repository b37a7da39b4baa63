/*
 * Puts missing key bindings into ChatGPT's keymap file, looks bindings up there and sends them to
 * the application as key strokes. The controller's methods and its coroutines share one `State`,
 * which holds the injected functions and the cached keymap. `performCommand` takes the longest
 * path: install, look up, launch if needed, wait, post. A time stored under
 * `voiceBindingInstalledAtKey` ties installing to `restartCheck`, which uses it to tell whether
 * the running application started before the voice binding was written.
 */
#include "clients/chatgpt/ChatGPTKeyboardShortcutController.h"

#include <algorithm>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "automation/InputInjector.h"
#include "clients/chatgpt/ChatGPTAccelerator.h"
#include "clients/chatgpt/ChatGPTKeymap.h"
#include "core/JsonCoding.h"
#include "platform/files/FileIdentity.h"

namespace vesk::clients {

// Held by `shared_ptr` so that a coroutine still waiting keeps it alive after the controller is
// gone. `registrationDefaults` is a reference, so the defaults object must outlive the controller
// and such coroutines as well.
struct ChatGPTKeyboardShortcutController::State {
  std::filesystem::path keymapURL;
  platform::UserDefaults &registrationDefaults;
  AccessibilityTrusted accessibilityTrusted;
  RunningApplicationLookup runningApplication;
  LaunchApplication launchApplication;
  AcceleratorIsUsable acceleratorIsUsable;
  EventPoster eventPoster;
  Sleep sleep;
  core::WallClock now;
  ActivateApplication activateApplication;

  // The keybindings file as the status last read it.
  struct ReadKeymap {
    // Compared with a fresh stamp at the next status call; the entries are reused only if both are
    // equal and `settled` is set.
    std::optional<platform::FileIdentity> stamp;
    // Read at least two seconds after the file's last change.
    bool settled = false;
    std::vector<ChatGPTKeybinding> entries;
  };
  std::optional<ReadKeymap> keymap = {};
  // Counts the reads made for the status; the reads of an installation or a shortcut lookup are
  // not included.
  std::uint64_t keymapReads = 0;
};

namespace {

using State = ChatGPTKeyboardShortcutController::State;
using Controller = ChatGPTKeyboardShortcutController;

core::Unexpected<ChatGPTKeyboardShortcutFailure> shortcutFailure(ChatGPTKeyboardShortcutError kind) {
  return core::Unexpected(ChatGPTKeyboardShortcutFailure(kind));
}

// `added` holds the entries to append to the file, in command order. `result` is what the caller
// gets and also names the commands for which no candidate was free.
struct InstallationPlan {
  ChatGPTKeybindingInstallation result;
  std::vector<ChatGPTKeybinding> added;
};

// An entry counts even if it has no key, so a command that the file lists without one is left
// alone and gets no second entry.
bool hasEntry(const std::vector<ChatGPTKeybinding> &entries, std::string_view command) {
  return std::any_of(entries.begin(), entries.end(),
                     [command](const ChatGPTKeybinding &entry) { return entry.command == command; });
}

bool hasUsableDefault(const State &state, const ChatGPTKeybindingCommand &command) {
  return command.builtInDefault && state.acceleratorIsUsable(*command.builtInDefault);
}

// Works out the new bindings without touching the file. `entries` is taken by value because each
// chosen binding is added to it, so the next command sees that key as taken. If two commands share
// their first candidate, the earlier one gets it and the later one moves on to its next candidate.
InstallationPlan planInstallation(const State &state, std::vector<ChatGPTKeybinding> entries) {
  InstallationPlan plan;
  for (const auto &command : codexKeybindingCommands()) {
    // A command without candidates is the application's own to bind.
    if (command.candidates.empty())
      continue;
    if (hasEntry(entries, command.name) || hasUsableDefault(state, command))
      continue;
    // Built anew for each command, since `entries` may have grown in the pass before. Keys are
    // compared by `acceleratorIdentity` and not by their text.
    std::set<std::string> used;
    for (const auto &entry : entries)
      if (entry.key)
        used.insert(acceleratorIdentity(*entry.key));
    // The application binds its defaults whenever the file leaves a command
    // alone, so they are taken even where no entry names them.
    for (const auto &other : codexKeybindingCommands())
      if (other.builtInDefault)
        used.insert(acceleratorIdentity(*other.builtInDefault));
    // Candidates are tried in their listed order, and the first that is both usable and free wins.
    auto chosen = std::find_if(command.candidates.begin(), command.candidates.end(),
                               [&](std::string_view candidate) {
                                 return state.acceleratorIsUsable(candidate) &&
                                        used.count(acceleratorIdentity(candidate)) == 0;
                               });
    // Having no free key is not an error: the command is reported as missing and the others still
    // get theirs.
    if (chosen == command.candidates.end()) {
      plan.result.missing.insert(std::string(command.name));
      continue;
    }
    ChatGPTKeybinding entry{std::string(command.name), std::string(*chosen)};
    entries.push_back(entry);
    plan.added.push_back(std::move(entry));
    plan.result.installed.insert(std::string(command.name));
  }
  return plan;
}

// Plans twice, and returns early without writing whenever there is nothing to add. The second plan
// replaces the first completely: if another writer has bound the command in between, it finds
// nothing to add, and if a chosen key was taken meanwhile, it picks another.
ChatGPTKeyboardShortcutResult<ChatGPTKeybindingInstallation> installEntries(State &state) {
  auto first = readKeymapContents(state.keymapURL);
  if (!first)
    return core::Unexpected(ChatGPTKeyboardShortcutFailure(first.error()));
  auto plan = planInstallation(state, first->entries);
  if (plan.added.empty())
    return plan.result;
  // Another writer (the application, the user's editor) may have changed
  // the file since: what is written is its latest state plus ours.
  auto latest = readKeymapContents(state.keymapURL);
  if (!latest)
    return core::Unexpected(ChatGPTKeyboardShortcutFailure(latest.error()));
  plan = planInstallation(state, latest->entries);
  if (plan.added.empty())
    return plan.result;
  // `*latest` is the very content the plan was made from, so the appended entries match what they
  // are added to.
  if (auto written = appendToKeymap(state.keymapURL, *latest, plan.added); !written)
    return core::Unexpected(ChatGPTKeyboardShortcutFailure(written.error()));
  // An application that is running now started before this binding was written. The time is kept
  // so that `restartCheck` can compare it with the launch date; with nothing running there is no
  // process to compare.
  if (plan.result.installed.count(std::string(codexCommands::realtimeVoice)) != 0 && state.runningApplication()) {
    if (auto stamp = json::toValue(state.now()))
      state.registrationDefaults.setValue(Controller::voiceBindingInstalledAtKey, *stamp);
  }
  return plan.result;
}

// Joins whole seconds and nanoseconds into one number, so 100 s and 500,000,000 ns give 100.5.
// Returns none when the file cannot be examined, for example because it does not exist.
std::optional<core::Date> keymapModificationDate(const std::filesystem::path &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::nullopt;
  return core::Date(core::Seconds(static_cast<double>(info.st_mtim.tv_sec) +
                                  static_cast<double>(info.st_mtim.tv_nsec) / 1e9));
}

// The entries the status counts. The file is asked for on every change of
// the host's state, so it is read again only when it changed: a stat, not a
// read and a parse. A change within two seconds of a read may keep every
// field of the stamp (times as coarse as the file system's, the size
// unchanged by an edit in place), so such a read is not trusted next time.
const std::vector<ChatGPTKeybinding> &statusKeymap(State &state, ChatGPTKeymapRead read) {
  // Taken before the file is read. A change that lands between the two then makes the next stamp
  // differ and forces a new read; taken afterwards, the new stamp could be stored beside old
  // entries.
  auto stamp = platform::FileIdentity::of(state.keymapURL);
  if (read == ChatGPTKeymapRead::whenChanged && state.keymap && state.keymap->settled && state.keymap->stamp == stamp)
    return state.keymap->entries;
  ++state.keymapReads;
  const bool settled = platform::isSettled(stamp, state.now());
  // An unreadable keymap counts as one without entries, so the status then rests on the built-in
  // defaults alone.
  auto entries = readKeymap(state.keymapURL).value_or(std::vector<ChatGPTKeybinding>{});
  state.keymap = State::ReadKeymap{stamp, settled, std::move(entries)};
  // The reference points into the cache and is valid only until a later call replaces
  // `state.keymap`.
  return state.keymap->entries;
}

// True while the running application is older than the stored installation time. Installed at 100
// with a launch at 90 and the file changed at 100, it answers true. After a relaunch at 120 the
// file is older than the process, so the stored time is removed and the answer is false, as it
// stays until a new time is stored. The call can therefore change the defaults, even when asked
// for the status.
bool restartCheck(State &state, const ChatGPTRunningApplication &application) {
  auto stored = state.registrationDefaults.value(Controller::voiceBindingInstalledAtKey);
  if (!stored)
    return false;
  auto installedAt = json::fromValue<core::Date>(*stored);
  if (!installedAt)
    return false;
  // Without a launch date nothing shows that the process is newer than the binding, so a restart
  // is asked for and the stored time is kept.
  if (!application.launchDate)
    return true;
  // The installation time is taken after the file was written, so a launch between the two moments
  // is recognised here and not by the next test.
  if (auto modified = keymapModificationDate(state.keymapURL); modified && *modified <= *application.launchDate) {
    state.registrationDefaults.removeValue(Controller::voiceBindingInstalledAtKey);
    return false;
  }
  // Covers a file that was edited again after the launch. Installed at 100, launched at 120 and
  // edited at 130, the process is older than the file but still newer than the binding.
  if (*application.launchDate >= *installedAt) {
    state.registrationDefaults.removeValue(Controller::voiceBindingInstalledAtKey);
    return false;
  }
  return true;
}

// The text is what callers get back; the parsed form is what is posted.
struct ChosenShortcut {
  std::string accelerator;
  Shortcut shortcut;
};

// Takes the first of the command's accelerators that can be parsed. No binding at all gives
// `commandUnavailable`, while bindings of which none parses give `invalidAccelerator`.
ChatGPTKeyboardShortcutResult<ChosenShortcut> boundShortcut(const State &state, std::string_view command) {
  auto bound = boundAccelerators(state.keymapURL, command);
  if (!bound)
    return core::Unexpected(ChatGPTKeyboardShortcutFailure(bound.error()));
  if (bound->empty())
    return shortcutFailure(ChatGPTKeyboardShortcutError::commandUnavailable);
  for (const auto &accelerator : *bound)
    if (auto shortcut = parseAccelerator(accelerator))
      return ChosenShortcut{accelerator, *shortcut};
  return shortcutFailure(ChatGPTKeyboardShortcutError::invalidAccelerator);
}

// The arguments are taken by value because a coroutine outlives the call that started it;
// references could dangle at the first `co_await`. Permission is checked before anything else, so
// without it the keymap is not written and the application not launched.
core::Task<ChatGPTKeyboardShortcutResult<std::string>> performCommandTask(std::shared_ptr<State> state,
                                                                         std::string command) {
  if (!state->accessibilityTrusted())
    co_return shortcutFailure(ChatGPTKeyboardShortcutError::accessibilityDenied);
  auto installation = installEntries(*state);
  if (!installation)
    co_return core::Unexpected(std::move(installation).error());
  // True only if this very call wrote the voice binding. Both restart checks below depend on it.
  const bool installedVoice = installation->installed.count(std::string(codexCommands::realtimeVoice)) != 0;
  if (!installedVoice)
    state->registrationDefaults.removeValue(Controller::voiceBindingInstalledAtKey);
  auto chosen = boundShortcut(*state, command);
  if (!chosen)
    co_return core::Unexpected(std::move(chosen).error());

  // Looked up once before any launch, because `wasRunning` later decides whether the extra
  // settling time is needed.
  auto running = state->runningApplication();
  const bool wasRunning = running.has_value();
  // Tested before the wait, so a process that is too old is reported at once.
  if (installedVoice && running && restartCheck(*state, *running))
    co_return shortcutFailure(ChatGPTKeyboardShortcutError::restartRequired);
  if (!wasRunning) {
    auto launched = co_await state->launchApplication();
    if (!launched)
      co_return core::Unexpected(ChatGPTKeyboardShortcutFailure(launched.error()));
    if (!*launched)
      co_return core::Unexpected(std::move(*launched).error());
  }
  // Set after the launch call has returned, so the time spent in that call does not count against
  // the limit.
  const core::Date deadline = state->now() + std::chrono::duration_cast<core::Seconds>(Controller::launchDeadline);
  // Runs for an application that was already there too, since it may still be starting. The
  // deadline is tested before each lookup, so the loop ends even if the application never appears
  // or never finishes launching.
  for (;;) {
    if (!(state->now() < deadline))
      co_return shortcutFailure(ChatGPTKeyboardShortcutError::appLaunchTimedOut);
    auto application = state->runningApplication();
    if (application && application->isFinishedLaunching) {
      // Asked again with the details just looked up, as the process may be another one than before
      // the wait.
      if (installedVoice && restartCheck(*state, *application))
        co_return shortcutFailure(ChatGPTKeyboardShortcutError::restartRequired);
      break;
    }
    auto slept = co_await state->sleep(Controller::launchPollInterval);
    if (!slept)
      co_return core::Unexpected(ChatGPTKeyboardShortcutFailure(slept.error()));
  }
  // Only an application launched by this call gets the additional pause before the key is sent.
  if (!wasRunning) {
    auto slept = co_await state->sleep(Controller::settleAfterLaunch);
    if (!slept)
      co_return core::Unexpected(ChatGPTKeyboardShortcutFailure(slept.error()));
  }
  // No process is named, so `inputEventPoster` sends the stroke to the global target. The other
  // methods that post keys name the application's process.
  if (auto posted = state->eventPoster(chosen->shortcut.keyCode, chosen->shortcut.flags, std::nullopt); !posted)
    co_return core::Unexpected(std::move(posted).error());
  co_return chosen->accelerator;
}

// `position` counts from zero and selects an entry of `digitKeyCodes`, which is sent with the
// command modifier. The range check has to come before that array access, and it refuses negative
// positions as well.
core::Task<ChatGPTKeyboardShortcutResult<>> selectSidebarItemTask(std::shared_ptr<State> state, int position) {
  if (!state->accessibilityTrusted())
    co_return shortcutFailure(ChatGPTKeyboardShortcutError::accessibilityDenied);
  if (position < 0 || position >= static_cast<int>(Controller::digitKeyCodes.size()))
    co_return shortcutFailure(ChatGPTKeyboardShortcutError::commandUnavailable);
  auto application = state->runningApplication();
  if (!application)
    co_return shortcutFailure(ChatGPTKeyboardShortcutError::appUnavailable);
  // The activation function may be left empty, and calling an empty `std::function` would throw.
  if (state->activateApplication)
    state->activateApplication(application->processIdentifier);
  // Gives the activation time to take effect before the key arrives.
  auto slept = co_await state->sleep(Controller::settleAfterActivation);
  if (!slept)
    co_return core::Unexpected(ChatGPTKeyboardShortcutFailure(slept.error()));
  co_return state->eventPoster(Controller::digitKeyCodes[static_cast<std::size_t>(position)],
                               shortcutFlags::command, application->processIdentifier);
}

core::Task<ChatGPTKeyboardShortcutResult<>> launchTask(std::shared_ptr<State> state) {
  auto launched = co_await state->launchApplication();
  // Two levels can fail: the awaited task itself, handled here, and the launch result it carries,
  // which is passed on below.
  if (!launched)
    co_return core::Unexpected(ChatGPTKeyboardShortcutFailure(launched.error()));
  co_return std::move(*launched);
}

core::Task<void> sleepForShortcut(core::Seconds seconds) { co_await core::delay(core::toNanoseconds(seconds)); }

} // namespace

// The returned function keeps a reference to `workspace`, which must outlive it. Terminated
// processes still in the list are skipped, so they are not mistaken for a running application.
ChatGPTKeyboardShortcutController::RunningApplicationLookup
ChatGPTKeyboardShortcutController::runningChatGPT(platform::Workspace &workspace) {
  return [&workspace]() -> std::optional<ChatGPTRunningApplication> {
    for (const auto &application : workspace.runningApplications(bundleIdentifier))
      if (!application.isTerminated)
        return ChatGPTRunningApplication{application.processIdentifier, application.launchDate,
                                       application.isFinishedLaunching};
    return std::nullopt;
  };
}

ChatGPTKeyboardShortcutController::LaunchApplication
ChatGPTKeyboardShortcutController::workspaceLaunch(platform::Workspace &workspace) {
  return [&workspace] { return launchChatGPT(workspace); };
}

// Translates the flag bits into the separate modifier fields of a key stroke; command and shift
// together set two of them and leave the others off. With a process identifier the stroke goes to
// that process, without one to the global target.
ChatGPTKeyboardShortcutController::EventPoster
ChatGPTKeyboardShortcutController::inputEventPoster(platform::InputEventService &events) {
  return [&events](std::uint16_t keyCode, std::uint64_t flags,
                   std::optional<std::int32_t> processIdentifier) -> ChatGPTKeyboardShortcutResult<> {
    automation::InjectedKeyStroke stroke;
    stroke.keyCode = keyCode;
    stroke.command = (flags & shortcutFlags::command) != 0;
    stroke.control = (flags & shortcutFlags::control) != 0;
    stroke.option = (flags & shortcutFlags::option) != 0;
    stroke.shift = (flags & shortcutFlags::shift) != 0;
    auto target = processIdentifier ? automation::AutomationTarget::process(*processIdentifier)
                                    : automation::AutomationTarget::global();
    if (!automation::InputInjector::postKeyStroke(events, stroke, target))
      return shortcutFailure(ChatGPTKeyboardShortcutError::eventCreationFailed);
    return {};
  };
}

ChatGPTKeyboardShortcutController::Sleep ChatGPTKeyboardShortcutController::executorSleep() {
  return sleepForShortcut;
}

ChatGPTKeyboardShortcutController::ActivateApplication
ChatGPTKeyboardShortcutController::workspaceActivate(platform::Workspace &workspace) {
  return [&workspace](std::int32_t processIdentifier) {
    return workspace.activate(processIdentifier, platform::activationOptions::activateAllWindows);
  };
}

ChatGPTKeyboardShortcutController::ChatGPTKeyboardShortcutController(
    std::filesystem::path codexHome, platform::UserDefaults &registrationDefaults,
    AccessibilityTrusted accessibilityTrusted, RunningApplicationLookup runningApplication,
    LaunchApplication launchApplication, AcceleratorIsUsable acceleratorIsUsable, EventPoster eventPoster,
    Sleep sleep, core::WallClock now, ActivateApplication activateApplication) {
  // Filled in when the caller gives none, so the planning and status code can call it without a
  // test. An accelerator then counts as usable when it can be parsed.
  if (!acceleratorIsUsable)
    acceleratorIsUsable = [](std::string_view accelerator) { return parseAccelerator(accelerator).has_value(); };
  // The values are matched to the fields by position, so their order must follow the declaration
  // of `State`. `keymap` and `keymapReads` keep their initial values.
  state_ = std::make_shared<State>(State{codexKeymapPath(codexHome), registrationDefaults,
                                         std::move(accessibilityTrusted), std::move(runningApplication),
                                         std::move(launchApplication), std::move(acceleratorIsUsable),
                                         std::move(eventPoster), std::move(sleep), std::move(now),
                                         std::move(activateApplication)});
}

const std::filesystem::path &ChatGPTKeyboardShortcutController::keymapURL() const { return state_->keymapURL; }

ChatGPTKeyboardShortcutResult<ChatGPTKeybindingInstallation> ChatGPTKeyboardShortcutController::installKeybindings() {
  return installEntries(*state_);
}

// Reports without writing the keymap: a command is ready if the file has an entry for it or its
// built-in default is usable. Commands without candidates appear in neither set, as in
// `planInstallation`.
ChatGPTKeybindingStatus ChatGPTKeyboardShortcutController::keybindingStatus(ChatGPTKeymapRead read) {
  const auto &entries = statusKeymap(*state_, read);
  ChatGPTKeybindingStatus status;
  for (const auto &command : codexKeybindingCommands()) {
    if (command.candidates.empty())
      continue;
    if (hasEntry(entries, command.name) || hasUsableDefault(*state_, command))
      status.ready.insert(std::string(command.name));
    else
      status.missing.insert(std::string(command.name));
  }
  // With no application running there is nothing to restart, and `restartRequired` keeps its
  // initial value.
  if (auto application = state_->runningApplication())
    status.restartRequired = restartCheck(*state_, *application);
  return status;
}

std::uint64_t ChatGPTKeyboardShortcutController::keymapReads() const { return state_->keymapReads; }

bool ChatGPTKeyboardShortcutController::restartRequired(const ChatGPTRunningApplication &application) {
  return restartCheck(*state_, application);
}

core::Task<ChatGPTKeyboardShortcutResult<std::string>>
ChatGPTKeyboardShortcutController::performCommand(std::string command) {
  return performCommandTask(state_, std::move(command));
}

// The immediate counterpart of `performCommand`: it installs nothing, launches nothing and does
// not wait. The application must already be running and the binding must be in place.
ChatGPTKeyboardShortcutResult<std::string>
ChatGPTKeyboardShortcutController::postInstalledShortcut(std::string_view command) {
  if (!state_->accessibilityTrusted())
    return shortcutFailure(ChatGPTKeyboardShortcutError::accessibilityDenied);
  auto application = state_->runningApplication();
  if (!application)
    return shortcutFailure(ChatGPTKeyboardShortcutError::appUnavailable);
  auto chosen = boundShortcut(*state_, command);
  if (!chosen)
    return core::Unexpected(std::move(chosen).error());
  if (auto posted = state_->eventPoster(chosen->shortcut.keyCode, chosen->shortcut.flags,
                                        application->processIdentifier);
      !posted)
    return core::Unexpected(std::move(posted).error());
  return chosen->accelerator;
}

// Sends either plain Escape or command with Return, straight to the application's process. These
// keys are fixed, so the keymap is not consulted.
ChatGPTKeyboardShortcutResult<> ChatGPTKeyboardShortcutController::postComposerKey(bool escape) {
  if (!state_->accessibilityTrusted())
    return shortcutFailure(ChatGPTKeyboardShortcutError::accessibilityDenied);
  auto application = state_->runningApplication();
  if (!application)
    return shortcutFailure(ChatGPTKeyboardShortcutError::appUnavailable);
  constexpr std::uint16_t escapeKey = 53;
  constexpr std::uint16_t returnKey = 36;
  return escape ? state_->eventPoster(escapeKey, 0, application->processIdentifier)
                : state_->eventPoster(returnKey, shortcutFlags::command, application->processIdentifier);
}

core::Task<ChatGPTKeyboardShortcutResult<>> ChatGPTKeyboardShortcutController::selectSidebarItem(int position) {
  return selectSidebarItemTask(state_, position);
}

core::Task<ChatGPTKeyboardShortcutResult<>> ChatGPTKeyboardShortcutController::launchChatGPT() {
  return launchTask(state_);
}

// Resolves the application's location first, then asks the workspace to open it in front.
// `workspace` is used by reference across the wait, so it must live until the task ends.
core::Task<ChatGPTKeyboardShortcutResult<>> ChatGPTKeyboardShortcutController::launchChatGPT(platform::Workspace &workspace) {
  auto url = workspace.urlForApplication(bundleIdentifier);
  if (!url)
    co_return shortcutFailure(ChatGPTKeyboardShortcutError::appUnavailable);
  using Opened = core::Expected<std::optional<platform::RunningApplication>, platform::WorkspaceError>;
  // Turns the workspace's callback into something a coroutine can await. `done` is moved into the
  // open call, and the task resumes once it is invoked.
  core::AwaitCallback<Opened>::Begin begin = [&workspace, url = *url](core::AwaitCallback<Opened>::Callback done) {
    platform::OpenConfiguration configuration;
    configuration.activates = true;
    workspace.openApplication(url, configuration, std::move(done));
  };
  auto opened = co_await core::awaitCallback<Opened>(std::move(begin));
  if (!opened)
    co_return core::Unexpected(ChatGPTKeyboardShortcutFailure(std::move(opened).error()));
  // The open call can also succeed without naming an application, which is treated as the
  // application being unavailable.
  if (!*opened)
    co_return shortcutFailure(ChatGPTKeyboardShortcutError::appUnavailable);
  // The opened application's details are not returned; `performCommandTask` looks the process up
  // itself while it waits for the launch to finish.
  co_return ChatGPTKeyboardShortcutResult<>{};
}

// ---- What a controller without these operations answers.

core::Task<ChatGPTKeyboardShortcutResult<std::string>>
ChatGPTKeyboardShortcutControlling::performCommand(std::string) {
  co_return core::Unexpected(ChatGPTKeyboardShortcutFailure(ChatGPTKeyboardShortcutError::appUnavailable));
}

ChatGPTKeyboardShortcutResult<std::string> ChatGPTKeyboardShortcutControlling::postInstalledShortcut(std::string_view) {
  return core::Unexpected(ChatGPTKeyboardShortcutFailure(ChatGPTKeyboardShortcutError::appUnavailable));
}

// An empty status lists no command as ready and none as missing, so it makes no claim about the
// keymap.
ChatGPTKeybindingStatus ChatGPTKeyboardShortcutControlling::keybindingStatus(ChatGPTKeymapRead) { return {}; }

ChatGPTKeyboardShortcutResult<> ChatGPTKeyboardShortcutControlling::postComposerKey(bool) {
  return core::Unexpected(ChatGPTKeyboardShortcutFailure(ChatGPTKeyboardShortcutError::appUnavailable));
}

} // namespace vesk::clients
