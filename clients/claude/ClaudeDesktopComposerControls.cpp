// The bridge's composer controls: the list of controls, opening one with
// its shortcut and reading its menu rows or the effort slider, checking a
// choice, and the controller's navigation through an open control.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "automation/AccessibilityElementOperations.h"
#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"
#include "clients/claude/ClaudeDesktopElementTexts.h"
#include "core/Unicode.h"

namespace vesk::clients {

using platform::AccessibilityElement;
using Failure = ClaudeDesktopControlFailure;
using NavigationResult = ClaudeDesktopResult<domain::AgentComposerNavigationSnapshot>;

namespace {

// Depth and visit budget for the search in readOpenedControl. The visit budget is also passed
// there as the cap on matches, so the cap cannot cut the result short before the budget does.
constexpr std::int64_t controlSearchDepth = 8;
constexpr std::int64_t controlSearchVisits = 128;
// The most steps the slider is moved in each direction while it is stepped
// to a named effort.
constexpr int sliderStepLimit = 32;

std::string roleText(platform::AccessibilityService &accessibility, const AccessibilityElement &element) {
  return automation::accessibilityAttributeValue<std::string>(accessibility, "AXRole", element).value_or("");
}

// Tells headings and toggles in a menu apart from real choices. The comparison is exact, so the
// argument must already have gone through normalizedText, and a longer title that merely contains
// one of these phrases is kept.
bool isExcludedTitle(std::string_view normal) {
  static constexpr std::array<std::string_view, 6> excluded{
      "models", "mode", "more models", "fast mode", "enable fast mode", "disable fast mode"};
  return std::find(excluded.begin(), excluded.end(), normal) != excluded.end();
}

// Maps a control id to its key; all three share Command and Shift. An unknown id gives nullopt,
// which openComposerControl turns into actionFailed instead of posting a stray key.
std::optional<automation::InjectedKeyStroke> controlShortcut(std::string_view targetID) {
  std::uint16_t keyCode = 0;
  if (targetID == "model")
    keyCode = ClaudeDesktopAccessibilityBridge::modelControlKeyCode;
  else if (targetID == "reasoning")
    keyCode = ClaudeDesktopAccessibilityBridge::effortControlKeyCode;
  else if (targetID == "permissions")
    keyCode = ClaudeDesktopAccessibilityBridge::permissionControlKeyCode;
  else
    return std::nullopt;
  automation::InjectedKeyStroke stroke{keyCode};
  stroke.command = true;
  stroke.shift = true;
  return stroke;
}

// Builds the result for a control that is no longer open. The count is fixed at 3, matching the
// three ids that controlShortcut accepts, and does not depend on how many popups are on screen.
domain::AgentComposerNavigationSnapshot closedSnapshot(std::string targetID, std::string title) {
  domain::AgentComposerNavigationSnapshot snapshot;
  snapshot.targetID = std::move(targetID);
  snapshot.title = std::move(title);
  snapshot.isMenuOpen = false;
  snapshot.targetCount = 3;
  return snapshot;
}

} // namespace

// ---- Control menus ----------------------------------------------------------

ClaudeDesktopResult<std::vector<ClaudeComposerNavigationTarget>>
ClaudeDesktopAccessibilityBridge::composerNavigationTargets(const TraceContext &trace) {
  // Checked before anything else so that a missing permission is reported as accessibilityDenied
  // and not mistaken for an absent composer, which is what the later failures report.
  if (!accessibilityTrusted())
    return core::fail(Failure::accessibilityDenied);
  if (!runningApplication())
    return core::fail(Failure::composerUnavailable);
  std::optional<WindowContext> context = windowContext(trace);
  if (!context)
    return core::fail(Failure::composerUnavailable);
  composerTarget(*context);
  std::optional<ClaudeComposerPopups> popups = locateComposerPopups(*context);
  if (!popups)
    return core::fail(Failure::composerUnavailable);
  // The context is moved only after its last use above, and only once the popups were found, so a
  // failed listing leaves the earlier cached context in place.
  cachedWindowContext = std::move(context);

  // The title is trimmed but not normalized, because it is meant to be shown. Code that compares
  // titles normalizes both sides itself.
  auto target = [this](std::string id, const AccessibilityElement &popup) {
    return ClaudeComposerNavigationTarget{std::move(id),
                                          core::unicode::trimmed(combinedAccessibilityText(accessibility_, popup)),
                                          popup};
  };
  std::vector<ClaudeComposerNavigationTarget> targets{target("model", popups->model),
                                                      target("reasoning", popups->effort)};
  // The permission popup is optional while the other two always come with a located set, so
  // callers get two or three targets and must look them up by id, not count on a third entry.
  if (popups->permission)
    targets.push_back(target("permissions", *popups->permission));
  return targets;
}

// Reads the window afresh on each call and compares what the control now shows with the wanted
// title. confirmNavigationOption polls it after a press, so false can simply mean that the window
// has not caught up yet.
bool ClaudeDesktopAccessibilityBridge::isComposerSelectionApplied(std::string_view targetID,
                                                                  std::string_view optionTitle,
                                                                  const TraceContext &trace) {
  std::optional<WindowContext> context = windowContext(trace);
  if (!context)
    return false;
  std::optional<ClaudeComposerPopups> popups = locateComposerPopups(*context);
  cachedWindowContext = std::move(context);
  if (!popups)
    return false;
  // Permissions are compared as modes, not as text, so two different wordings count as equal when
  // normalizedPermissionMode maps them to the same mode.
  if (targetID == "permissions") {
    const std::string shown =
        popups->permission ? combinedAccessibilityText(accessibility_, *popups->permission) : std::string();
    return normalizedPermissionMode(shown) == normalizedPermissionMode(optionTitle);
  }
  if (targetID == "model")
    return normalizedText(combinedAccessibilityText(accessibility_, popups->model)) == normalizedText(optionTitle);
  // The effort popup's text can carry a prefix that the menu row lacks. It is stripped before
  // comparing, as the two would otherwise differ even after the right row was chosen.
  if (targetID == "reasoning")
    return normalizedText(withoutEffortPrefix(combinedAccessibilityText(accessibility_, popups->effort))) ==
           normalizedText(optionTitle);
  return false;
}

core::Task<ClaudeDesktopResult<ClaudeOpenNavigationSession>>
ClaudeDesktopAccessibilityBridge::openComposerControl(std::string targetID, ClaudeComposerTarget target,
                                                      TraceContext trace) {
  // A local copy of the shared flag outlives the bridge. After each suspension it must be checked
  // before any member is touched, because the bridge may have been destroyed while this coroutine
  // was waiting.
  std::shared_ptr<bool> alive = alive_;
  const std::optional<pid_t> process = runningApplication();
  if (!process)
    co_return core::fail(Failure::composerNavigationUnavailable);
  // Escape dismisses a menu that may still be open, and the delay lets it go before the shortcut
  // arrives. The result is not checked, since there may be nothing to close.
  postKey(automation::InjectedKeyStroke{escapeKeyCode}, *process);
  co_await core::delay(controlDismissSettle);
  if (!*alive)
    co_return core::fail(Failure::actionFailed);

  // The popup is looked up before the shortcut is sent and kept as a fallback for
  // readOpenedControl, both as a place to look for rows and as the menu's anchor. A failed listing
  // is not fatal; the fallback then stays empty.
  std::optional<AccessibilityElement> listedPopup;
  if (auto targets = composerNavigationTargets(trace))
    for (const auto &listed : *targets)
      if (listed.id == targetID) {
        listedPopup = listed.element;
        break;
      }
  const std::optional<automation::InjectedKeyStroke> shortcut = controlShortcut(targetID);
  if (!shortcut || !postKey(*shortcut, *process))
    co_return core::fail(Failure::actionFailed);

  // The menu appears some time after the keystroke, so it is polled. An attempt that finds nothing
  // is followed by a wait, the last one included, so a complete failure takes controlOpenAttempts
  // intervals.
  for (int attempt = 1; attempt <= controlOpenAttempts; ++attempt) {
    if (auto session = readOpenedControl(targetID, target, listedPopup, trace))
      co_return std::move(*session);
    co_await core::delay(controlOpenAttemptInterval);
    if (!*alive)
      co_return core::fail(Failure::actionFailed);
  }
  co_return core::fail(Failure::composerNavigationUnavailable);
}

std::optional<ClaudeOpenNavigationSession>
ClaudeDesktopAccessibilityBridge::readOpenedControl(const std::string &targetID, const ClaudeComposerTarget &target,
                                                    const std::optional<AccessibilityElement> &listedPopup,
                                                    const TraceContext &trace) {
  // Here nullopt means "nothing readable yet", and openComposerControl tries again. The function
  // does not suspend, so its caller needs no alive check between calling it and using the session.
  std::optional<WindowContext> context = windowContext(trace);
  if (!context)
    return std::nullopt;
  // A focused menu narrows the search to the opened control. Without one, the whole main pane is
  // searched within the same limits.
  const AccessibilityElement root = focusedMenu().value_or(context->mainPane);
  automation::AccessibilitySemanticFinder finder(accessibility_);
  const auto search = finder.search(root, automation::AccessibilitySemanticSelector::any(),
                                    {controlSearchDepth, controlSearchVisits},
                                    automation::AccessibilitySearchCardinality::upTo(controlSearchVisits),
                                    automation::AccessibilityChildrenPolicy::visiblePreferred);
  // Holds the role of each match at the same index. Both loops below rely on that pairing, and
  // reading the roles once spares a second round of accessibility calls.
  std::vector<std::string> roles;
  roles.reserve(search.matches.size());
  for (const auto &match : search.matches)
    roles.push_back(roleText(accessibility_, match));

  // The slider is looked for before any menu rows and ends the read when found. Its text must
  // mention effort, so an unrelated slider in the pane is not picked up. Without such a slider,
  // the effort control is read as a menu like the others.
  if (targetID == "reasoning")
    for (std::size_t index = 0; index < search.matches.size(); ++index)
      if (roles[index] == "AXSlider" &&
          normalizedText(combinedAccessibilityText(accessibility_, search.matches[index])).find("effort") !=
              std::string::npos)
        return ClaudeOpenNavigationSession::effortSlider(targetID, target, "Effort", std::nullopt,
                                                         search.matches[index]);

  std::vector<AccessibilityElement> popupMatches;
  std::vector<AccessibilityElement> visibleMenus;
  // Sorts the matches into popups and open menus. A menu without an AXHidden attribute counts as
  // visible; only an explicit true excludes it.
  for (std::size_t index = 0; index < search.matches.size(); ++index) {
    if (roles[index] == "AXPopUpButton")
      popupMatches.push_back(search.matches[index]);
    else if (roles[index] == "AXMenu" && boolAttribute(accessibility_, search.matches[index], "AXHidden") != true)
      visibleMenus.push_back(search.matches[index]);
  }
  // The effort control's candidate is the effort popup, not the model one.
  std::optional<AccessibilityElement> candidate;
  // The last branch takes any id other than the two named ones as the model control. That holds
  // because openComposerControl has already rejected ids that controlShortcut does not know.
  if (auto popups = identifyComposerPopups(popupMatches)) {
    if (targetID == "permissions")
      candidate = popups->permission;
    else if (targetID == "reasoning")
      candidate = popups->effort;
    else
      candidate = popups->model;
  }

  // The order matters: menuOptions keeps the first of several rows with equal titles, so rows
  // under the identified popup win over those under the listed popup, and these over rows in
  // visible menus.
  std::vector<AccessibilityElement> containers;
  if (candidate)
    containers.push_back(*candidate);
  if (listedPopup)
    containers.push_back(*listedPopup);
  containers.insert(containers.end(), visibleMenus.begin(), visibleMenus.end());
  std::vector<ClaudeMenuOption> options = menuOptions(containers);
  // The whole root is scanned only when the containers gave nothing. Such a scan can pick up
  // unrelated elements, so rows that do not name a known permission mode are dropped; this filter
  // also applies to rows from the containers.
  if (targetID == "permissions") {
    if (options.empty())
      options = menuOptionsUnder(root);
    std::erase_if(options,
                  [](const ClaudeMenuOption &option) { return !normalizedPermissionMode(option.title).has_value(); });
  }
  // An empty list counts as not opened yet, so a session returned from here as a menu has at least
  // one option.
  if (options.empty())
    return std::nullopt;

  // Marks the row that matches the text on the control, adding to what the row itself reported and
  // never clearing it. The separator guards against shared beginnings: "alpha · high" selects the
  // row "alpha", while "alpha 2 · high" does not, because "alpha" is followed there by " 2" and
  // not by " ·".
  if (candidate) {
    const std::string current = normalizedText(combinedAccessibilityText(accessibility_, *candidate));
    const std::optional<std::string> currentMode = normalizedPermissionMode(current);
    for (auto &option : options) {
      const std::string title = normalizedText(option.title);
      if (targetID == "permissions")
        option.isSelected = option.isSelected || (currentMode && normalizedPermissionMode(title) == currentMode);
      else
        option.isSelected = option.isSelected || current == title || current.starts_with(title + " \u00B7");
    }
  }
  const std::string controlTitle =
      targetID == "permissions" ? std::string("Permissions") : core::unicode::capitalizedWords(targetID);
  return ClaudeOpenNavigationSession::menu(targetID, target, controlTitle, candidate ? candidate : listedPopup,
                                           std::move(options));
}

// Turns one element into a menu row, or nullopt if it is not a usable choice. Accepted titles are
// added to seen, which the caller shares across a single scan so that nested elements with the
// same title yield one row.
std::optional<ClaudeMenuOption> ClaudeDesktopAccessibilityBridge::menuOption(const AccessibilityElement &element,
                                                                             std::vector<std::string> &seen) {
  const std::string role = roleText(accessibility_, element);
  if (role == "AXStaticText" || role == "AXPopUpButton" || role == "AXMenu")
    return std::nullopt;
  // Both attributes may be absent, and an absent one does not exclude the element: only an
  // explicit hidden or disabled state does.
  if (boolAttribute(accessibility_, element, "AXHidden") == true ||
      boolAttribute(accessibility_, element, "AXEnabled") == false)
    return std::nullopt;
  const bool selected = boolAttribute(accessibility_, element, "AXValue") == true;

  // The descendants' texts are joined in because a notice that the option is unavailable may sit
  // in a nested label and not on the row. This text serves only for that test; the title is read
  // separately below.
  std::string texts = combinedAccessibilityText(accessibility_, element);
  for (const auto &descendant : accessibilityDescendants(accessibility_, element))
    texts += ' ' + combinedAccessibilityText(accessibility_, descendant);
  const std::string allTexts = normalizedText(texts);
  if (allTexts.find("requires usage credits") != std::string::npos ||
      allTexts.find("enable in claude code settings") != std::string::npos)
    return std::nullopt;

  std::string title = menuOptionTitle(accessibility_, element);
  std::string normal = normalizedText(title);
  if (isExcludedTitle(normal) || title.empty())
    return std::nullopt;
  if (std::find(seen.begin(), seen.end(), normal) != seen.end())
    return std::nullopt;
  // Recorded only after every test has passed, so a disabled or hidden element does not block a
  // later usable one with the same title.
  seen.push_back(std::move(normal));
  return ClaudeMenuOption{std::move(title), element, selected};
}

std::vector<ClaudeMenuOption>
ClaudeDesktopAccessibilityBridge::menuOptions(const std::vector<AccessibilityElement> &containers) {
  std::vector<ClaudeMenuOption> options;
  for (const auto &container : containers) {
    std::vector<ClaudeMenuOption> read = menuOptionsUnder(container);
    std::move(read.begin(), read.end(), std::back_inserter(options));
  }
  // A second pass over the titles is needed because each menuOptionsUnder call starts with its own
  // empty seen list, and the same row can be reached through both a popup and a menu. The first
  // occurrence stays, so container order is kept.
  std::vector<std::string> kept;
  std::vector<ClaudeMenuOption> unique;
  for (auto &option : options) {
    std::string normal = normalizedText(option.title);
    if (std::find(kept.begin(), kept.end(), normal) != kept.end())
      continue;
    kept.push_back(std::move(normal));
    unique.push_back(std::move(option));
  }
  return unique;
}

// Offers the root itself as a row before its descendants, sharing one seen list, so a title that
// appears on both is taken from the root.
std::vector<ClaudeMenuOption> ClaudeDesktopAccessibilityBridge::menuOptionsUnder(const AccessibilityElement &root) {
  std::vector<std::string> seen;
  std::vector<ClaudeMenuOption> options;
  if (auto option = menuOption(root, seen))
    options.push_back(std::move(*option));
  for (const auto &descendant : accessibilityDescendants(accessibility_, root))
    if (auto option = menuOption(descendant, seen))
      options.push_back(std::move(*option));
  return options;
}

// ---- Navigation ---------------------------------------------------------------

std::optional<ClaudeDesktopBridgeError>
ClaudeDesktopAccessibilityBridge::activationFailure(core::TaskResult<ClaudeDesktopResult<void>> &activated,
                                                    bool bridgeAlive) {
  // Two layers can fail: the task may end without a result, or it may deliver a bridge error. The
  // first check must come first, since the inner result can be read only if the outer one exists.
  if (!bridgeAlive || !activated)
    return ClaudeDesktopBridgeError(Failure::actionFailed);
  // The error is moved out, so the caller must not read it from activated afterwards. A nullopt
  // return means that activation succeeded and the bridge is still there.
  if (!*activated)
    return std::move(*activated).error();
  return std::nullopt;
}

// Both are cleared together because the index is meaningful only for that session's options.
// selectedNavigationTargetID is kept on purpose of use: cancelComposerControl still reads it after
// the session is gone.
void ClaudeDesktopAccessibilityBridge::closeNavigationSession() {
  openNavigationSession.reset();
  selectedNavigationOptionIndex.reset();
}

core::Task<NavigationResult> ClaudeDesktopAccessibilityBridge::navigateComposer(std::int64_t delta) {
  std::shared_ptr<bool> alive = alive_;
  auto activating = activateClaude();
  auto activated = co_await std::move(activating);
  if (auto failure = activationFailure(activated, *alive))
    co_return core::Unexpected<ClaudeDesktopBridgeError>(std::move(*failure));
  if (delta == 0 || !openNavigationSession || !isClaudeFrontmost())
    co_return core::fail(Failure::composerNavigationUnavailable);
  // Clamping comes before the slider loop negates delta, which would overflow for the smallest
  // 64-bit value. It also bounds the number of slider steps one call can make.
  delta = std::clamp(delta, -maximumNavigationDelta, maximumNavigationDelta);
  const ClaudeOpenNavigationSession session = *openNavigationSession;

  if (const auto &slider = session.slider()) {
    const std::string_view action = delta > 0 ? "AXIncrement" : "AXDecrement";
    for (std::int64_t step = 0; step < (delta > 0 ? delta : -delta); ++step) {
      // The available actions are read again before each step, as they can change while the slider
      // moves. If a step fails, the call fails, but the steps already made stay in effect.
      const std::vector<std::string> names = automation::accessibilityActionNames(accessibility_, *slider);
      if (std::find(names.begin(), names.end(), action) == names.end() ||
          !automation::performAccessibilityAction(accessibility_, action, *slider))
        co_return core::fail(Failure::actionFailed);
    }
    co_return navigationSnapshot(session, std::nullopt);
  }

  const std::int64_t count = static_cast<std::int64_t>(session.options().size());
  if (count == 0)
    co_return core::fail(Failure::composerNavigationUnavailable);
  // The starting row is the one last navigated to, otherwise the one marked as selected, otherwise
  // the first.
  std::int64_t current = 0;
  if (selectedNavigationOptionIndex) {
    current = *selectedNavigationOptionIndex;
  } else {
    const auto &options = session.options();
    auto selected = std::find_if(options.begin(), options.end(),
                                 [](const ClaudeMenuOption &option) { return option.isSelected; });
    if (selected != options.end())
      current = selected - options.begin();
  }
  // Both terms lie within ±count and ±32 once the index is reduced, so the
  // sum cannot overflow.
  const std::int64_t moved = ((current % count + delta) % count + count) % count;
  // The index wraps at both ends: with 3 rows, row 0 and delta -1, the remainder is -1, adding 3
  // gives 2, the last row. Only the highlight moves here; nothing is pressed until
  // activateComposerControl confirms it.
  selectedNavigationOptionIndex = moved;
  co_return navigationSnapshot(session, moved);
}

core::Task<NavigationResult>
ClaudeDesktopAccessibilityBridge::activateComposerControl(std::string targetID, std::optional<std::string> optionTitle,
                                                          TraceContext trace) {
  std::shared_ptr<bool> alive = alive_;
  auto activating = activateClaude();
  auto activated = co_await std::move(activating);
  if (auto failure = activationFailure(activated, *alive))
    co_return core::Unexpected<ClaudeDesktopBridgeError>(std::move(*failure));

  // A second call for the control that is already open confirms the choice; a call for any other
  // control falls through and opens that one.
  if (openNavigationSession && openNavigationSession->targetID() == targetID) {
    // The composer is inspected again because the user may have switched to another one since the
    // control was opened. A choice must not land there, so a different target drops the session.
    const std::optional<ClaudeVisibleComposerInspection> inspection = inspectVisibleComposer(trace);
    if (!inspection || inspection->target != openNavigationSession->composerTarget()) {
      closeNavigationSession();
      co_return core::fail(Failure::sessionUnavailable);
    }
    // Slider steps take effect as they are made, so confirming only has to close the control.
    if (openNavigationSession->slider())
      co_return closeNavigationSlider();
    const std::vector<ClaudeMenuOption> &options = openNavigationSession->options();
    // Held as a copy, since confirmNavigationOption resets the session that owns the options once
    // the choice is confirmed.
    std::optional<ClaudeMenuOption> chosen;
    if (optionTitle && !options.empty()) {
      const std::string wanted = normalizedText(*optionTitle);
      for (const auto &option : options)
        if (normalizedText(option.title) == wanted) {
          chosen = option;
          break;
        }
    }
    if (!chosen && selectedNavigationOptionIndex && *selectedNavigationOptionIndex >= 0 &&
        static_cast<std::uint64_t>(*selectedNavigationOptionIndex) < options.size())
      chosen = options[static_cast<std::size_t>(*selectedNavigationOptionIndex)];
    if (!chosen)
      co_return core::fail(Failure::actionFailed);
    auto confirming = confirmNavigationOption(std::move(*chosen), trace);
    auto confirmed = co_await std::move(confirming);
    if (!confirmed)
      co_return core::fail(Failure::actionFailed);
    co_return std::move(*confirmed);
  }

  const std::optional<ClaudeVisibleComposerInspection> inspection = inspectVisibleComposer(trace);
  if (!inspection)
    co_return core::fail(Failure::composerNavigationUnavailable);
  auto opening = openComposerControl(targetID, inspection->target, trace);
  auto opened = co_await std::move(opening);
  if (!*alive)
    co_return core::fail(Failure::actionFailed);
  if (!opened)
    co_return core::fail(Failure::actionFailed);
  if (!*opened)
    co_return core::Unexpected<ClaudeDesktopBridgeError>(std::move(*opened).error());
  ClaudeOpenNavigationSession session = std::move(**opened);
  // Stored apart from the session, so that the control can still be named after the session has
  // been closed.
  selectedNavigationTargetID = targetID;
  selectedNavigationOptionIndex.reset();
  const auto &options = session.options();
  // The selected row is turned into an index before the session is moved below. An index stays
  // valid across that move, whereas the options reference must not be used after it. With a slider
  // or no marked row, the index stays empty.
  auto selected =
      std::find_if(options.begin(), options.end(), [](const ClaudeMenuOption &option) { return option.isSelected; });
  if (selected != options.end())
    selectedNavigationOptionIndex = selected - options.begin();
  openNavigationSession = std::move(session);

  if (!optionTitle)
    co_return navigationSnapshot(*openNavigationSession, selectedNavigationOptionIndex);
  // A named option is chosen at once: pressed and confirmed, or the slider
  // stepped to it. Never a success for an option that was not chosen.
  if (openNavigationSession->slider())
    co_return stepNavigationSlider(*optionTitle);
  // Titles are compared in normalized form. The first match is confirmed and the loop never
  // resumes, which matters because confirming can destroy the list being walked.
  const std::string wanted = normalizedText(*optionTitle);
  for (const auto &option : openNavigationSession->options())
    if (normalizedText(option.title) == wanted) {
      auto confirming = confirmNavigationOption(option, trace);
      auto confirmed = co_await std::move(confirming);
      if (!confirmed)
        co_return core::fail(Failure::actionFailed);
      co_return std::move(*confirmed);
    }
  // No row had the wanted title, so the menu just opened is dismissed and the session dropped,
  // leaving no half-open control behind the failure.
  if (const std::optional<pid_t> process = runningApplication())
    postKey(automation::InjectedKeyStroke{escapeKeyCode}, *process);
  closeNavigationSession();
  co_return core::fail(Failure::actionFailed);
}

core::Task<NavigationResult> ClaudeDesktopAccessibilityBridge::confirmNavigationOption(ClaudeMenuOption option,
                                                                                      TraceContext trace) {
  std::shared_ptr<bool> alive = alive_;
  // Copied up front, because the id is still needed for the checks and the closed snapshot after
  // the session has been reset.
  const std::string targetID = openNavigationSession ? openNavigationSession->targetID() : std::string();
  const std::optional<pid_t> process = runningApplication();
  if (!process)
    co_return core::fail(Failure::actionFailed);
  const AccessibilityElement application = automation::accessibilityApplicationElement(accessibility_, *process);
  if (!activateElement(option.element, application, *process))
    co_return core::fail(Failure::actionFailed);
  // The first check runs at once and only later ones wait, so a choice that shows immediately
  // costs no delay. The session is closed only after the window shows the choice; on failure it
  // stays open and can be tried again.
  for (int check = 1; check <= selectionChecks; ++check) {
    if (check > 1) {
      co_await core::delay(selectionCheckInterval);
      if (!*alive)
        co_return core::fail(Failure::actionFailed);
    }
    if (isComposerSelectionApplied(targetID, option.title, trace)) {
      closeNavigationSession();
      co_return closedSnapshot(targetID, std::move(option.title));
    }
  }
  co_return core::fail(Failure::actionFailed);
}

// Requires an open session, which both callers have checked. If Escape cannot be posted, the
// session is kept, so the state still matches the open control.
NavigationResult ClaudeDesktopAccessibilityBridge::closeNavigationSlider() {
  const std::optional<pid_t> process = runningApplication();
  if (!process || !postKey(automation::InjectedKeyStroke{escapeKeyCode}, *process))
    return core::fail(Failure::actionFailed);
  // A copy is needed because the id is read from it after closeNavigationSession has reset the
  // original.
  const ClaudeOpenNavigationSession session = *openNavigationSession;
  std::string title = navigationSnapshot(session, std::nullopt).title;
  closeNavigationSession();
  return closedSnapshot(session.targetID(), std::move(title));
}

// Looks for the wanted effort by stepping up to the end, then down. With positions 0 to 4, the
// slider at 2 and the wanted effort at 1, it goes to 3 and 4, sees no further change, and then
// steps down through 3 and 2 to 1.
NavigationResult ClaudeDesktopAccessibilityBridge::stepNavigationSlider(std::string_view title) {
  const AccessibilityElement slider = *openNavigationSession->slider();
  const std::string wanted = normalizedText(title);
  // The readable value comes from AXValueDescription, with AXHelp used when that is absent. If
  // both are missing the text is empty, and the slider looks as if it does not move.
  auto valueText = [this, &slider] {
    auto text = automation::accessibilityAttributeValue<std::string>(accessibility_, "AXValueDescription", slider);
    if (!text)
      text = automation::accessibilityAttributeValue<std::string>(accessibility_, "AXHelp", slider);
    return text.value_or("");
  };
  bool reached = normalizedText(valueText()) == wanted;
  for (std::string_view action : {"AXIncrement", "AXDecrement"}) {
    for (int step = 0; !reached && step < sliderStepLimit; ++step) {
      const std::string before = valueText();
      const std::vector<std::string> names = automation::accessibilityActionNames(accessibility_, slider);
      if (std::find(names.begin(), names.end(), action) == names.end() ||
          !automation::performAccessibilityAction(accessibility_, action, slider))
        break;
      // An unchanged text means the end of the range. The break leaves only the inner loop, so the
      // other direction is still tried; reached is set first, so a match is not lost.
      const std::string after = valueText();
      reached = normalizedText(after) == wanted;
      if (after == before)
        break;
    }
  }
  if (reached)
    return closeNavigationSlider();
  // The wanted effort was not found. The control is closed and a failure returned, but the slider
  // is not moved back to where it started.
  if (const std::optional<pid_t> process = runningApplication())
    postKey(automation::InjectedKeyStroke{escapeKeyCode}, *process);
  closeNavigationSession();
  return core::fail(Failure::actionFailed);
}

core::Task<NavigationResult> ClaudeDesktopAccessibilityBridge::cancelComposerControl() {
  std::shared_ptr<bool> alive = alive_;
  auto activating = activateClaude();
  auto activated = co_await std::move(activating);
  if (auto failure = activationFailure(activated, *alive))
    co_return core::Unexpected<ClaudeDesktopBridgeError>(std::move(*failure));
  std::string title;
  // Escape is posted only when a control is recorded as open. If posting fails, the session is
  // kept so that cancelling can be repeated; without a session the call still succeeds, with a
  // title made from the last opened id.
  if (openNavigationSession) {
    const std::optional<pid_t> process = runningApplication();
    if (!process || !postKey(automation::InjectedKeyStroke{escapeKeyCode}, *process))
      co_return core::fail(Failure::actionFailed);
    title = openNavigationSession->controlTitle();
  } else {
    title = core::unicode::capitalizedWords(selectedNavigationTargetID);
  }
  closeNavigationSession();
  co_return closedSnapshot(selectedNavigationTargetID, std::move(title));
}

} // namespace vesk::clients
