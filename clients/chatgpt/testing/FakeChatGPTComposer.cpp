/*
 * Simulates a chat composer whose visible state lives in Accessibility elements, so that tests and
 * the code they exercise look at the same values. The text is the text area's "AXValue", and a
 * menu is open when its control's "AXExpanded" is true; the class itself keeps only the focus, the
 * menus' options and positions, and the records. Keys come in through handleEvent, which first
 * looks for an open menu, because that decides what Return, Escape and the arrows do. Actions and
 * focus writes come in through callbacks set on each element as it is made.
 */
#include "clients/chatgpt/testing/FakeChatGPTComposer.h"

#include <algorithm>
#include <variant>

namespace vesk::clients::chatgpt::testing {

using platform::AccessibilityPackedValue;
using platform::AccessibilityRect;
using platform::SimulatedElementRef;
using platform::simulatedElement;

namespace {

constexpr std::uint16_t fakeKeyV = 9;
constexpr std::uint16_t fakeKeyReturn = 36;
constexpr std::uint16_t fakeKeyEscape = 53;
constexpr std::uint16_t fakeKeyDown = 125;
constexpr std::uint16_t fakeKeyUp = 126;

void setFakeLabel(const SimulatedElementRef &element, std::string label, FakeLabel where) {
  switch (where) {
  case FakeLabel::title:
    element->title(std::move(label));
    break;
  case FakeLabel::description:
    element->description(std::move(label));
    break;
  case FakeLabel::help:
    element->help(std::move(label));
    break;
  case FakeLabel::placeholder:
    element->attribute("AXPlaceholderValue", std::move(label));
    break;
  }
}

} // namespace

// Writes the same rectangle in both forms, so an element moved by other means would have an
// "AXFrame" that disagrees with its position and size.
SimulatedElementRef FakeChatGPTComposer::place(const SimulatedElementRef &element, double x, double y,
                                               double width, double height) {
  element->frame(x, y, width, height);
  return element->attribute("AXFrame", AccessibilityPackedValue{AccessibilityRect{{x, y}, {width, height}}});
}

FakeChatGPTComposer::FakeChatGPTComposer(FakeChatGPTWindow &window, platform::SimulatedDesktop &desktop,
                                         bool takeEvents)
    : window_(window), desktop_(desktop) {
  const FakeRect frame = window.windowFrame();
  window.window()->attribute(
      "AXFrame", AccessibilityPackedValue{AccessibilityRect{{frame.x, frame.y}, {frame.width, frame.height}}});
  // For a window of 1,200 by 800 at (100, 50), top is 650. The group is then 900 by 190 at (360,
  // 650) and ends at y 840, 10 points above the window's edge; the text area is 880 by 100 at
  // (370, 660).
  const double top = frame.y + frame.height * 0.75;
  group_ = place(simulatedElement("AXGroup"), frame.x + 260, top, frame.width - 300, frame.height * 0.25 - 10);
  textArea_ = place(simulatedElement("AXTextArea"), frame.x + 270, top + 10, frame.width - 320, 100)
                  ->value("")
                  ->settable("AXValue")
                  ->attribute("AXPlaceholderValue", "Ask Codex anything");
  makeFocusable(textArea_);
  group_->child(textArea_);
  window.window()->child(group_);
  focus(textArea_);

  if (!takeEvents)
    return;
  if (auto *application = desktop.application(window.processIdentifier())) {
    // Remembered only when this composer sets the handler, so that the destructor does not clear
    // one that somebody else set.
    eventProcess_ = window.processIdentifier();
    application->onEvent([this](platform::SimulatedApplication &, const platform::InputEvent &event) {
      handleEvent(event);
    });
  }
}

// The handler refers to this object and has to go with it. The application is looked up again
// because it may have ended in the meantime.
FakeChatGPTComposer::~FakeChatGPTComposer() {
  if (!eventProcess_)
    return;
  if (auto *application = desktop_.application(*eventProcess_))
    application->onEvent({});
}

// Reads the element each time instead of a copy, and gives an empty string when the value is
// missing or is not text.
std::string FakeChatGPTComposer::text() const {
  auto value = textArea_->attributeValue("AXValue");
  const std::string *text = value ? value->text() : nullptr;
  return text ? *text : std::string();
}

void FakeChatGPTComposer::setText(std::string text) { textArea_->value(std::move(text)); }

// Each call uses up a place in the row that buttons and menus share, so call it once per control.
// With the window at x 100 and a step of 96, the controls start at 370, 466 and 562.
double FakeChatGPTComposer::nextControlX() {
  const FakeRect frame = window_.windowFrame();
  return frame.x + 270 + static_cast<double>(controlCount_++) * (controlWidth + 6);
}

SimulatedElementRef FakeChatGPTComposer::addButton(std::string label, std::string role, FakeLabel where,
                                                   const SimulatedElementRef &parent) {
  const FakeRect frame = window_.windowFrame();
  auto button = place(simulatedElement(std::move(role)), nextControlX(), frame.y + frame.height - 50, controlWidth,
                      controlHeight);
  setFakeLabel(button, std::move(label), where);
  // A press is only recorded; it neither moves the focus nor sends the text.
  button->onAction("AXPress", [this](platform::SimulatedElement &) {
    performed_.push_back("AXPress");
    return true;
  });
  makeFocusable(button);
  (parent ? parent : group_)->child(button);
  return button;
}

SimulatedElementRef FakeChatGPTComposer::addMenu(std::vector<std::string> options, std::string role,
                                                 std::vector<std::string> actions, const SimulatedElementRef &parent) {
  const FakeRect frame = window_.windowFrame();
  auto control = place(simulatedElement(std::move(role)), nextControlX(), frame.y + frame.height - 50,
                       controlWidth, controlHeight)
                     ->title(options.empty() ? std::string() : options.front())
                     ->attribute("AXExpanded", false);
  for (const auto &action : actions)
    control->onAction(action, [this, action](platform::SimulatedElement &element) {
      performed_.push_back(action);
      // The callback finds its menu again through the control on each action. A pointer into
      // menus_ kept from here could dangle once another menu is added.
      openMenu(element.shared_from_this());
      return true;
    });
  makeFocusable(control);
  (parent ? parent : group_)->child(control);
  // The options are moved only now, since the title above is taken from the first of them.
  menus_.push_back(Menu{control, std::move(options), 0, 0});
  return control;
}

bool FakeChatGPTComposer::isMenuOpen(const SimulatedElementRef &control) {
  auto expanded = control->attributeValue("AXExpanded");
  return expanded && expanded->boolean() == true;
}

// The check for empty options protects the index below: a menu without options can be open while
// its highlight is still 0.
std::optional<std::string> FakeChatGPTComposer::highlighted(const SimulatedElementRef &control) const {
  const Menu *menu = menuOf(control);
  if (!menu || !isMenuOpen(control) || menu->options.empty())
    return std::nullopt;
  return menu->options[menu->highlighted];
}

void FakeChatGPTComposer::openMenu(const SimulatedElementRef &control) {
  Menu *menu = menuOf(control);
  if (!menu)
    return;
  // Starts from the picked entry, so a highlight moved and then given up with Escape is forgotten.
  // Opening a menu that is already open resets it as well.
  menu->highlighted = menu->picked;
  control->attribute("AXExpanded", true);
}

FakeChatGPTComposer::Menu *FakeChatGPTComposer::menuOf(const SimulatedElementRef &control) {
  for (auto &menu : menus_)
    if (menu.control == control)
      return &menu;
  return nullptr;
}

const FakeChatGPTComposer::Menu *FakeChatGPTComposer::menuOf(const SimulatedElementRef &control) const {
  for (const auto &menu : menus_)
    if (menu.control == control)
      return &menu;
  return nullptr;
}

// Opening one menu does not close another; with several open, the keys go to the one added first.
FakeChatGPTComposer::Menu *FakeChatGPTComposer::openMenuRecord() {
  for (auto &menu : menus_)
    if (isMenuOpen(menu.control))
      return &menu;
  return nullptr;
}

void FakeChatGPTComposer::makeFocusable(const SimulatedElementRef &element) {
  // Only writing true moves the focus. Writing false is accepted but leaves the focus where it is.
  element->focused(false)->onWrite("AXFocused", [this](platform::SimulatedElement &target,
                                                       const platform::AccessibilityValue &value) {
    // An application that ignores the write still accepts it.
    if (value.boolean() == true && !ignoresFocusWrites_)
      focus(target.shared_from_this());
    return true;
  });
}

void FakeChatGPTComposer::focus(const SimulatedElementRef &element) {
  // The old element is cleared before the new one is set. When both are the same element, the
  // other order would leave the focused element marked as not focused.
  if (focused_)
    focused_->attribute("AXFocused", false);
  focused_ = element;
  element->attribute("AXFocused", true);
  // The application's attribute has to change together with the element's own flag, since a reader
  // may go by either.
  window_.application()->attribute("AXFocusedUIElement", element->reference());
}

SimulatedElementRef FakeChatGPTComposer::focusedElement() const { return focused_; }

void FakeChatGPTComposer::paste() {
  bool inTextArea = false;
  // Climbs from the focused element through its parents, so the focus on something inside the text
  // area counts too. A button in the group never meets the text area on the way up.
  for (auto element = focused_; element; element = element->parent())
    if (element == textArea_) {
      inTextArea = true;
      break;
    }
  if (!takesPastes_ || !inTextArea)
    return;
  const auto &items = desktop_.pasteboardItems();
  if (items.empty())
    return;
  // Only the first pasteboard item is searched. Its text is added at the end, without regard to a
  // caret or selection, so pasting "hello" twice gives "hellohello".
  for (const auto &[type, data] : items.front().values)
    if (type == platform::plainTextPasteboardType) {
      setText(text() + std::string(data.view()));
      return;
    }
}

// Reacts to key-down events only, so a stroke's release does not act a second time.
void FakeChatGPTComposer::handleEvent(const platform::InputEvent &event) {
  const auto *key = std::get_if<platform::KeyboardEvent>(&event.body);
  if (!key || !key->keyDown)
    return;
  const bool command = (event.flags & platform::eventFlags::command) != 0;
  Menu *menu = openMenuRecord();
  switch (key->keyCode) {
  case fakeKeyV:
    if (command)
      paste();
    break;
  case fakeKeyReturn:
    if (menu) {
      // Picking replaces sending: the composer's text stays as it is and nothing is added to
      // sent_.
      menu->picked = menu->highlighted;
      if (!menu->options.empty())
        menu->control->title(menu->options[menu->picked]);
      menu->control->attribute("AXExpanded", false);
    } else {
      // The text is read before it is cleared, and an empty composer still records a send.
      sent_.push_back({text(), command});
      setText("");
    }
    break;
  case fakeKeyEscape:
    if (menu)
      menu->control->attribute("AXExpanded", false);
    break;
  case fakeKeyDown:
    // Adding to the highlight instead of subtracting from the size keeps this right for an empty
    // menu, where size minus one would wrap around. The highlight stops at the last entry.
    if (menu && menu->highlighted + 1 < menu->options.size())
      ++menu->highlighted;
    break;
  case fakeKeyUp:
    // Stops at the first entry; the index is unsigned and would wrap below 0.
    if (menu && menu->highlighted > 0)
      --menu->highlighted;
    break;
  default:
    break;
  }
}

} // namespace vesk::clients::chatgpt::testing
