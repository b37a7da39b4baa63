/*
 * Plays a Claude application on the simulated desktop: it writes and installs a bundle, then
 * builds a fresh root and window for each instance. Both ways of starting, by `launch()` or by the
 * desktop opening the installed bundle, end in `launched()`, which also applies the settings made
 * so far. Settings, focus and opened URLs live in one shared state that survives a quit, and
 * element handlers reach it through weak pointers. Whether an instance is running is asked of the
 * desktop each time, and the received keys are filtered from the desktop's own log.
 */
#include "clients/claude/testing/FakeClaudeDesktop.h"

#include <algorithm>
#include <utility>

#include "test_support/PropertyLists.h"

namespace vesk::clients::claude::testing {

using platform::SimulatedElement;
using platform::SimulatedElementRef;
using platform::simulatedElement;

namespace {

constexpr std::uint64_t keyModifierMask = platform::eventFlags::command | platform::eventFlags::control |
                                          platform::eventFlags::alternate | platform::eventFlags::shift;

} // namespace

// What the element handlers reach; they hold it weakly, so that a write
// after the fake has gone changes nothing.
struct FakeClaudeDesktop::State {
  // Every instance launched, ended ones too, for the record of keys.
  std::vector<pid_t> processes;
  // The latest instance launched. It is not cleared when that instance ends, so read it through
  // `processIdentifier()`, which checks with the desktop.
  std::optional<pid_t> running;
  SimulatedElementRef root;
  SimulatedElementRef window;
  SimulatedElementRef focused;
  // This and the settings below outlast an instance and apply to the next one too.
  bool windowFocused = true;
  bool refusesActivation = false;
  std::optional<core::Nanoseconds> activationDelay;
  bool comesForward = true;
  bool ignoresFocusWrites = false;
  std::vector<std::string> openedURLs;
  std::function<void(std::string_view)> urlListener;

