// The bridge's voice chat: the command that alternately starts voice chat
// in a new chat and stops it with Escape, and the lookups inside the new
// chat's page that the start waits for.

#include <string>
#include <utility>
#include <vector>

#include "automation/AccessibilityAutomation.h"
#include "automation/AccessibilityElementOperations.h"
#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"
#include "clients/claude/ClaudeDesktopElementTexts.h"
#include "core/URLReader.h"

namespace vesk::clients {

using automation::AccessibilitySearchMetrics;
using automation::AccessibilitySearchOutcome;
using automation::AccessibilitySemanticSearchResult;
using automation::AccessibilitySemanticSelector;
using platform::AccessibilityElement;
using platform::AccessibilityValue;
using Failure = ClaudeDesktopControlFailure;

// A polling loop's last lookup, as it is reported when the loop gives up:
// before the first lookup, and after one that could not search, no
// attempts at all, so nothing is reported. (Not file-local: a
// command's frame holds one.)
struct ClaudeVoiceSearchMemory {
  AccessibilitySearchOutcome outcome = AccessibilitySearchOutcome::noMatch;
  AccessibilitySearchMetrics metrics{0, 0, 0, 0, 0, false};

  // A lookup that could not search also wipes an earlier real result: one search without a match,
  // followed by a lookup with no window, leaves zero attempts.
  void remember(const std::optional<AccessibilitySemanticSearchResult> &result) {
    if (result) {
      outcome = result->outcome;
      metrics = result->metrics;
    } else {
      *this = ClaudeVoiceSearchMemory{};
    }
  }
};

namespace {

// The four text attributes are joined into one label before the match, so the wording may sit in
// whichever of them the page fills. The match has to be given in normalized form, as both callers
// do.
AccessibilitySemanticSelector voiceSelector(std::string_view role, automation::AccessibilityStringMatch label) {
  AccessibilitySemanticSelector selector;
  selector.roles = {std::string(role)};
  selector.label = automation::AccessibilityLabelQuery{
      std::move(label), {"AXTitle", "AXDescription", "AXHelp", "AXValue"},
      automation::AccessibilityLabelComposition::joined};
  // Not explicitly disabled, not explicitly hidden: an element that says
  // nothing of either still counts.
  selector.constraints = {
      automation::AccessibilityAttributeConstraint{automation::AccessibilityAttributeConstraint::BoolNot{"AXEnabled", false}},
      automation::AccessibilityAttributeConstraint{automation::AccessibilityAttributeConstraint::BoolNot{"AXHidden", true}}};
  return selector;
}

// Two matches count as little as none, since it would be unclear which element to press.
bool isSingleMatch(const std::optional<AccessibilitySemanticSearchResult> &result) {
  return result && result->matches.size() == 1;
}

// A pause that a cancellation cuts short without ending its awaiter: the
// voice loops notice the cancellation themselves, where they report it.
core::Task<void> voicePause(core::Nanoseconds duration) { co_await core::delay(duration); }

// The starter hook's end, or `actionFailed` when its task did not end with
// one.
ClaudeDesktopResult<void> starterResult(core::TaskResult<ClaudeDesktopResult<void>> &&result) {
  if (!result)
    return core::fail(Failure::actionFailed);
  return std::move(*result);
}

} // namespace

// Which way the toggle goes depends on the flag alone; the screen is not consulted. Voice chat
// that was ended by other means is therefore still followed by a stop on the next call.
core::Task<ClaudeDesktopResult<void>> ClaudeDesktopAccessibilityBridge::toggleVoiceChat(TraceContext trace) {
  // The hook replaces the whole command: neither the trust check nor the flag applies to it.
  if (voiceChatStarter) {
    auto starting = voiceChatStarter();
    auto startingEnded = co_await std::move(starting);
    co_return starterResult(std::move(startingEnded));
  }
  if (!accessibilityTrusted())
    co_return core::fail(Failure::accessibilityDenied);
  if (nextVoiceActionIsStop) {
    // The flag turns first: a stop that cannot be posted still counts.
    nextVoiceActionIsStop = false;
    const std::optional<pid_t> process = runningApplication();
    if (!process || !postKey(automation::InjectedKeyStroke{escapeKeyCode}, *process))
      co_return core::fail(Failure::voiceChatUnavailable);
    co_return ClaudeDesktopResult<void>{};
  }
  // Set before the start and left set whatever its end, so that a start
  // that failed halfway is followed by a stop.
  nextVoiceActionIsStop = true;
  // The bridge can be destroyed while the command is suspended. The local copy of the pointer
  // outlives it, so it has to be read after each wait before a member is touched.
  std::shared_ptr<bool> alive = alive_;
  auto starting = startVoiceChat(std::move(trace));
  auto started = co_await std::move(starting);
  if (!*alive || !started)
    co_return core::fail(Failure::actionFailed);
  co_return std::move(*started);
}

// Opens a new chat, selects its chat mode, then starts voice mode. Each step relies on the one
// before it, so the first failure ends the start.
core::Task<ClaudeDesktopResult<void>> ClaudeDesktopAccessibilityBridge::startVoiceChat(TraceContext trace) {
  std::shared_ptr<bool> alive = alive_;
  if (auto opened = openLink(urlOpener, newChatURL()); !opened)
    co_return core::Unexpected(opened.error());
  auto selecting = selectChatMode(trace);
  auto selected = co_await std::move(selecting);
  if (!*alive)
    co_return core::fail(Failure::actionFailed);
  // Two layers of failure: a task that ended without a result becomes voiceChatUnavailable, while
  // a failure the step itself returned is passed on below as it is.
  if (!selected)
    co_return core::fail(Failure::voiceChatUnavailable);
  if (!*selected)
    co_return std::move(*selected);
  auto starting = startVoiceMode(std::move(trace));
  auto started = co_await std::move(starting);
  if (!*alive)
    co_return core::fail(Failure::actionFailed);
  if (!started || !*started)
    co_return core::fail(Failure::voiceChatUnavailable);
  co_return ClaudeDesktopResult<void>{};
}

// Looks for the Chat button until the new page offers exactly one, since the page loads after the
// link was opened. If it is already selected nothing is pressed; otherwise the press has to be
// confirmed by waitForChatSelected.
core::Task<ClaudeDesktopResult<void>> ClaudeDesktopAccessibilityBridge::selectChatMode(TraceContext trace) {
  std::shared_ptr<bool> alive = alive_;
  const std::stop_token stop = co_await core::currentStopToken();
  const core::Instant started = mainExecutor_.now();
  ClaudeVoiceSearchMemory last;
  std::optional<AccessibilityElement> chat;
  for (;;) {
    // The cancellation is handled here and not by the pause, so that the last search is still
    // reported before the loop ends.
    if (stop.stop_requested()) {
      if (last.metrics.attempts >= 1)
        reportSearch(ClaudeDesktopSearchReport{"voice.chat", false, last.outcome, last.metrics}, trace);
      break;
    }
    auto found = findNewChatElement("AXRadioButton", "Chat");
    if (isSingleMatch(found)) {
      reportSearch(ClaudeDesktopSearchReport{"voice.chat", true, found->outcome, found->metrics}, trace);
      chat = found->matches.front();
      break;
    }
    last.remember(found);
    // The time is checked after the lookup, so at least one lookup runs however short the wait is,
    // unless a stop was requested first.
    if (mainExecutor_.now() - started >= chatModeWait) {
      if (last.metrics.attempts >= 1)
        reportSearch(ClaudeDesktopSearchReport{"voice.chat", false, last.outcome, last.metrics}, trace);
      break;
    }
    auto paused = co_await voicePause(voicePollPause);
    (void)paused;
    if (!*alive)
      co_return core::fail(Failure::actionFailed);
  }
  if (!chat)
    co_return core::fail(Failure::voiceChatUnavailable);

  // A missing AXValue compares unequal to true, so a button that does not tell its state gets
  // pressed.
  if (boolAttribute(accessibility_, *chat, "AXValue") == true)
    co_return ClaudeDesktopResult<void>{};
  if (!pressElement(*chat))
    co_return core::fail(Failure::voiceChatUnavailable);
  auto waiting = waitForChatSelected(chatSelectedWait, std::move(trace));
  auto selected = co_await std::move(waiting);
  if (!*alive)
    co_return core::fail(Failure::actionFailed);
  if (!selected || !*selected)
    co_return core::fail(Failure::voiceChatUnavailable);
  co_return ClaudeDesktopResult<void>{};
}

// Polls until the Chat button reads as selected. A timeout and a cancellation both give false and
// not an error, and both report the last search if one ran.
core::Task<bool> ClaudeDesktopAccessibilityBridge::waitForChatSelected(core::Nanoseconds timeout,
                                                                      TraceContext trace) {
  std::shared_ptr<bool> alive = alive_;
  const std::stop_token stop = co_await core::currentStopToken();
  const core::Instant started = mainExecutor_.now();
  ClaudeVoiceSearchMemory last;
  for (;;) {
    // Checked before the lookup, unlike in selectChatMode: once the timeout is reached there is no
    // further look, and a timeout of zero would give false without any search.
    const bool late = mainExecutor_.now() - started >= timeout;
    if (stop.stop_requested() || late) {
      if (last.metrics.attempts >= 1)
        reportSearch(ClaudeDesktopSearchReport{"voice.chatSelected", false, last.outcome, last.metrics}, trace);
      co_return false;
    }
    auto found = findNewChatElement("AXRadioButton", "Chat");
    // The button is looked up anew each round because the page may have replaced its elements
    // after the press. One that is found but not yet selected is remembered, so a timeout can
    // report a failure with the outcome of a search that did match.
    if (isSingleMatch(found) && boolAttribute(accessibility_, found->matches.front(), "AXValue") == true) {
      reportSearch(ClaudeDesktopSearchReport{"voice.chatSelected", true, found->outcome, found->metrics}, trace);
      co_return true;
    }
    last.remember(found);
    auto paused = co_await voicePause(voicePollPause);
    (void)paused;
    if (!*alive)
      co_return false;
  }
}

// Each attempt checks whether voice mode is on, finds the button, focuses and presses it, then
// watches for a confirmation window. An attempt without a single button pauses and tries again,
// while a press that is refused ends the start. False covers every way of not starting, including
// a missing process, which leaves no report.
core::Task<bool> ClaudeDesktopAccessibilityBridge::startVoiceMode(TraceContext trace) {
  std::shared_ptr<bool> alive = alive_;
  const std::stop_token stop = co_await core::currentStopToken();
  const std::optional<pid_t> process = runningApplication();
  if (!process)
    co_return false;
  const AccessibilityElement application = automation::accessibilityApplicationElement(accessibility_, *process);

  // The costs of all the button lookups are added up, so that one report at the end covers the
  // whole start. Lookups that could not search add nothing and leave the last outcome as it was.
  AccessibilitySearchMetrics summed{0, 0, 0, 0, 0, false};
  AccessibilitySearchOutcome lastOutcome = AccessibilitySearchOutcome::noMatch;
  bool started = false;
  for (int attempt = 1; attempt <= voiceStartAttempts; ++attempt) {
    // Comes first in each attempt because voice mode may have come on after the previous window
    // closed; pressing again would then be wrong.
    if (isVoiceModeActive()) {
      started = true;
      break;
    }
    auto found = findNewChatElement("AXButton", "Use voice mode");
    if (found) {
      summed.elapsedNanoseconds += found->metrics.elapsedNanoseconds;
      summed.visitedCount += found->metrics.visitedCount;
      summed.attributeReadCount += found->metrics.attributeReadCount;
      summed.attributeFailureCount += found->metrics.attributeFailureCount;
      summed.attempts += found->metrics.attempts;
      summed.budgetExhausted = summed.budgetExhausted || found->metrics.budgetExhausted;
      lastOutcome = found->outcome;
    }
    if (!isSingleMatch(found)) {
      // After the last attempt nothing follows the pause, so it is skipped.
      if (attempt == voiceStartAttempts)
        break;
      // A cancelled pause is passed over: the start goes on with its
      // attempts until a confirmation window notices.
      auto paused = co_await voicePause(voiceLookupPause);
      (void)paused;
      if (!*alive)
        co_return false;
      continue;
    }

    const AccessibilityElement button = found->matches.front();
    // The focus is set through the application first, and on the button itself only when that is
    // refused. The result of the second try is ignored, because the press goes ahead either way.
    if (!automation::setAccessibilityAttributeValue(accessibility_, "AXFocusedUIElement", AccessibilityValue(button),
                                                    application))
      automation::setAccessibilityAttributeValue(accessibility_, "AXFocused", AccessibilityValue(true), button);
    if (!pressElement(button))
      break;

    const core::Instant pressed = mainExecutor_.now();
    bool ended = false;
    // Leaving this loop because the time is up keeps ended false, which leads to the next attempt.
    // A confirmation or a cancellation sets it and ends the attempts.
    while (mainExecutor_.now() - pressed < voiceConfirmationWindow) {
      if (stop.stop_requested()) {
        ended = true;
        break;
      }
      if (isVoiceModeActive()) {
        started = true;
        ended = true;
        break;
      }
      auto paused = co_await voicePause(voicePollPause);
      (void)paused;
      if (!*alive)
        co_return false;
    }
    if (ended)
      break;
    // Earlier attempts give way to a new press when their window closes; the last one has none to
    // follow it, so it gets an extra wait instead.
    if (attempt == voiceStartAttempts) {
      auto waiting = waitForVoiceModeActive(voiceFinalWait);
      auto active = co_await std::move(waiting);
      if (!*alive)
        co_return false;
      // If the waiting task ended without a value, this counts as not started.
      started = active && *active;
    }
  }
  reportVoiceStartSearch(summed, lastOutcome, started, trace);
  co_return started;
}

// Nullopt means that no search was possible: no process, window or focused element, or a focus
// outside a new chat. A search that ran and matched nothing returns a result with no matches,
// which the callers count as an attempt.
std::optional<AccessibilitySemanticSearchResult>
ClaudeDesktopAccessibilityBridge::findNewChatElement(std::string_view role, std::string_view title) {
  const std::optional<pid_t> process = runningApplication();
  if (!process)
    return std::nullopt;
  automation::AccessibilityAutomation::enableManualAccessibility(accessibility_, *process);
  const AccessibilityElement application = automation::accessibilityApplicationElement(accessibility_, *process);
  auto window = automation::accessibilityAttributeValue<AccessibilityElement>(accessibility_, "AXFocusedWindow",
                                                                              application);
  if (!window)
    window = automation::accessibilityAttributeValue<AccessibilityElement>(accessibility_, "AXMainWindow",
                                                                           application);
  if (!window)
    return std::nullopt;
  const auto focused = automation::accessibilityAttributeValue<AccessibilityElement>(
      accessibility_, "AXFocusedUIElement", application);
  if (!focused)
    return std::nullopt;
  // Searching from the page's root instead of the window keeps equally named controls elsewhere,
  // such as another "Chat" button, from spoiling the single match.
  const std::optional<AccessibilityElement> root = newChatRoot(*focused, *window);
  if (!root)
    return std::nullopt;
  automation::AccessibilitySemanticFinder finder(accessibility_);
  return finder.search(*root, voiceSelector(role, automation::AccessibilityStringMatch::exact(normalizedText(title))),
                       {voiceSearchDepth, voiceSearchVisits}, automation::AccessibilitySearchCardinality::exactlyOne(),
                       automation::AccessibilityChildrenPolicy::visiblePreferred);
}

// Climbs from the focused element towards the window and returns the nearest element whose URL is
// that of a new chat. An element with some other URL does not end the climb.
std::optional<AccessibilityElement> ClaudeDesktopAccessibilityBridge::newChatRoot(const AccessibilityElement &focused,
                                                                                  const AccessibilityElement &window) {
  AccessibilityElement current = focused;
  // Bounds the climb in case the chain of parents is very long or never reaches the window.
  for (int examined = 0; examined < newChatRootWalkLimit; ++examined) {
    if (const std::optional<std::string> url = elementURL(accessibility_, "AXURL", current)) {
      const std::optional<core::ReadURL> read = core::readURL(*url);
      // The path has to be exactly one component: /new fits, while /new/x and a chat that already
      // has its own path do not.
      if (read && read->host == "claude.ai" && read->pathComponents == std::vector<std::string>{"new"})
        return current;
    }
    // Tested after the URL, so the window itself can still be the root, but nothing above it is
    // examined.
    if (current == window)
      return std::nullopt;
    std::optional<AccessibilityElement> parent = automation::accessibilityParent(accessibility_, current);
    if (!parent)
      return std::nullopt;
    current = std::move(*parent);
  }
  return std::nullopt;
}

// Voice mode counts as on when a button with one of the two labels is found. Unlike
// findNewChatElement, this searches the whole window and needs no focused element, so it does not
// depend on the page still having the new-chat URL.
bool ClaudeDesktopAccessibilityBridge::isVoiceModeActive() {
  const std::optional<pid_t> process = runningApplication();
  if (!process)
    return false;
  const AccessibilityElement application = automation::accessibilityApplicationElement(accessibility_, *process);
  auto window = automation::accessibilityAttributeValue<AccessibilityElement>(accessibility_, "AXFocusedWindow",
                                                                              application);
  if (!window)
    window = automation::accessibilityAttributeValue<AccessibilityElement>(accessibility_, "AXMainWindow",
                                                                           application);
  if (!window)
    return false;
  automation::AccessibilitySemanticFinder finder(accessibility_);
  // The first hit is enough, as only its existence matters; several matching buttons do no harm
  // here.
  return !finder
              .search(*window,
                      voiceSelector("AXButton", automation::AccessibilityStringMatch::oneOf({"turn off microphone", "stop"})),
                      {voiceSearchDepth, voiceSearchVisits}, automation::AccessibilitySearchCardinality::first(),
                      automation::AccessibilityChildrenPolicy::visiblePreferred)
              .matches.empty();
}

// Looks before it checks the time, so even a timeout of zero gets one look. A cancellation gives
// false, and no search is reported from here.
core::Task<bool> ClaudeDesktopAccessibilityBridge::waitForVoiceModeActive(core::Nanoseconds timeout) {
  std::shared_ptr<bool> alive = alive_;
  const std::stop_token stop = co_await core::currentStopToken();
  const core::Instant started = mainExecutor_.now();
  for (;;) {
    if (stop.stop_requested())
      co_return false;
    if (isVoiceModeActive())
      co_return true;
    if (mainExecutor_.now() - started >= timeout)
      co_return false;
    auto paused = co_await voicePause(voicePollPause);
    (void)paused;
    if (!*alive)
      co_return false;
  }
}

} // namespace vesk::clients
