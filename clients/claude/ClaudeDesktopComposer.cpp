// The bridge's window context, composer finder, composer popups, composer
// state and paste.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "automation/AccessibilityAutomation.h"
#include "automation/AccessibilityEditableText.h"
#include "automation/AccessibilityElementOperations.h"
#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"
#include "clients/claude/ClaudeDesktopElementTexts.h"
#include "core/URLReader.h"
#include "core/Unicode.h"

namespace vesk::clients {

using platform::AccessibilityElement;
using platform::AccessibilityRect;
using Failure = ClaudeDesktopControlFailure;

namespace {

std::optional<AccessibilityElement> elementAttribute(platform::AccessibilityService &accessibility,
                                                     std::string_view name, const AccessibilityElement &element) {
  return automation::accessibilityAttributeValue<AccessibilityElement>(accessibility, name, element);
}

// Callers compare the optional with a literal. An unreadable role equals no literal, so such an
// element is treated as having some other role.
std::optional<std::string> roleOf(platform::AccessibilityService &accessibility, const AccessibilityElement &element) {
  return automation::accessibilityAttributeValue<std::string>(accessibility, "AXRole", element);
}

// The ancestor of the composer right below the window, or the last element
// the walk reached.
AccessibilityElement mainPaneOf(platform::AccessibilityService &accessibility, const AccessibilityElement &composer,
                                const AccessibilityElement &window) {
  // For window > pane > group > composer this returns the pane. A composer directly under the
  // window is returned itself, and the step limit ends the walk in a very deep tree.
  AccessibilityElement current = composer;
  for (int step = 0; step < ClaudeDesktopAccessibilityBridge::mainPaneWalkLimit; ++step) {
    auto parent = automation::accessibilityParent(accessibility, current);
    if (!parent || *parent == window)
      break;
    current = std::move(*parent);
  }
  return current;
}

// ClaudePasteError can hold a bridge error or a dictation failure; this wraps the first kind so
// that the early exits stay short.
ClaudePasteResult pasteFailure(Failure failure) {
  return core::Unexpected<ClaudePasteError>(ClaudeDesktopBridgeError(failure));
}

} // namespace

// ---- Window context -------------------------------------------------------

std::optional<WindowContext> ClaudeDesktopAccessibilityBridge::windowContext(const TraceContext &trace) {
  // Returns a usable context but does not store a newly built one. `inspectVisibleComposer` stores
  // it after filling in more fields, so other callers get a context that lasts for that call.
  const std::optional<pid_t> process = runningApplication();
  if (!process) {
    cachedWindowContext.reset();
    return std::nullopt;
  }
  // Comes before the first read of the application's elements, and is repeated for each call
  // because the process may have changed.
  automation::AccessibilityAutomation::enableManualAccessibility(accessibility_, *process);
  const AccessibilityElement application = automation::accessibilityApplicationElement(accessibility_, *process);
  // The focused window is preferred; the main window serves when no window has the focus.
  std::optional<AccessibilityElement> window = elementAttribute(accessibility_, "AXFocusedWindow", application);
  if (!window)
    window = elementAttribute(accessibility_, "AXMainWindow", application);
  if (!window) {
    cachedWindowContext.reset();
    return std::nullopt;
  }

  // Reuse needs the same process, the same window and a composer that is still editable text. If
  // only the composer is gone, the context is rebuilt and the sidebar cache stays; another window
  // or process makes the sidebar rows meaningless, so they go too.
  if (cachedWindowContext) {
    const bool sameWindow =
        cachedWindowContext->processIdentifier == *process && cachedWindowContext->window == *window;
    if (sameWindow && automation::isEditableTextElement(accessibility_, cachedWindowContext->composer))
      return cachedWindowContext;
    if (!sameWindow)
      resetSidebarCache();
  }
  // Dropped before the search, so a failed search cannot leave the old composer behind for the
  // next call.
  cachedWindowContext.reset();

  // Asks for the focused field first, which avoids walking the window's tree when the user is
  // already typing there.
  std::optional<AccessibilityElement> composer = automation::focusedEditableText(accessibility_, application);
  if (!composer) {
    // The composer sits in the window's lower half; subtrees wholly above
    // it are not entered.
    std::optional<AccessibilityRect> region;
    if (auto frame = automation::accessibilityFrame(accessibility_, *window))
      region = automation::lowerHalf(*frame);
    automation::AccessibilitySemanticSelector selector;
    selector.roles = {"AXTextArea", "AXTextField"};
    auto descend = automation::descendMeetingRegion(region);
    automation::AccessibilityAccept accept = automation::acceptsWritableText;
    automation::AccessibilitySemanticFinder finder(accessibility_);
    // Two matches are enough to know that the choice is ambiguous, so the search need not collect
    // more.
    const auto search =
        finder.search(*window, selector, {32, 512}, automation::AccessibilitySearchCardinality::upTo(2),
                      automation::AccessibilityChildrenPolicy::all, {"AXPosition", "AXSize"}, 1, descend, {}, accept);
    // A focused match wins. The comparison with true matters: an unreadable AXFocused gives no
    // value and must not count as focus.
    for (const auto &match : search.matches)
      if (boolAttribute(accessibility_, match, "AXFocused") == true) {
        composer = match;
        break;
      }
    // Without a focused match, a single hit is taken. With two unfocused fields there is no
    // composer, since a guess could read or verify text in the wrong field.
    if (!composer && search.matches.size() == 1)
      composer = search.matches.front();
    // Reported before the early return, so that failed searches are logged too.
    reportSearch(ClaudeDesktopSearchReport{"composer", composer.has_value(), search.outcome, search.metrics}, trace);
    if (!composer)
      return std::nullopt;
  }

  return WindowContext(*process, application, *window, *composer, mainPaneOf(accessibility_, *composer, *window),
                       urlCarrier(accessibility_, *composer, *window));
}

std::optional<ClaudeVisibleComposerInspection>
ClaudeDesktopAccessibilityBridge::inspectVisibleComposer(const TraceContext &trace) {
  // The hook replaces the whole inspection, including the frontmost and permission checks, and its
  // answer comes without a composer state.
  if (visibleComposerTargetProvider) {
    std::optional<ClaudeComposerTarget> target = visibleComposerTargetProvider();
    if (!target)
      return std::nullopt;
    return ClaudeVisibleComposerInspection{std::move(*target), std::nullopt};
  }
  if (!isClaudeFrontmost() || !accessibilityTrusted())
    return std::nullopt;
  std::optional<WindowContext> context = windowContext(trace);
  if (!context)
    return std::nullopt;
  // Both calls take the context by reference and fill it in: the first may add the URL carrier,
  // the second the popups and their titles.
  ClaudeComposerTarget target = composerTarget(*context);
  std::optional<ClaudeDesktopComposerState> state = composerState(*context);
  // Stored last, so that the cache holds what those two calls found and the next inspection can
  // reuse it. A missing state still leaves a valid target and context.
  cachedWindowContext = std::move(context);
  return ClaudeVisibleComposerInspection{std::move(target), std::move(state)};
}

// The carrier element is kept once found, but its URL is read again at each call, because the same
// window can move to another session. No carrier, no URL or no session in it means a new task.
ClaudeComposerTarget ClaudeDesktopAccessibilityBridge::composerTarget(WindowContext &context) {
  if (!context.urlCarrier)
    context.urlCarrier = urlCarrier(accessibility_, context.composer, context.window);
  if (context.urlCarrier)
    if (auto url = elementURL(accessibility_, "AXURL", *context.urlCarrier))
      if (auto sessionID = sessionIDFromURL(*url))
        return ClaudeComposerTarget::session(std::move(*sessionID));
  return ClaudeComposerTarget::newTask();
}

// The component after the first "epitaxy" is the ID: host claude.ai with path /epitaxy/abc gives
// "abc". A path that ends at "epitaxy", lacks it, or belongs to another host gives nothing.
std::optional<std::string> ClaudeDesktopAccessibilityBridge::sessionIDFromURL(std::string_view url) {
  std::optional<core::ReadURL> read = core::readURL(url);
  if (!read || read->host != "claude.ai")
    return std::nullopt;
  const auto &components = read->pathComponents;
  for (std::size_t index = 0; index < components.size(); ++index)
    if (components[index] == "epitaxy")
      return index + 1 < components.size() ? std::optional<std::string>(components[index + 1]) : std::nullopt;
  return std::nullopt;
}

// ---- Paste ----------------------------------------------------------------

core::Task<ClaudePasteResult> ClaudeDesktopAccessibilityBridge::pasteText(std::string text, bool activate) {
  // The bridge may go while this waits; `alive` says so, and the paste
  // sequence outlives it.
  std::shared_ptr<bool> alive = alive_;
  // Bound before the first wait, so that later steps reach the sequence without going through a
  // bridge that may be gone.
  automation::PasteSequence &pastes = pastes_;
  auto waitForTurn = pastes.turn();
  // Pastes take turns, so two calls cannot interleave their use of the pasteboard. After this
  // wait, and after the one for activation, `alive` is read before any member is touched.
  auto turn = co_await std::move(waitForTurn);
  if (!turn || !*alive)
    co_return pasteFailure(Failure::actionFailed);

  // Inside the turn: a paste before this one may have changed what is in
  // front, and only now is the pasteboard the user's own.
  if (activate) {
    auto activating = activateClaude();
    auto activated = co_await std::move(activating);
    if (!*alive)
      co_return pasteFailure(Failure::actionFailed);
    // Two levels of failure: here the task itself did not finish, for example because it was
    // cancelled. Below, it finished with a bridge error, which is passed on unchanged.
    if (!activated)
      co_return pasteFailure(Failure::actionFailed);
    if (!*activated)
      co_return core::Unexpected<ClaudePasteError>(std::move(*activated).error());
  } else if (!isClaudeFrontmost()) {
    // Without permission to activate, Claude must already be in front, or the text could land in
    // another application.
    co_return pasteFailure(Failure::composerUnavailable);
  }
  const std::optional<pid_t> process = runningApplication();
  if (!process)
    co_return pasteFailure(Failure::desktopMissing);
  if (!accessibilityTrusted())
    co_return pasteFailure(Failure::accessibilityDenied);
  // The trimmed text is what gets pasted, looked for and returned: "  hi \n" becomes "hi". Text of
  // nothing but white space fails here, before the pasteboard is touched.
  std::string trimmed = core::unicode::trimmed(text);
  if (trimmed.empty())
    co_return core::Unexpected<ClaudePasteError>(domain::DictationActionFailure::noPendingTranscript);

  // Read back from the composer of the window context, after the settle
  // and before the user's contents go back.
  automation::PasteCheck readBack = [this, alive, trimmed] { return readBackPaste(alive, trimmed); };
  // The turn moves into the paste. `trimmed` is passed without a move because the result still
  // needs it afterwards.
  auto pasting = pastes.paste(std::move(*turn), trimmed, *process, std::move(readBack));
  auto pasted = co_await std::move(pasting);
  if (!pasted || pasted->outcome != automation::PasteOutcome::pasted)
    co_return pasteFailure(Failure::actionFailed);
  // Success means that the paste was carried out. Whether the text was seen in the composer
  // travels separately in `verified`, so an unverified paste is not an error.
  co_return dictation::ClaudeTranscriptPreparation{std::move(trimmed), pasted->verified};
}

// Takes its arguments by value because it outlives the call that started it; `alive` must be
// checked before `windowContext`, which uses the bridge.
core::Task<bool> ClaudeDesktopAccessibilityBridge::readBackPaste(std::shared_ptr<bool> alive, std::string text) {
  if (!*alive)
    co_return false;
  std::optional<WindowContext> context = windowContext();
  if (!context)
    co_return false;
  // One composer is polled throughout, even if the focus moves to another field meanwhile.
  const AccessibilityElement composer = context->composer;
  core::Nanoseconds waited{0};
  while (true) {
    // Looks for the text inside the value instead of comparing the whole, since the composer may
    // already have held a draft.
    auto value = automation::accessibilityAttributeValue<std::string>(accessibility_, "AXValue", composer);
    if (value && value->find(text) != std::string::npos)
      co_return true;
    // The read comes before this test, so the text is looked for once at the start and once more
    // after the last wait.
    if (waited >= pasteReadBackLimit)
      co_return false;
    co_await core::delay(pasteReadBackInterval);
    waited += pasteReadBackInterval;
    if (!*alive)
      co_return false;
  }
}

// ---- Popups and composer state --------------------------------------------

std::optional<AccessibilityElement> ClaudeDesktopAccessibilityBridge::focusedMenu() {
  const std::optional<pid_t> process = runningApplication();
  if (!process)
    return std::nullopt;
  const AccessibilityElement application = automation::accessibilityApplicationElement(accessibility_, *process);
  std::optional<AccessibilityElement> current = elementAttribute(accessibility_, "AXFocusedUIElement", application);
  // The focused element itself counts, then its ancestors. The limit bounds the climb when no menu
  // encloses the focus.
  for (int examined = 0; current && examined < focusedMenuWalkLimit; ++examined) {
    if (roleOf(accessibility_, *current) == "AXMenu")
      return current;
    current = automation::accessibilityParent(accessibility_, *current);
  }
  return std::nullopt;
}

// Relies on the order of the popups: effort is the last one that mentions it, model stands
// directly before it, and permission is the nearest earlier one with a known mode. With
// [permission, model, effort] the indexes are 0, 1 and 2; permission may be absent.
std::optional<ClaudeComposerPopups>
ClaudeDesktopAccessibilityBridge::identifyComposerPopups(const std::vector<AccessibilityElement> &popups) {
  std::vector<std::string> texts;
  texts.reserve(popups.size());
  for (const auto &popup : popups)
    texts.push_back(combinedAccessibilityText(accessibility_, popup));
  std::optional<std::size_t> effort;
  // The decrement inside the condition visits size - 1 down to 0 and skips an empty list without
  // the unsigned index wrapping.
  for (std::size_t index = popups.size(); index-- > 0;)
    if (normalizedText(texts[index]).find("effort") != std::string::npos) {
      effort = index;
      break;
    }
  // An effort popup at index 0 has no model before it, and `*effort - 1` would wrap around.
  if (!effort || *effort == 0)
    return std::nullopt;
  const std::size_t model = *effort - 1;
  ClaudeComposerPopups found{std::nullopt, popups[model], popups[*effort]};
  for (std::size_t index = model; index-- > 0;)
    if (normalizedPermissionMode(texts[index])) {
      found.permission = popups[index];
      break;
    }
  return found;
}

std::optional<ClaudeComposerPopups> ClaudeDesktopAccessibilityBridge::locateComposerPopups(WindowContext &context) {
  // Stored popups are reused while both still answer as popup buttons; a destroyed element has no
  // role and forces a new search. On reuse the option titles also stay as they were.
  if (context.controls && roleOf(accessibility_, context.controls->model) == "AXPopUpButton" &&
      roleOf(accessibility_, context.controls->effort) == "AXPopUpButton")
    return context.controls;

  automation::AccessibilitySemanticFinder finder(accessibility_);
  automation::AccessibilitySemanticSelector popupSelector;
  popupSelector.roles = {"AXPopUpButton"};
  // Starts at the composer and widens to its parent after each failed attempt, so the closest
  // group that holds recognisable popups wins over popups elsewhere in the window.
  AccessibilityElement root = context.composer;
  for (int attempt = 0; attempt < popupRootLimit; ++attempt) {
    const auto search = finder.search(root, popupSelector, {5, 128}, automation::AccessibilitySearchCardinality::upTo(12),
                                      automation::AccessibilityChildrenPolicy::all);
    if (auto popups = identifyComposerPopups(search.matches)) {
      automation::AccessibilitySemanticSelector indicatorSelector;
      indicatorSelector.label = automation::AccessibilityLabelQuery{
          automation::AccessibilityStringMatch::oneOf({"fast mode on", "fast mode off"}),
          {"AXTitle", "AXDescription", "AXHelp", "AXValue"},
          automation::AccessibilityLabelComposition::joined};
      // These fields describe one find and change together: all are set here, and all are cleared
      // below when the search fails, so no titles outlive their popups.
      context.composerRoot = root;
      context.controls = popups;
      context.fastModeIndicator =
          finder
              .search(root, indicatorSelector, {5, 128}, automation::AccessibilitySearchCardinality::first(),
                      automation::AccessibilityChildrenPolicy::all)
              .firstMatch();
      context.modelTitles = popupOptionTitles(popups->model);
      context.effortTitles = popupOptionTitles(popups->effort);
      context.permissionTitles = popupOptionTitles(popups->permission);
      return popups;
    }
    auto parent = automation::accessibilityParent(accessibility_, root);
    // Stops short of the window, whose other popups have nothing to do with the composer.
    if (!parent || *parent == context.window)
      break;
    root = std::move(*parent);
  }
  context.composerRoot.reset();
  context.controls.reset();
  context.fastModeIndicator.reset();
  context.modelTitles.clear();
  context.effortTitles.clear();
  context.permissionTitles.clear();
  return std::nullopt;
}

std::vector<std::string>
ClaudeDesktopAccessibilityBridge::popupOptionTitles(const std::optional<AccessibilityElement> &popup) {
  std::vector<AccessibilityElement> containers;
  if (popup)
    containers.push_back(*popup);
  // An open menu may hang elsewhere in the tree than its popup, so it is read as a second
  // container.
  if (auto menu = focusedMenu())
    containers.push_back(std::move(*menu));
  std::vector<std::string> titles;
  // Shared by both containers, so an option found under the popup and again in the open menu is
  // listed once, in the spelling met first.
  std::vector<std::string> seen;
  for (const auto &container : containers) {
    std::vector<AccessibilityElement> candidates{container};
    for (auto &descendant : accessibilityDescendants(accessibility_, container))
      candidates.push_back(std::move(descendant));
    for (const auto &candidate : candidates) {
      const std::optional<std::string> role = roleOf(accessibility_, candidate);
      if (role == "AXStaticText")
        continue;
      // What counts is that a value can be read, not that it is true: an unselected option with
      // the value false is still an option.
      if (role != "AXMenuItem" && role != "AXRadioButton" && !boolAttribute(accessibility_, candidate, "AXValue"))
        continue;
      std::string title = menuOptionTitle(accessibility_, candidate);
      const std::string normal = normalizedText(title);
      // The fast mode switch sits among the options but is no choice of model, effort or
      // permission.
      if (title.empty() || normal == "enable fast mode" ||
          std::find(seen.begin(), seen.end(), normal) != seen.end())
        continue;
      seen.push_back(normal);
      titles.push_back(std::move(title));
    }
  }
  return titles;
}

// Popups are required for a state. Locating them also fills the context's titles and indicator, so
// it must come before the reads below.
std::optional<ClaudeDesktopComposerState> ClaudeDesktopAccessibilityBridge::composerState(WindowContext &context) {
  std::optional<ClaudeComposerPopups> popups = locateComposerPopups(context);
  if (!popups)
    return std::nullopt;
  ClaudeDesktopComposerState state;
  std::string model = combinedAccessibilityText(accessibility_, popups->model);
  state.effortTitle =
      core::unicode::trimmed(withoutEffortPrefix(combinedAccessibilityText(accessibility_, popups->effort)));
  if (popups->permission)
    state.permissionTitle = combinedAccessibilityText(accessibility_, *popups->permission);
  const bool indicatorOn =
      context.fastModeIndicator &&
      normalizedText(combinedAccessibilityText(accessibility_, *context.fastModeIndicator)) == "fast mode on";
  // Either sign is enough. The leading space asks for a separate word after the model's name:
  // "opus 4.5 fast" matches, "breakfast" does not.
  state.isFastModeEnabled = indicatorOn || normalizedText(model).find(" fast") != std::string::npos;
  // Moved only now, because the fast mode test above still reads the model text.
  state.modelTitle = std::move(model);
  state.modelTitles = context.modelTitles;
  state.effortTitles = context.effortTitles;
  state.permissionTitles = context.permissionTitles;
  return state;
}

} // namespace vesk::clients
