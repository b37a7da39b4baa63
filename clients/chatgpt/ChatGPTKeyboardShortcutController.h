#pragma once

// Drives the ChatGPT desktop application ("com.openai.codex") through its
// command shortcuts: makes sure the commands the host presses have a
// binding in "keybindings.json", tells whether the application must be
// restarted to pick a new binding up, launches it when a command needs it,
// and posts shortcuts as key strokes.
//
// Used on the main executor. The waits are tasks on the executor they are
// started on and hold the controller's state, not the controller, so a
// task may outlive it. The user defaults must outlive every task.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "clients/chatgpt/ChatGPTKeyboardShortcutError.h"
#include "core/Task.h"
#include "core/Time.h"
#include "platform/input/InputEvents.h"
#include "platform/settings/UserDefaults.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

struct ChatGPTRunningApplication {
  std::int32_t processIdentifier = 0;
  std::optional<core::Date> launchDate;
  bool isFinishedLaunching = false;
  friend bool operator==(const ChatGPTRunningApplication &, const ChatGPTRunningApplication &) = default;
};

struct ChatGPTKeybindingInstallation {
  std::set<std::string> installed;
  // Commands for which no usable, free accelerator exists.
  std::set<std::string> missing;
  friend bool operator==(const ChatGPTKeybindingInstallation &, const ChatGPTKeybindingInstallation &) = default;
};

struct ChatGPTKeybindingStatus {
  std::set<std::string> ready;
  std::set<std::string> missing;
  bool restartRequired = false;
  friend bool operator==(const ChatGPTKeybindingStatus &, const ChatGPTKeybindingStatus &) = default;
};

// How a status query treats the keybindings file: read only when it is
// another file or it changed since the last read, or read it whatever.
enum class ChatGPTKeymapRead { whenChanged, always };

// The desktop application's keybindings and the shortcuts posted through
// them, as a client uses them.
class ChatGPTKeyboardShortcutControlling {
public:
  virtual ~ChatGPTKeyboardShortcutControlling() = default;
  virtual ChatGPTKeyboardShortcutResult<ChatGPTKeybindingInstallation> installKeybindings() = 0;
  // Brings the application forward and opens the sidebar item at
  // `position` (0 to 8) by its Command-digit shortcut.
  virtual core::Task<ChatGPTKeyboardShortcutResult<>> selectSidebarItem(int position) = 0;
  // Installs, launches and posts the command's shortcut; the accelerator
  // text it posted. A controller that does not carry these three fails
  // each with `appUnavailable`.
  virtual core::Task<ChatGPTKeyboardShortcutResult<std::string>> performCommand(std::string command);
  // Posts the command's installed shortcut to the running application.
  virtual ChatGPTKeyboardShortcutResult<std::string> postInstalledShortcut(std::string_view command);
  // Escape when true, Command-Return when false.
  virtual ChatGPTKeyboardShortcutResult<> postComposerKey(bool escape);
  // Which needed commands have a binding and which still miss one, and
  // whether the running application must restart to read them. A
  // controller that carries no keybindings needs none.
  virtual ChatGPTKeybindingStatus keybindingStatus(ChatGPTKeymapRead read = ChatGPTKeymapRead::whenChanged);
};

class ChatGPTKeyboardShortcutController final : public ChatGPTKeyboardShortcutControlling {
public:
  static constexpr std::string_view bundleIdentifier = "com.openai.codex";
  static constexpr std::string_view voiceBindingInstalledAtKey = "codex.realtimeVoiceBindingInstalledAt";
  // The digit keys 1 to 9, for sidebar positions 0 to 8.
  static constexpr std::array<std::uint16_t, 9> digitKeyCodes{18, 19, 20, 21, 23, 22, 26, 28, 25};
  static constexpr core::Seconds launchDeadline{10.0};
  static constexpr core::Seconds launchPollInterval{0.1};
  static constexpr core::Seconds settleAfterLaunch{0.25};
  static constexpr core::Seconds settleAfterActivation{0.05};

