// The bridge's composer actions: sending the composer, answering an
// approval request, opening a new task, readying the composer before a
// settings change, choosing a permission mode and toggling Fast mode.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "automation/AccessibilityElementOperations.h"
#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"
#include "clients/claude/ClaudeDesktopElementTexts.h"

namespace vesk::clients {

using platform::AccessibilityElement;
using Failure = ClaudeDesktopControlFailure;

namespace {

// How many levels below the search root toggleFastMode looks for the menu item.
constexpr std::int64_t fastModeSearchDepth = 7;
// Used in toggleFastMode both as the visit limit and as the match limit. The selector there
// accepts any element, so a lower match limit could end the list before the item or the credits
// notice is reached.
constexpr std::int64_t fastModeSearchVisits = 128;

// A hook's result, or `actionFailed` when the hook's task did not end with
// one.
template <class T>
ClaudeDesktopResult<T> hookResult(core::TaskResult<ClaudeDesktopResult<T>> &&result) {
  if (!result)
    return core::fail(Failure::actionFailed);
  // This may still be a failure: the hook's own error passes on with its kind unchanged.
  return std::move(*result);
}

} // namespace

// Closes the bridge's open control when it goes, unless the bridge went
// first: held in a command's frame, it runs at every end of the command.
struct ClaudeNavigationCloser {
  ClaudeNavigationCloser(ClaudeDesktopAccessibilityBridge *bridge, std::shared_ptr<bool> alive)
      : bridge(bridge), alive(std::move(alive)) {}
  // A copy would close the control when the copy went, while the command was still using it.
  ClaudeNavigationCloser(const ClaudeNavigationCloser &) = delete;
  ClaudeNavigationCloser &operator=(const ClaudeNavigationCloser &) = delete;
  // The flag is read before the pointer, because the pointer may dangle once the flag is false.
  ~ClaudeNavigationCloser() {
    if (*alive) {
      bridge->openNavigationSession.reset();
      bridge->selectedNavigationOptionIndex.reset();
    }
  }