  // The old element is cleared before the new one is marked, so focusing the same element twice
  // leaves it focused. `element` must not be null; before the first launch there is no root to
  // update.
  void focus(const SimulatedElementRef &element) {
    if (focused)
      focused->attribute("AXFocused", false);
    focused = element;
    element->attribute("AXFocused", true);
    if (root)
      root->attribute("AXFocusedUIElement", element->reference());
  }
};

FakeClaudeDesktop::FakeClaudeDesktop(platform::SimulatedDesktop &desktop,
                                     const std::filesystem::path &applicationsFolder, FakeClaudeRect window)
    : desktop_(desktop), bundleURL_(applicationsFolder / "Claude.app"), windowFrame_(window),
      state_(std::make_shared<State>()) {
  // The bundle is on disk before the desktop is told of it.
  vesk::testing::writeApplicationBundle(bundleURL_, {{"CFBundleIdentifier", std::string(bundleIdentifier)},
                                                     {"CFBundleName", std::string("Claude")}});
  desktop_.installApplication(bundleURL_,
                              [this](platform::SimulatedApplication &application) { launched(application); });
  desktop_.setURLHandler([state = std::weak_ptr<State>(state_)](std::string_view url) {
    auto owner = state.lock();
    if (!owner || !url.starts_with("claude://"))
      return false;
    owner->openedURLs.emplace_back(url);
    if (owner->urlListener)
      owner->urlListener(url);
    return true;
  });
}

// The install callback holds a bare `this`, so the desktop must let go of it before the fake is
// gone.
FakeClaudeDesktop::~FakeClaudeDesktop() {
  desktop_.uninstall(bundleIdentifier);
  desktop_.setURLHandler({});
}

platform::SimulatedApplication &FakeClaudeDesktop::launch() {
  auto &application =
      desktop_.launch(platform::SimulatedApplicationSpec{std::string(bundleIdentifier), "Claude", 0, bundleURL_});
  launched(application);
  return application;
}

void FakeClaudeDesktop::launched(platform::SimulatedApplication &application) {
  state_->processes.push_back(application.processIdentifier());
  state_->running = application.processIdentifier();
  // The last focus belongs to the previous instance's tree; if kept, the next focus change would
  // write to that old element.
  state_->focused = nullptr;
  state_->root = application.root();
  state_->window = simulatedElement("AXWindow")->title("Claude")->frame(windowFrame_.x, windowFrame_.y,
                                                                         windowFrame_.width, windowFrame_.height);
  // The window is the main one in any case; whether it also counts as focused follows the setting.
  state_->root->child(state_->window)->attribute("AXMainWindow", state_->window->reference());
  if (state_->windowFocused)
    state_->root->attribute("AXFocusedWindow", state_->window->reference());
  // The application moves its focus itself; the written value is never
  // stored as it stands.
  state_->root->ignoreWrites("AXFocusedUIElement")
      ->onWrite("AXFocusedUIElement", [weak = std::weak_ptr<State>(state_)](SimulatedElement &,
                                                                            const platform::AccessibilityValue &value) {
        // The write is refused if the value is no element, or not a simulated one. Elements come
        // out of the value as const, and the cast back is needed because focusing changes their
        // attributes.
        auto state = weak.lock();
        const platform::AccessibilityElement *element = value.element();
        if (!state || !element)
          return false;
        auto target = std::dynamic_pointer_cast<const SimulatedElement>(element->sharedObject());
        if (!target)
          return false;
        // An ignored write still reports success, so the caller can learn of it only by reading
        // the focus back.
        if (!state->ignoresFocusWrites)
          state->focus(std::const_pointer_cast<SimulatedElement>(target));
        return true;
      });
  // Settings made while nothing was running reach the application here.
  configure(application);
}

// Hands over every activation setting at once, so each setter can store its own value and call
// this without regard to the others.
void FakeClaudeDesktop::configure(platform::SimulatedApplication &application) const {
  application.setRefusesActivation(state_->refusesActivation);
  application.setActivationDelay(state_->activationDelay);
  application.setComesForwardOnActivate(state_->comesForward);
}

void FakeClaudeDesktop::quit() {
  if (auto process = processIdentifier())
    desktop_.terminate(*process);
}

void FakeClaudeDesktop::bringToFront() {
  if (auto process = processIdentifier())
    desktop_.bringToFront(*process);
}

// An instance counts as ended as soon as the desktop has no record of it, whoever ended it;
// `quit()` therefore has nothing to reset.
std::optional<pid_t> FakeClaudeDesktop::processIdentifier() const {
  if (!state_->running || !desktop_.runningApplicationRecord(*state_->running))
    return std::nullopt;
  return state_->running;
}

platform::SimulatedApplication *FakeClaudeDesktop::application() const {
  auto process = processIdentifier();
  return process ? desktop_.runningApplicationRecord(*process) : nullptr;
}

// The root of an ended instance stays in the state, but callers get null instead.
SimulatedElementRef FakeClaudeDesktop::applicationElement() const {
  return processIdentifier() ? state_->root : nullptr;
}

SimulatedElementRef FakeClaudeDesktop::window() const { return processIdentifier() ? state_->window : nullptr; }

// The flag is stored before the running check, so that it also governs a later launch. An
// unfocused window is shown by the attribute's absence, not by an empty value.
void FakeClaudeDesktop::setWindowFocused(bool flag) {
  state_->windowFocused = flag;
  if (!processIdentifier())
    return;
  if (flag)
    state_->root->attribute("AXFocusedWindow", state_->window->reference());
  else
    state_->root->removeAttribute("AXFocusedWindow");
}

// Also ends an earlier refusal, and replaces any earlier delay, with none if `delay` is empty.
void FakeClaudeDesktop::acceptActivation(std::optional<core::Nanoseconds> delay) {
  state_->refusesActivation = false;
  state_->activationDelay = delay;
  if (auto *running = application())
    configure(*running);
}

void FakeClaudeDesktop::refuseActivation() {
  state_->refusesActivation = true;
  if (auto *running = application())
    configure(*running);
}

void FakeClaudeDesktop::setComesForward(bool flag) {
  state_->comesForward = flag;
  if (auto *running = application())
    configure(*running);
}

void FakeClaudeDesktop::setLaunchDelay(core::Nanoseconds delay) { desktop_.setOpenDelay(bundleIdentifier, delay); }

void FakeClaudeDesktop::failNextLaunch(std::string description) {
  desktop_.failNextOpen(bundleIdentifier, std::move(description));
}

// Reads the desktop's log, so keys that a chained handler took are included, in the order posted.
// Releases are skipped: Command-V pressed and released gives one entry, key 9 with Command. Events
// posted to no particular process, or to another application, are left out.
std::vector<FakeClaudeKey> FakeClaudeDesktop::receivedKeys() const {
  std::vector<FakeClaudeKey> keys;
  for (const auto &posted : desktop_.postedEvents()) {
    const auto *key = std::get_if<platform::KeyboardEvent>(&posted.event.body);
    if (!key || !key->keyDown || !posted.process)
      continue;
    if (std::find(state_->processes.begin(), state_->processes.end(), *posted.process) == state_->processes.end())
      continue;
    // Masked to the four modifiers, so that other flag bits do not disturb comparisons.
    keys.push_back(FakeClaudeKey{key->keyCode, posted.event.flags & keyModifierMask});
  }
  return keys;
}

const std::vector<std::string> &FakeClaudeDesktop::openedURLs() const { return state_->openedURLs; }

void FakeClaudeDesktop::onOpenURL(std::function<void(std::string_view url)> listener) {
  state_->urlListener = std::move(listener);
}

// The refusal is set on the desktop as a whole, not just for keys meant for Claude.
void FakeClaudeDesktop::refuseKeyPosts(bool flag) {
  if (flag)
    desktop_.failEventCreation(platform::InputEventKind::keyboard);
  else
    desktop_.allowEventCreation();
}

// The newest handler is asked first, and one that returns false passes the event to what was
// installed before it. With the composer in place and the controls chained after it, an event goes
// to the controls, then to the composer. The caller must keep the link: once it is dropped, the
// handler is skipped while the rest of the chain still works. The chain belongs to the running
// instance, so handlers must be chained again after a relaunch.
FakeClaudeEventLink FakeClaudeDesktop::chainEvents(FakeClaudeEventHandler handler) {
  auto link = std::make_shared<FakeClaudeEventHandler>(std::move(handler));
  auto *running = application();
  if (!running)
    return link;
  running->onEvent([weak = std::weak_ptr<FakeClaudeEventHandler>(link), next = running->eventHandler()](
                       platform::SimulatedApplication &target, const platform::InputEvent &event) {
    // Locking keeps the handler alive for the length of the call, even if its owner drops the link
    // meanwhile.
    if (auto taker = weak.lock(); taker && (*taker)(event))
      return;
    if (next)
      next(target, event);
  });
  return link;
}

SimulatedElementRef FakeClaudeDesktop::labelled(std::string role, std::string label, FakeClaudeLabel where,
                                                const std::vector<std::string> &actions) {
  auto element = simulatedElement(std::move(role))->actions(actions);
  setLabel(element, std::move(label), where);
  return element;
}

SimulatedElementRef FakeClaudeDesktop::button(std::string label, FakeClaudeLabel where) {
  return labelled("AXButton", std::move(label), where, {"AXPress"});
}

SimulatedElementRef FakeClaudeDesktop::row(std::string label, FakeClaudeLabel where) {
  return labelled("AXRow", std::move(label), where, {"AXPick"});
}

void FakeClaudeDesktop::setLabel(const SimulatedElementRef &element, std::string label, FakeClaudeLabel where) {
  // All possible places are emptied first, so that moving a label from title to help leaves no old
  // title behind.
  for (const char *name : {"AXTitle", "AXDescription", "AXHelp", "AXValue"})
    element->removeAttribute(name);
  switch (where) {
  case FakeClaudeLabel::title:
    element->title(std::move(label));
    break;
  case FakeClaudeLabel::description:
    element->description(std::move(label));
    break;
  case FakeClaudeLabel::help:
    element->help(std::move(label));
    break;
  case FakeClaudeLabel::value:
    element->value(std::move(label));
    break;
  }
}

// Written values are not stored directly; "AXFocused" changes through the shared focus routine,
// which keeps the previously focused element and the root in step. Writing false is accepted but
// does not take the focus away.
void FakeClaudeDesktop::makeFocusable(const SimulatedElementRef &element) {
  element->focused(false)->ignoreWrites("AXFocused")->onWrite(
      "AXFocused", [weak = std::weak_ptr<State>(state_)](SimulatedElement &target,
                                                         const platform::AccessibilityValue &value) {
        auto state = weak.lock();
        if (!state)
          return false;
        if (value.boolean() == true && !state->ignoresFocusWrites)
          state->focus(target.shared_from_this());
        return true;
      });
}

// Moves the focus even while focus writes are ignored, as that setting concerns writes through
// accessibility alone.
void FakeClaudeDesktop::focus(const SimulatedElementRef &element) { state_->focus(element); }

// Unlike `window()`, this does not check for a running instance: after a quit it keeps its answer
// until the next launch.
SimulatedElementRef FakeClaudeDesktop::focusedElement() const { return state_->focused; }

void FakeClaudeDesktop::setIgnoresFocusWrites(bool flag) { state_->ignoresFocusWrites = flag; }

} // namespace vesk::clients::claude::testing
