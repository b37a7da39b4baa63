#pragma once

// The composer of the fake ChatGPT window: a text area in the window's
// lower half and a row of controls beside it, as the composer bridge sees
// them through Accessibility, with the application's keyboard behaviour.
//
// - Command-V puts the pasteboard's plain text into the text area when the
//   text area (or something inside it) has the focus, unless the test made
//   the application ignore pastes.
// - Return, or Command-Return, sends the composer's text, unless a menu is
//   open: then Return picks the highlighted entry and closes the menu.
// - A control with a menu opens it on "AXPress" or "AXShowMenu" (setting
//   "AXExpanded"); Down and Up move the highlight, Escape closes it.
// - Writing true to an element's "AXFocused" moves the application's focus
//   there, unless the test made the application ignore such writes.
//
// Every element carries "AXFrame" besides its position and size.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "clients/chatgpt/testing/FakeChatGPTWindow.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace vesk::clients::chatgpt::testing {

enum class FakeLabel { title, description, help, placeholder };

struct FakeComposerSend {
  std::string text;
  bool command = false;
  friend bool operator==(const FakeComposerSend &, const FakeComposerSend &) = default;
};

class FakeChatGPTComposer {
public:
  static constexpr double controlWidth = 90;
  static constexpr double controlHeight = 28;

  // Builds the composer in `window` (which must outlive it). With
  // `takeEvents`, it takes the application's events until it goes; without,
  // whoever handles them forwards them to handleEvent. The text area starts
  // focused.
  FakeChatGPTComposer(FakeChatGPTWindow &window, platform::SimulatedDesktop &desktop, bool takeEvents = true);
  ~FakeChatGPTComposer();
  FakeChatGPTComposer(const FakeChatGPTComposer &) = delete;
  FakeChatGPTComposer &operator=(const FakeChatGPTComposer &) = delete;

  // The application's reaction to one event (keys only).
  void handleEvent(const platform::InputEvent &event);

  // The group holding the text area and the controls, in the lower quarter
  // of the window.
  const platform::SimulatedElementRef &group() const { return group_; }
  const platform::SimulatedElementRef &textArea() const { return textArea_; }
  std::string text() const;
  void setText(std::string text);
  // False: Command-V is received but changes nothing.
  void setTakesPastes(bool flag) { takesPastes_ = flag; }

  // A control after the last one in the row, inside `parent` (the composer
  // group when none), offering "AXPress".
  platform::SimulatedElementRef addButton(std::string label, std::string role = "AXButton",
                                          FakeLabel where = FakeLabel::title,
                                          const platform::SimulatedElementRef &parent = nullptr);
  // A control with a menu of `options`; its label is the picked option
  // (the first at the start). It offers `actions`, each of which opens the
  // menu.
  platform::SimulatedElementRef addMenu(std::vector<std::string> options,
                                        std::string role = "AXPopUpButton",
                                        std::vector<std::string> actions = {"AXPress", "AXShowMenu"},
                                        const platform::SimulatedElementRef &parent = nullptr);
  // Which action opened a menu or pressed a button, in order.
  const std::vector<std::string> &performedActions() const { return performed_; }

  static bool isMenuOpen(const platform::SimulatedElementRef &control);
  // The highlighted entry of the open menu of `control`.
  std::optional<std::string> highlighted(const platform::SimulatedElementRef &control) const;
  // Opens the control's menu as a click would.
  void openMenu(const platform::SimulatedElementRef &control);

  // Moves the application's focus, as a click would.
  void focus(const platform::SimulatedElementRef &element);
  platform::SimulatedElementRef focusedElement() const;
  // True: writes of "AXFocused" are accepted but the focus stays.
  void setIgnoresFocusWrites(bool flag) { ignoresFocusWrites_ = flag; }

  const std::vector<FakeComposerSend> &sent() const { return sent_; }

  // Places an element with "AXPosition", "AXSize" and "AXFrame".
  static platform::SimulatedElementRef place(const platform::SimulatedElementRef &element, double x, double y,
                                             double width, double height);

private:
  struct Menu {
    platform::SimulatedElementRef control;
    std::vector<std::string> options;
    std::size_t picked = 0;
    std::size_t highlighted = 0;
  };

  void paste();
  Menu *openMenuRecord();
  Menu *menuOf(const platform::SimulatedElementRef &control);
  const Menu *menuOf(const platform::SimulatedElementRef &control) const;
  void makeFocusable(const platform::SimulatedElementRef &element);
  double nextControlX();

  FakeChatGPTWindow &window_;
  platform::SimulatedDesktop &desktop_;
  platform::SimulatedElementRef group_;
  platform::SimulatedElementRef textArea_;
  platform::SimulatedElementRef focused_;
  std::vector<Menu> menus_;
  std::vector<std::string> performed_;
  std::vector<FakeComposerSend> sent_;
  std::size_t controlCount_ = 0;
  bool takesPastes_ = true;
  bool ignoresFocusWrites_ = false;
  // The process whose events this composer takes, if it does.
  std::optional<pid_t> eventProcess_;
};

} // namespace vesk::clients::chatgpt::testing