  ClaudeDesktopAccessibilityBridge *bridge;
  // Shared ownership keeps the flag readable after the bridge itself is gone.
  std::shared_ptr<bool> alive;
};

// The string is a function static, so the returned reference stays valid between calls.
const std::string &ClaudeDesktopAccessibilityBridge::newTaskURL() {
  static const std::string url = "claude://code/new";
  return url;
}

// Activates Claude, then posts Return to its process. Success means that the key was posted, not
// that Claude was seen to send anything.
core::Task<ClaudeDesktopResult<std::string>> ClaudeDesktopAccessibilityBridge::submitComposer() {
  if (visibleComposerSubmitter) {
    // The hook stands in for the whole command, so activation, the trust check and the key are all
    // skipped. The empty target names no particular composer.
    auto submitting = visibleComposerSubmitter(std::nullopt);
    auto hooked = co_await std::move(submitting);
    co_return hookResult(std::move(hooked));
  }
  // Copied into the coroutine's frame before the first suspension: the bridge may go during a
  // wait, and reading alive_ through it afterwards would then be invalid.
  std::shared_ptr<bool> alive = alive_;
  auto activating = activateClaude();
  auto activated = co_await std::move(activating);
  if (auto failure = activationFailure(activated, *alive))
    co_return core::Unexpected<ClaudeDesktopBridgeError>(std::move(*failure));
  // Comes after activation, so a failed activation is reported ahead of missing trust.
  if (!accessibilityTrusted())
    co_return core::fail(Failure::accessibilityDenied);
  // Looked up after the wait, so the key goes to the process that runs now.
  const std::optional<pid_t> process = runningApplication();
  if (!process)
    co_return core::fail(Failure::desktopMissing);
  // This hook replaces the key post alone; activation and the checks above still apply.
  const bool posted = composerReturnKeyPoster ? composerReturnKeyPoster(returnKeyCode, *process)
                                              : postKey(automation::InjectedKeyStroke{returnKeyCode}, *process);
  if (!posted)
    co_return core::fail(Failure::actionFailed);
  co_return std::string("Return sent to Claude");
}

core::Task<ClaudeDesktopResult<std::string>> ClaudeDesktopAccessibilityBridge::toggleSidebar(TraceContext trace) {
  std::shared_ptr<bool> alive = alive_;
  auto activating = activateClaude();
  auto activated = co_await std::move(activating);
  if (auto failure = activationFailure(activated, *alive))
    co_return core::Unexpected<ClaudeDesktopBridgeError>(std::move(*failure));
  // Created once activation has succeeded, so a failed activation leaves the sidebar as it was.
  auto toggling = runSidebarToggle(std::move(trace));
  // A toggle that ended without a result (cancelled) failed, as a hook does.
  co_return hookResult(co_await std::move(toggling));
}

// Unlike submitComposer, this does not activate Claude: it posts Return if Claude is already in
// front and fails otherwise. It does not suspend, so it needs no copy of the alive flag.
core::Task<ClaudeDesktopResult<void>> ClaudeDesktopAccessibilityBridge::submitFrontmostComposer() {
  // Keys from a process without trust are dropped without a word.
  if (!accessibilityTrusted())
    co_return core::fail(Failure::accessibilityDenied);
  const std::optional<pid_t> process = runningApplication();
  if (!isClaudeFrontmost() || !process)
    co_return core::fail(Failure::composerUnavailable);
  if (!postKey(automation::InjectedKeyStroke{returnKeyCode}, *process))
    co_return core::fail(Failure::actionFailed);
  co_return ClaudeDesktopResult<void>{};
}

core::Task<ClaudeDesktopResult<void>>
ClaudeDesktopAccessibilityBridge::respondToApproval(domain::ClaudeApprovalDecision decision) {
  // The key goes to Claude's process by its id, so the answer works while another application is
  // in front, and this method does not activate Claude.
  if (!accessibilityTrusted())
    co_return core::fail(Failure::accessibilityDenied);
  const std::optional<pid_t> process = runningApplication();
  if (!process)
    co_return core::fail(Failure::desktopMissing);
  const bool approve = decision == domain::ClaudeApprovalDecision::approve;
  // Approval is Command-Return and declining is a bare Escape, so the Command flag follows the
  // decision.
  automation::InjectedKeyStroke stroke{approve ? returnKeyCode : escapeKeyCode};
  stroke.command = approve;
  // The hook takes the modifier as a raw flag value, 0 for a decline, where postKey reads it from
  // the stroke.
  const bool posted = approvalKeyPoster
                          ? approvalKeyPoster(stroke.keyCode, approve ? commandEventFlag : 0, *process)
                          : postKey(stroke, *process);
  if (!posted)
    co_return core::fail(Failure::actionFailed);
  co_return ClaudeDesktopResult<void>{};
}

core::Task<ClaudeDesktopResult<void>> ClaudeDesktopAccessibilityBridge::openNewTask(TraceContext trace) {
  std::shared_ptr<bool> alive = alive_;
  // A link that is refused ends the command at once with openLink's error, since no composer would
  // appear to wait for.
  if (auto opened = openLink(urlOpener, newTaskURL()); !opened)
    co_return core::Unexpected(opened.error());
  // Inspects before the first pause, so a composer that is already there costs no time. With the
  // 20 checks 100 ms apart that the tests expect, it looks at 0, 100 and so on up to 1900 ms, and
  // gives up at 2000 ms.
  for (int waited = 0;; ) {
    const std::optional<ClaudeVisibleComposerInspection> inspection = inspectVisibleComposer(trace);
    // An inspection that yields nothing counts as not ready yet, not as a failure.
    if (inspection && inspection->target == ClaudeComposerTarget::newTask())
      break;
    co_await core::delay(newTaskCheckInterval);
    // Must come before the next round, which uses the bridge again.
    if (!*alive)
      co_return core::fail(Failure::actionFailed);
    if (++waited >= newTaskChecks)
      co_return core::fail(Failure::actionFailed);
  }
  co_return ClaudeDesktopResult<void>{};
}

core::Task<ClaudeDesktopResult<ClaudeComposerTarget>>
ClaudeDesktopAccessibilityBridge::prepareVisibleComposerTarget(TraceContext trace) {
  if (visibleComposerTargetPreparer) {
    auto preparing = visibleComposerTargetPreparer();
    auto hooked = co_await std::move(preparing);
    co_return hookResult(std::move(hooked));
  }
  std::shared_ptr<bool> alive = alive_;
  auto activating = activateClaude();
  auto activated = co_await std::move(activating);
  if (auto failure = activationFailure(activated, *alive))
    co_return core::Unexpected<ClaudeDesktopBridgeError>(std::move(*failure));
  const std::optional<pid_t> process = runningApplication();
  if (!process)
    co_return core::fail(Failure::desktopMissing);
  // The result is ignored on purpose: a refused Escape still lets the composer be inspected.
  postKey(automation::InjectedKeyStroke{escapeKeyCode}, *process);
  // Drops the bridge's own record of an open control, which the Escape to Claude does not touch.
  closeNavigationSession();
  // Gives Claude time to act on the Escape before the composer is read.
  co_await core::delay(preparationSettle);
  if (!*alive)
    co_return core::fail(Failure::actionFailed);
  std::optional<ClaudeVisibleComposerInspection> inspection = inspectVisibleComposer(trace);
  if (!inspection)
    co_return core::fail(Failure::composerUnavailable);
  co_return std::move(inspection->target);
}

core::Task<ClaudeDesktopResult<void>>
ClaudeDesktopAccessibilityBridge::setPermissionMode(std::string title, ClaudeComposerTarget target,
                                                    TraceContext trace) {
  std::shared_ptr<bool> alive = alive_;
  // Whatever the end, the cancelled one included, no control stays open.
  ClaudeNavigationCloser closeOnEnd(this, alive);

  auto activating = activateClaude();
  auto activated = co_await std::move(activating);
  if (auto failure = activationFailure(activated, *alive))
    co_return core::Unexpected<ClaudeDesktopBridgeError>(std::move(*failure));
  auto opening = openComposerControl("permissions", std::move(target), trace);
  auto opened = co_await std::move(opening);
  // No outcome at all, as after a cancelled task, is actionFailed; an error that
  // openComposerControl reported keeps its own kind below.
  if (!*alive || !opened)
    co_return core::fail(Failure::actionFailed);
  if (!*opened)
    co_return core::Unexpected<ClaudeDesktopBridgeError>(std::move(*opened).error());
  // Kept on the bridge and not in a local, so that closeOnEnd can clear it. The options and the
  // iterator below point into it, and are used before the next suspension.
  openNavigationSession = std::move(**opened);

  const std::string wanted = normalizedText(title);
  const auto &options = openNavigationSession->options();
  // The whole normal form must be equal: "ACCEPT  EDITS" finds "Accept edits", but "Plan" does not
  // find "Plan mode".
  auto option = std::find_if(options.begin(), options.end(),
                             [&wanted](const ClaudeMenuOption &candidate) {
                               return normalizedText(candidate.title) == wanted;
                             });
  const std::optional<pid_t> process = runningApplication();
  // The order matters: the first two tests guard the dereferences in the activateElement call.
  if (option == options.end() || !process ||
      !activateElement(option->element, automation::accessibilityApplicationElement(accessibility_, *process),
                       *process))
    co_return core::fail(Failure::actionFailed);

  // The mode of the title as matched, in normal form: the mode names keep
  // their inner spaces, so "Accept  edits" would name none as written.
  const std::optional<std::string> expected = normalizedPermissionMode(wanted);
  // The press alone proves nothing, so the popup is read back until it shows the mode. The first
  // check has no pause before it, so ten checks take nine pauses.
  for (int check = 1; check <= selectionChecks; ++check) {
    if (check > 1) {
      co_await core::delay(selectionCheckInterval);
      if (!*alive)
        co_return core::fail(Failure::actionFailed);
    }
    std::optional<WindowContext> context = windowContext(trace);
    if (!context)
      continue;
    std::optional<ClaudeComposerPopups> popups = locateComposerPopups(*context);
    // Moved into the cache only after the popups were located from it. The cache is refreshed even
    // when the mode does not match yet.
    cachedWindowContext = std::move(context);
    // The test of expected is needed: two empty optionals compare equal, so an unknown mode would
    // otherwise be confirmed by a popup whose text names no mode.
    if (!popups || !popups->permission || !expected)
      continue;
    if (normalizedPermissionMode(combinedAccessibilityText(accessibility_, *popups->permission)) == expected)
      co_return ClaudeDesktopResult<void>{};
  }
  co_return core::fail(Failure::actionFailed);
}

// Opens the model menu by its shortcut, finds the Fast mode item and presses it. An empty wanted
// means to switch to the other state, whichever is in force.
core::Task<ClaudeDesktopResult<void>> ClaudeDesktopAccessibilityBridge::toggleFastMode(std::optional<bool> wanted,
                                                                                       TraceContext trace) {
  if (fastModeToggler) {
    // The hook is not told the wanted state.
    auto toggling = fastModeToggler();
    auto hooked = co_await std::move(toggling);
    co_return hookResult(std::move(hooked));
  }
  std::shared_ptr<bool> alive = alive_;
  auto activating = activateClaude();
  auto activated = co_await std::move(activating);
  if (auto failure = activationFailure(activated, *alive))
    co_return core::Unexpected<ClaudeDesktopBridgeError>(std::move(*failure));
  const std::optional<pid_t> process = runningApplication();
  if (!process)
    co_return core::fail(Failure::fastToggleUnavailable);
  const automation::InjectedKeyStroke escape{escapeKeyCode};
  // Closes whatever is open before the shortcut. Its result is ignored; the shortcut's result
  // decides below.
  postKey(escape, *process);
  co_await core::delay(fastModeDismissSettle);
  if (!*alive)
    co_return core::fail(Failure::actionFailed);
  automation::InjectedKeyStroke shortcut{modelControlKeyCode};
  shortcut.command = true;
  shortcut.shift = true;
  if (!postKey(shortcut, *process))
    co_return core::fail(Failure::fastToggleUnavailable);
  co_await core::delay(fastModeMenuSettle);
  if (!*alive)
    co_return core::fail(Failure::actionFailed);

  std::optional<WindowContext> context = windowContext(trace);
  if (!context)
    co_return core::fail(Failure::fastToggleUnavailable);
  // Without a focused menu the window's main pane is searched instead.
  const AccessibilityElement root = focusedMenu().value_or(context->mainPane);
  automation::AccessibilitySemanticFinder finder(accessibility_);
  const auto search = finder.search(root, automation::AccessibilitySemanticSelector::any(),
                                    {fastModeSearchDepth, fastModeSearchVisits},
                                    automation::AccessibilitySearchCardinality::upTo(fastModeSearchVisits),
                                    automation::AccessibilityChildrenPolicy::visiblePreferred);
  std::optional<AccessibilityElement> item;
  bool itemTurnsOff = false;
  bool creditsNotice = false;
  // Runs through all matches, because the credits notice may follow the item. The notice counts
  // even when hidden, while a hidden item is passed over; an element without AXHidden counts as
  // shown.
  for (const auto &match : search.matches) {
    const std::string title = normalizedText(combinedAccessibilityText(accessibility_, match));
    if (title.find("requires usage credits") != std::string::npos)
      creditsNotice = true;
    if (!item && (title == "enable fast mode" || title == "disable fast mode") &&
        boolAttribute(accessibility_, match, "AXHidden") != true) {
      item = match;
      itemTurnsOff = title == "disable fast mode";
    }
  }
  if (!item)
    co_return core::fail(Failure::fastToggleUnavailable);
  // "Disable fast mode" shows while the mode is on.
  if (wanted && *wanted == itemTurnsOff) {
    // Wanting on while the item reads "Disable fast mode", or off while it reads "Enable fast
    // mode", needs no press, just an Escape to close the menu. This precedes the AXEnabled test,
    // so a disabled item is no failure when the state already fits.
    postKey(escape, *process);
    co_return ClaudeDesktopResult<void>{};
  }
  // Compared with false, so an item that does not report AXEnabled is taken as enabled.
  if (boolAttribute(accessibility_, *item, "AXEnabled") == false) {
    postKey(escape, *process);
    co_return core::fail(creditsNotice ? Failure::fastModeRequiresUsageCredits : Failure::fastToggleUnavailable);
  }
  const std::vector<std::string> names = automation::accessibilityActionNames(accessibility_, *item);
  const bool listsPress = std::find(names.begin(), names.end(), "AXPress") != names.end();
  const bool listsPick = std::find(names.begin(), names.end(), "AXPick") != names.end();
  const std::string_view press = listsPress ? "AXPress" : "AXPick";
  // AXPress is preferred and AXPick is the fallback. If neither is listed, the test stops before
  // any action is tried. A failed action closes the menu with Escape; a successful one sends no
  // further key.
  if ((!listsPress && !listsPick) || !automation::performAccessibilityAction(accessibility_, press, *item)) {
    postKey(escape, *process);
    co_return core::fail(Failure::fastToggleUnavailable);
  }
  co_return ClaudeDesktopResult<void>{};
}

} // namespace vesk::clients
