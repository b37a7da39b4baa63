#pragma once

// Claude Desktop as the host drives it from outside, on the simulated
// desktop (Claude Desktop does not run here, so every test of the bridge
// runs against this fake):
// - installed as "com.anthropic.claudefordesktop" from a real bundle folder
//   with a real "Contents/Info.plist", so that opening it launches an
//   instance whose window (focused, or only the main one) has the frame the
//   test gave;
// - running or not, in front or not; activation accepted at once, accepted
//   with the application in front only after a delay on the virtual clock,
//   or refused; a launch that completes at once, after a delay, or with an
//   error; an instance that never comes forward;
// - every key posted to its processes and every "claude://" link handed to
//   it recorded;
// - labelled buttons and rows, and a focus that the application moves when
//   "AXFocused" or "AXFocusedUIElement" is written (or ignores);
// - the events of the running instance handed along a chain: each fake of a
//   part of the window that reacts to keys (the composer at the end, the
//   sidebar, the controls, ...) links itself in with `chainEvents`.
// Faults per element and name are the simulated elements' own (`failRead`,
// `failAction`, `failWrite`); per service, key posts can be refused.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/Time.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace vesk::clients::claude::testing {

struct FakeClaudeRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Where an element's label lives.
enum class FakeClaudeLabel { title, description, help, value };

// A key that was posted to Claude Desktop's process: its code and the
// modifier flags it carried (command, control, option, shift).
struct FakeClaudeKey {
  std::uint16_t keyCode = 0;
  std::uint64_t flags = 0;
  friend bool operator==(const FakeClaudeKey &, const FakeClaudeKey &) = default;
};

// One link of the running instance's event chain: true when it took the
// event, false to pass it on.
using FakeClaudeEventHandler = std::function<bool(const platform::InputEvent &event)>;
// A link holds while its handle lives; after that, events pass it by.
using FakeClaudeEventLink = std::shared_ptr<FakeClaudeEventHandler>;

class FakeClaudeDesktop {
public:
  static constexpr std::string_view bundleIdentifier = "com.anthropic.claudefordesktop";

  // Writes "Claude.app" into `applicationsFolder` and installs it. `desktop`
  // must outlive the fake.
  FakeClaudeDesktop(platform::SimulatedDesktop &desktop, const std::filesystem::path &applicationsFolder,
                    FakeClaudeRect window = FakeClaudeRect{80, 60, 1280, 820});
  ~FakeClaudeDesktop();
  FakeClaudeDesktop(const FakeClaudeDesktop &) = delete;
  FakeClaudeDesktop &operator=(const FakeClaudeDesktop &) = delete;

  const std::filesystem::path &bundleURL() const { return bundleURL_; }

  // ---- Running and in front --------------------------------------------
  // Starts an instance as though it ran before the test began; it is in
  // front only when no other application is.
  platform::SimulatedApplication &launch();
  void quit();
  void bringToFront();
  // The running instance, if any.
  std::optional<pid_t> processIdentifier() const;
  platform::SimulatedApplication *application() const;
  // The running instance's application element and window.
  platform::SimulatedElementRef applicationElement() const;
  platform::SimulatedElementRef window() const;
  // True: the window is the focused window and the main one (the default);
  // false: only the main window, no "AXFocusedWindow". For the running
  // instance and every later one.
  void setWindowFocused(bool flag);

  // ---- Activation and launch (the running instance and later ones) ------
  // Accepted, with the application in front at once or only once `delay`
  // has passed on the main executor's clock (after an open too).
  void acceptActivation(std::optional<core::Nanoseconds> delay = std::nullopt);
  // Activation answers false and changes nothing; opening it still works.
  void refuseActivation();
  // False: neither activation nor opening ever brings it forward.
  void setComesForward(bool flag);
  // Every later open launches and completes only after `delay`.
  void setLaunchDelay(core::Nanoseconds delay);
  // The next open completes with this error.
  void failNextLaunch(std::string description);

  // ---- What reached it ---------------------------------------------------
  // The keys posted to any of its processes, in order (each key once, as
  // pressed), among the newest events the desktop keeps.
  std::vector<FakeClaudeKey> receivedKeys() const;
  // Every "claude://" link the system handed it, in order.
  const std::vector<std::string> &openedURLs() const;
  // Called with each "claude://" link after it is recorded.
  void onOpenURL(std::function<void(std::string_view url)> listener);
  // Key events can no longer be made (true) or can again (false): no key
  // reaches any application.
  void refuseKeyPosts(bool flag = true);

  // ---- Events of the running instance -----------------------------------
  // Puts `handler` in front of the handler the instance has now (the
  // composer's, or the link in front of it): each event reaches `handler`
  // first and goes on to the one before it unless `handler` took it. Links
  // may go in any order; one whose handle is gone passes every event on.
  // With no instance running, the link reaches nothing.
  [[nodiscard]] FakeClaudeEventLink chainEvents(FakeClaudeEventHandler handler);

  // ---- Elements ----------------------------------------------------------
  // An element with this role and label, offering these actions.
  static platform::SimulatedElementRef labelled(std::string role, std::string label, FakeClaudeLabel where,
                                                const std::vector<std::string> &actions);
  // A button ("AXButton", offering "AXPress").
  static platform::SimulatedElementRef button(std::string label, FakeClaudeLabel where = FakeClaudeLabel::title);
  // A row ("AXRow", offering "AXPick").
  static platform::SimulatedElementRef row(std::string label, FakeClaudeLabel where = FakeClaudeLabel::title);
  // Replaces the element's label, wherever it was.
  static void setLabel(const platform::SimulatedElementRef &element, std::string label, FakeClaudeLabel where);

  // ---- Focus of the running instance ------------------------------------
  // Writing true to the element's "AXFocused" gives it the focus.
  void makeFocusable(const platform::SimulatedElementRef &element);
  // Moves the focus, as a click would.
  void focus(const platform::SimulatedElementRef &element);
  platform::SimulatedElementRef focusedElement() const;
  // True: writes of "AXFocused" and "AXFocusedUIElement" are accepted and
  // the focus stays where it is.
  void setIgnoresFocusWrites(bool flag);

  struct State;

private:
  void launched(platform::SimulatedApplication &application);
  void configure(platform::SimulatedApplication &application) const;

  platform::SimulatedDesktop &desktop_;
  std::filesystem::path bundleURL_;
  FakeClaudeRect windowFrame_;
  std::shared_ptr<State> state_;
};

} // namespace vesk::clients::claude::testing