  using AccessibilityTrusted = std::function<bool()>;
  using RunningApplicationLookup = std::function<std::optional<ChatGPTRunningApplication>()>;
  using LaunchApplication = std::function<core::Task<ChatGPTKeyboardShortcutResult<>>()>;
  using AcceleratorIsUsable = std::function<bool(std::string_view accelerator)>;
  // Posts one stroke: to the process when one is given, else into the
  // system's event stream, where the frontmost application receives it.
  using EventPoster = std::function<ChatGPTKeyboardShortcutResult<>(
      std::uint16_t keyCode, std::uint64_t flags, std::optional<std::int32_t> processIdentifier)>;
  // Waits on the current executor; a stop ends it as cancelled.
  using Sleep = std::function<core::Task<void>(core::Seconds seconds)>;
  // Brings the process forward with all its windows; true when accepted.
  using ActivateApplication = std::function<bool(std::int32_t processIdentifier)>;

  // The host's functions, from the platform services (which must outlive
  // them).
  static RunningApplicationLookup runningChatGPT(platform::Workspace &workspace);
  static LaunchApplication workspaceLaunch(platform::Workspace &workspace);
  static EventPoster inputEventPoster(platform::InputEventService &events);
  static Sleep executorSleep();
  static ActivateApplication workspaceActivate(platform::Workspace &workspace);

  // Without `acceleratorIsUsable`, an accelerator is usable when it parses.
  ChatGPTKeyboardShortcutController(std::filesystem::path codexHome, platform::UserDefaults &registrationDefaults,
                                  AccessibilityTrusted accessibilityTrusted,
                                  RunningApplicationLookup runningApplication,
                                  LaunchApplication launchApplication,
                                  AcceleratorIsUsable acceleratorIsUsable, EventPoster eventPoster,
                                  Sleep sleep, core::WallClock now, ActivateApplication activateApplication);

  const std::filesystem::path &keymapURL() const;

  // Adds an entry for each command that has none and no usable built-in
  // default. A damaged file is invalidKeymap and stays as it is.
  ChatGPTKeyboardShortcutResult<ChatGPTKeybindingInstallation> installKeybindings() override;
  // Never fails: a damaged file counts as empty. With `whenChanged` the
  // file costs a stat, and is read only when its identity (device, inode,
  // size, modification and change times) moved since the last read, or
  // when that read came within two seconds of its last change.
  ChatGPTKeybindingStatus keybindingStatus(ChatGPTKeymapRead read = ChatGPTKeymapRead::whenChanged) override;
  // How many times a status query read the keybindings file.
  std::uint64_t keymapReads() const;
  // Whether the running application started before it could have read the
  // voice binding installed while it ran; forgets the installation time
  // once it has.
  bool restartRequired(const ChatGPTRunningApplication &application);

  // Installs, launches the application when it is not running, waits until
  // it has finished launching and posts the command's shortcut to the
  // frontmost application. Gives the accelerator posted.
  core::Task<ChatGPTKeyboardShortcutResult<std::string>> performCommand(std::string command) override;
  // Posts the command's shortcut to the running application, without
  // installing, launching or a restart check.
  ChatGPTKeyboardShortcutResult<std::string> postInstalledShortcut(std::string_view command) override;
  // Escape (decline) when true, Command-Return (approve) when false.
  ChatGPTKeyboardShortcutResult<> postComposerKey(bool escape) override;
  // Brings the application forward and posts Command with the digit of
  // position + 1 (positions 0 to 8).
  core::Task<ChatGPTKeyboardShortcutResult<>> selectSidebarItem(int position) override;
  core::Task<ChatGPTKeyboardShortcutResult<>> launchChatGPT();
  // The host's launch: opens the installed application, activating it.
  static core::Task<ChatGPTKeyboardShortcutResult<>> launchChatGPT(platform::Workspace &workspace);

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace vesk::clients
