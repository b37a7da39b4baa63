/*
 * Works the application's visible message composer from outside, through accessibility reads and
 * posted keys. Text goes in through the shared paste sequence and is read back from the focused
 * field; submitting posts a Return key. For its controls, a search finds the composer in the
 * focused window, climbs its ancestors to the nearest group of buttons, and then moves, activates
 * or closes among them by a remembered target id. Composer and controls are cached and checked
 * before reuse. Coroutines hold a shared alive flag, which they test after a wait before touching
 * members.
 */
#include "clients/chatgpt/ChatGPTForegroundComposerBridge.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "automation/AccessibilityEditableText.h"
#include "automation/AccessibilityElementOperations.h"
#include "automation/AccessibilitySemanticSelector.h"
#include "automation/InputInjector.h"
#include "core/EnumNames.h"
#include "core/Unicode.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

namespace {

using platform::AccessibilityElement;
using platform::AccessibilityRect;
using platform::AccessibilityService;
namespace obs = observability;
using Failure = ChatGPTForegroundComposerFailure;

// How far above the composer its controls are looked for.
constexpr int composerControlAncestorLimit = 8;

core::Unexpected<ChatGPTForegroundComposerError> composerFailure(Failure failure) {
  return core::Unexpected(ChatGPTForegroundComposerError(failure));
}

// A packed attribute can hold other shapes than a rectangle; those give no value, just as a failed
// read does.
std::optional<AccessibilityRect> composerRectAttribute(AccessibilityService &accessibility, std::string_view name,
                                                       const AccessibilityElement &element) {
  auto packed = automation::accessibilityAttributeValue<platform::AccessibilityPackedValue>(accessibility, name,
                                                                                            element);
  if (!packed)
    return std::nullopt;
  if (const auto *rect = std::get_if<AccessibilityRect>(&packed->value))
    return platform::standardized(*rect);
  return std::nullopt;
}

// A control counts as focused when the focused element is it or has it
// among as many ancestors as the focused walk examines elements.
bool isComposerElementFocused(AccessibilityService &accessibility, const AccessibilityElement &application,
                              const AccessibilityElement &element) {
  auto focused =
      automation::accessibilityAttributeValue<AccessibilityElement>(accessibility, "AXFocusedUIElement", application);
  if (!focused)
    return false;
  if (*focused == element)
    return true;
  auto ancestor = automation::accessibilityParent(accessibility, *focused);
  // The step limit keeps the walk finite however long the chain of parents is, at the price of one
  // accessibility read for each step.
  for (int step = 0; ancestor && step < automation::focusedElementWalkLimit; ++step) {
    if (*ancestor == element)
      return true;
    ancestor = automation::accessibilityParent(accessibility, *ancestor);
  }
  return false;
}

// Focuses the element unless it has the focus already, then waits for the
// application to move its focus there.
core::Task<bool> focusComposerElement(AccessibilityService &accessibility, AccessibilityElement application,
                                      AccessibilityElement element) {
  if (isComposerElementFocused(accessibility, application, element))
    co_return true;
  // A refused write ends the attempt at once, without polling. An accepted one does not yet prove
  // that the focus moved, hence the loop.
  if (!automation::setAccessibilityAttributeValue(accessibility, "AXFocused", true, element))
    co_return false;
  // `waited` adds up the intervals asked for, not measured time. The focus is read before the
  // limit is tested, so there is one more look after the final delay and at least one even with a
  // limit of zero.
  core::Nanoseconds waited{0};
  while (true) {
    if (isComposerElementFocused(accessibility, application, element))
      co_return true;
    if (waited >= ChatGPTForegroundComposerBridge::focusPollLimit)
      co_return false;
    co_await core::delay(ChatGPTForegroundComposerBridge::focusPollInterval);
    waited += ChatGPTForegroundComposerBridge::focusPollInterval;
  }
}

// Whether the focused composer of the process holds the text. Reads only:
// the bridge's caches and detail stay as they are.
bool composerHoldsText(AccessibilityService &accessibility, pid_t processIdentifier, const std::string &text) {
  auto application = automation::accessibilityApplicationElement(accessibility, processIdentifier);
  auto composer = automation::focusedEditableText(accessibility, application);
  if (!composer)
    return false;
  auto value = automation::accessibilityAttributeValue<std::string>(accessibility, "AXValue", *composer);
  // The text may stand anywhere in the value, so a paste into a composer that already holds a
  // draft is recognised too.
  return value && value->find(text) != std::string::npos;
}

// The text comes by value because the coroutine keeps it across its delays; the service is a
// reference and has to outlive the task.
core::Task<bool> readBackComposerText(AccessibilityService &accessibility, pid_t processIdentifier,
                                      std::string text) {
  core::Nanoseconds waited{0};
  while (true) {
    if (composerHoldsText(accessibility, processIdentifier, text))
      co_return true;
    if (waited >= ChatGPTForegroundComposerBridge::readBackLimit)
      co_return false;
    co_await core::delay(ChatGPTForegroundComposerBridge::readBackPollInterval);
    waited += ChatGPTForegroundComposerBridge::readBackPollInterval;
  }
}

// The first of the label attributes that holds more than white space,
// trimmed.
std::optional<std::string> composerControlLabel(AccessibilityService &accessibility,
                                                const AccessibilityElement &element) {
  // The order is the preference: a title of blanks falls through to the description, then to the
  // help text and the placeholder.
  for (std::string_view name : {"AXTitle", "AXDescription", "AXHelp", "AXPlaceholderValue"}) {
    auto text = automation::accessibilityAttributeValue<std::string>(accessibility, name, element);
    if (!text)
      continue;
    std::string label = core::unicode::trimmed(*text);
    if (!label.empty())
      return label;
  }
  return std::nullopt;
}

// Expects a normalized label. The short words must be the whole label while the phrases may sit
// inside a longer one: "stop generating response" matches, "stop sharing" does not.
bool composerLabelNamesSendOrStop(std::string_view normalized) {
  return normalized == "send" || normalized == "stop" || normalized == "cancel" ||
         normalized.find("send message") != std::string_view::npos ||
         normalized.find("stop generating") != std::string_view::npos;
}

// These are the same roles that `enumerateTargets` selects. The two lists have to agree, or
// freshly found targets would be thrown out of the cache on the next call.
bool isComposerControlRole(std::string_view role) {
  return role == "AXButton" || role == "AXPopUpButton" || role == "AXMenuButton";
}

// ASCII is decided by range, so the Unicode lookup is left for the scalars beyond it.
bool isComposerLabelLetter(char32_t scalar) {
  if (scalar < 0x80)
    return (scalar >= 'a' && scalar <= 'z') || (scalar >= 'A' && scalar <= 'Z');
  return core::unicode::isLetter(scalar);
}

// The maximal runs of letters. A combining mark belongs to the letter
// before it; a number of any script, like any other character, separates.
std::vector<std::string> composerLabelWords(std::string_view text) {
  std::vector<std::string> words;
  std::vector<char32_t> word;
  for (char32_t scalar : core::unicode::scalars(text)) {
    if (isComposerLabelLetter(scalar) || (!word.empty() && core::unicode::isMark(scalar))) {
      word.push_back(scalar);
      continue;
    }
    if (!word.empty())
      words.push_back(core::unicode::fromScalars(word));
    word.clear();
  }
  // A word that reaches the end of the text meets no separator, so it is added here.
  if (!word.empty())
    words.push_back(core::unicode::fromScalars(word));
  return words;
}

// Works on bytes and keeps lower-case ASCII letters and digits, so the label should be in lower
// case already. Each run of other bytes becomes one hyphen, and hyphens at the ends are cut: "run
// now!" becomes "run-now-" and then "run-now".
std::string composerLabelSlug(std::string_view normalized) {
  std::string slug;
  for (char byte : normalized) {
    if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9'))
      slug.push_back(byte);
    else if (slug.empty() || slug.back() != '-')
      slug.push_back('-');
  }
  // A label without any kept byte, such as one wholly in another script, has a slug of hyphens
  // alone and gives an empty string.
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos)
    return {};
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

} // namespace

std::string_view describe(ChatGPTForegroundComposerFailure failure) {
  // There is no default case, so a compiler can warn when an enumerator is added without a text;
  // the return after the switch serves values outside the enumeration.
  switch (failure) {
  case Failure::accessibilityDenied:
    return "Allow VESK Nimbo Host to control Codex in Accessibility settings";
  case Failure::appUnavailable:
    return "Codex is not running";
  case Failure::composerUnavailable:
    return "The visible Codex composer could not be verified";
  case Failure::insertionFailed:
    return "Codex did not accept the transcript in its visible composer";
  case Failure::sendFailed:
    return "Codex did not accept its composer submit shortcut";
  }
  return "The visible Codex composer could not be verified";
}

// Turns a label into an id that survives changes of wording, such as another effort level being
// chosen. The first matching rule wins, so the order matters: "local environment" is
// "environment", not "run-location", because that test comes earlier.
std::string composerNavigationTargetID(std::string_view normalizedLabel, std::string_view role,
                                       std::int64_t index) {
  auto contains = [&](std::string_view text) { return normalizedLabel.find(text) != std::string_view::npos; };
  if (contains("add files") || contains("add context"))
    return "add-context";
  // Effort names are compared with whole words. A substring test would find "low" in "workflow" or
  // "allow" and take such controls for the reasoning one.
  static constexpr std::array<std::string_view, 6> efforts{"minimal", "low", "medium", "high", "xhigh", "max"};
  for (const auto &word : composerLabelWords(normalizedLabel))
    if (std::find(efforts.begin(), efforts.end(), word) != efforts.end())
      return "reasoning";
  if (contains("permission"))
    return "permissions";
  if (contains("plugin"))
    return "plugins";
  if (contains("branch"))
    return "branch";
  if (contains("environment"))
    return "environment";
  if (contains("project") || contains("workspace"))
    return "workspace-project";
  if (contains("run location") || contains("local") || contains("remote"))
    return "run-location";
  if (contains("starting state"))
    return "starting-state";
  // A label that no rule knows gets an id from its place, role and slug: index 2, "AXButton" and
  // "dictate now" give "control-2-axbutton-dictate-now". Such an id changes when the label or the
  // number of targets before it does.
  return "control-" + std::to_string(index) + "-" + core::unicode::lowercased(role) + "-" +
         composerLabelSlug(normalizedLabel);
}

ChatGPTForegroundComposerBridge::FrontmostBundleIdentifier
ChatGPTForegroundComposerBridge::workspaceFrontmostBundleIdentifier(platform::Workspace &workspace) {
  // The returned function holds a reference to the workspace, which must therefore outlive it and
  // any bridge that was given it.
  return [&workspace]() -> std::optional<std::string> {
    auto frontmost = workspace.frontmostApplication();
    if (!frontmost)
      return std::nullopt;
    return frontmost->bundleIdentifier;
  };
}

ChatGPTForegroundComposerBridge::ApplicationLookup ChatGPTForegroundComposerBridge::runningApplicationLookup(platform::Workspace &workspace) {
  // Looks up the same bundle identifier that the frontmost checks compare with, so the process id
  // and the check concern one application.
  return runningApplicationProcessLookup(workspace, std::string(bundleIdentifier));
}

ChatGPTForegroundComposerBridge::SearchRecorder ChatGPTForegroundComposerBridge::sharedCenterRecorder() {
  return sharedCenterAccessibilitySearchRecorder(observability::ObservabilityDomain::codex);
}

// The services, the paste sequence and the executor are kept as references and must outlive the
// bridge. The functions and the clock are moved in and belong to it.
ChatGPTForegroundComposerBridge::ChatGPTForegroundComposerBridge(
    FrontmostBundleIdentifier frontmostBundleIdentifier, TrustCheck accessibilityTrusted,
    ApplicationLookup runningApplication, platform::AccessibilityService &accessibility,
    platform::InputEventService &events, automation::PasteSequence &pastes, core::Executor &mainExecutor,
    SearchRecorder recordSearch, core::MonotonicClock clock)
    : frontmostBundleIdentifier_(std::move(frontmostBundleIdentifier)),
      accessibilityTrusted_(std::move(accessibilityTrusted)), runningApplication_(std::move(runningApplication)),
      accessibility_(accessibility), events_(events), pastes_(pastes), mainExecutor_(mainExecutor),
      recordSearch_(std::move(recordSearch)), finder_(accessibility, std::move(clock)) {}

// Suspended coroutines share this flag and read it when they resume. It is a plain bool, so the
// bridge must be destroyed on the thread where they resume.
ChatGPTForegroundComposerBridge::~ChatGPTForegroundComposerBridge() { *alive_ = false; }

bool ChatGPTForegroundComposerBridge::isCodexFrontmost() const {
  auto frontmost = frontmostBundleIdentifier_();
  return frontmost && *frontmost == bundleIdentifier;
}

// The stroke is addressed to the process by its id. True means the stroke was posted, not that the
// application acted on it.
bool ChatGPTForegroundComposerBridge::postKey(pid_t processIdentifier, std::uint16_t keyCode, bool command) {
  automation::InjectedKeyStroke stroke;
  stroke.keyCode = keyCode;
  stroke.command = command;
  return automation::InputInjector::postKeyStroke(events_, stroke,
                                                  automation::AutomationTarget::process(processIdentifier));
}

// ---- Paste and submit -------------------------------------------------------

core::Task<ChatGPTForegroundComposerResult<CodexPastedTranscript>>
ChatGPTForegroundComposerBridge::pasteTranscript(std::string text) {
  // The bridge may go while this waits for its turn or its paste; `alive`
  // says so, and the paste sequence and the services outlive it.
  std::shared_ptr<bool> alive = alive_;
  // Taken as local references before the first wait, so that the code after it reaches the
  // services without going through a bridge that may be gone.
  automation::PasteSequence &pastes = pastes_;
  AccessibilityService &accessibility = accessibility_;
  auto waitForTurn = pastes.turn();
  auto turn = co_await std::move(waitForTurn);
  if (!*alive)
    co_return composerFailure(Failure::composerUnavailable);
  // Without a turn the pasteboard is not this call's to use, so nothing is pasted.
  if (!turn)
    co_return composerFailure(Failure::insertionFailed);
  // Checked inside the turn: a paste before this one may have changed what
  // is in front, and only now is the pasteboard the user's own.
  if (!isCodexFrontmost())
    co_return composerFailure(Failure::composerUnavailable);
  std::optional<pid_t> processIdentifier = runningApplication_();
  if (!processIdentifier)
    co_return composerFailure(Failure::appUnavailable);
  // The trimmed text is what gets pasted, looked for and returned. Blank text is refused here,
  // before the paste sequence is asked to do anything; an empty string would also be found in
  // every composer.
  std::string trimmed = core::unicode::trimmed(text);
  if (trimmed.empty())
    co_return composerFailure(Failure::insertionFailed);

  // The check captures the service, the process id and a copy of the text, but not the bridge, so
  // it can run after the bridge is gone. The coroutine it calls copies its arguments, so it does
  // not lean on the captures while it waits.
  automation::PasteCheck readBack = [&accessibility, pid = *processIdentifier, trimmed] {
    return readBackComposerText(accessibility, pid, trimmed);
  };
  auto pasting = pastes.paste(std::move(*turn), trimmed, *processIdentifier, std::move(readBack));
  auto pasted = co_await std::move(pasting);
  if (!pasted || pasted->outcome != automation::PasteOutcome::pasted)
    co_return composerFailure(Failure::insertionFailed);
  // A finished paste counts even when the bridge went away meanwhile; just the note in the member
  // is left out then.
  if (*alive)
    lastInspectionDetail_ = "Posted one transcript paste to the frontmost Codex process";
  // A paste whose text could not be read back is still a success here. `verified` carries the
  // difference to the caller.
  co_return CodexPastedTranscript{std::move(trimmed), pasted->verified};
}

// Posts Return, or Command-Return with `useCommand`. Success means the key was sent, and whether
// the message left the composer is not checked.
ChatGPTForegroundComposerResult<void> ChatGPTForegroundComposerBridge::postSubmitShortcut(bool useCommand) {
  if (!isCodexFrontmost())
    return composerFailure(Failure::composerUnavailable);
  std::optional<pid_t> processIdentifier = runningApplication_();
  if (!processIdentifier)
    return composerFailure(Failure::appUnavailable);
  if (!postKey(*processIdentifier, returnKeyCode, useCommand))
    return composerFailure(Failure::sendFailed);
  lastInspectionDetail_ = "Posted the composer submit shortcut to the frontmost Codex process";
  return {};
}

// ---- Composer search --------------------------------------------------------

bool ChatGPTForegroundComposerBridge::isEditableText(const AccessibilityElement &element) {
  return automation::isEditableTextElement(accessibility_, element);
}

std::optional<AccessibilityElement>
ChatGPTForegroundComposerBridge::focusedComposer(const AccessibilityElement &application) {
  return automation::focusedEditableText(accessibility_, application);
}

// Tries the cheapest evidence first: the cached composer, then the focused element, and last a
// search of the window. The tests before that go from frontmost to permission to process, and each
// failure leaves its own detail text. Those early failures do not touch the caches.
ChatGPTComposerSearchResult
ChatGPTForegroundComposerBridge::findComposer(const std::optional<obs::ObservabilityTraceContext> &trace) {
  using SearchFailure = ChatGPTComposerSearchFailure;
  auto frontmost = frontmostBundleIdentifier_();
  if (!frontmost || *frontmost != bundleIdentifier) {
    lastInspectionDetail_ = "Codex is not frontmost";
    return core::Unexpected(SearchFailure::notFrontmost);
  }
  if (!accessibilityTrusted_()) {
    lastInspectionDetail_ = "Accessibility permission is unavailable";
    return core::Unexpected(SearchFailure::notTrusted);
  }
  std::optional<pid_t> processIdentifier = runningApplication_();
  if (!processIdentifier) {
    lastInspectionDetail_ = "The Codex process is unavailable";
    return core::Unexpected(SearchFailure::unavailable);
  }
  AccessibilityElement application = automation::accessibilityApplicationElement(accessibility_, *processIdentifier);
  auto window = automation::accessibilityAttributeValue<AccessibilityElement>(accessibility_, "AXFocusedWindow",
                                                                              application);
  // An application may report no focused window, for instance while a panel of another kind has
  // the keys, so the main window is the second choice.
  if (!window)
    window = automation::accessibilityAttributeValue<AccessibilityElement>(accessibility_, "AXMainWindow",
                                                                           application);
  if (!window) {
    lastInspectionDetail_ = "Codex has no focused main window";
    return core::Unexpected(SearchFailure::unavailable);
  }

  // The cache holds for one process and one window, and the element must still be an editable
  // text. A restarted application or another window in focus therefore leads to a new search.
  if (cachedComposer_ && cachedComposer_->processIdentifier == *processIdentifier &&
      cachedComposer_->window == *window && isEditableText(cachedComposer_->composer)) {
    lastInspectionDetail_ = "Reused the focused window's cached visible composer";
    return ChatGPTComposerFound{application, cachedComposer_->composer, *processIdentifier};
  }
  // The controls were found by climbing from the old composer, so they are dropped together with
  // it.
  cachedComposer_.reset();
  cachedNavigationRoot_.reset();
  cachedNavigationTargets_.clear();

  // A focused text element settles the matter without a search. `search` then stays empty, and
  // nothing is recorded for this call.
  std::optional<AccessibilityElement> composer = focusedComposer(application);
  std::optional<automation::AccessibilitySemanticSearchResult> search;
  if (!composer) {
    // The composer sits in the window's lower half; subtrees wholly above
    // it are not entered.
    std::optional<AccessibilityRect> region;
    if (auto frame = composerRectAttribute(accessibility_, "AXFrame", *window))
      region = automation::lowerHalf(*frame);
    automation::AccessibilitySemanticSelector selector;
    selector.roles = {"AXTextArea", "AXTextField"};
    auto descend = automation::descendMeetingRegion(region);
    automation::AccessibilityAccept accept = automation::acceptsWritableText;
    // Two matches are enough to know that the choice is ambiguous, so the search need not collect
    // more.
    search = finder_.search(window, selector, {14, 256}, automation::AccessibilitySearchCardinality::upTo(2),
                            automation::AccessibilityChildrenPolicy::all, {"AXPosition", "AXSize"}, 0, descend, {},
                            accept);
    // Among several matches the focused one is taken. Comparing with true makes an unreadable
    // attribute count as not focused.
    for (const auto &match : search->matches)
      if (automation::accessibilityAttributeValue<bool>(accessibility_, "AXFocused", match) == true) {
        composer = match;
        break;
      }
    if (!composer) {
      // Without a focused match exactly one candidate is accepted. None and two both fail, since
      // guessing could put the text in the wrong field.
      if (search->matches.size() != 1) {
        recordSearch(false, *search, trace);
        lastInspectionDetail_ = "The focused window does not have one unambiguous editable text field or text area";
        return core::Unexpected(SearchFailure::unavailable);
      }
      composer = search->matches.front();
    }
  }

  // Stored on success alone, together with the process and window that the reuse test above
  // compares.
  cachedComposer_ = CachedComposer{*processIdentifier, *window, *composer};
  if (search)
    recordSearch(true, *search, trace);
  lastInspectionDetail_ = "Found the focused window's visible composer";
  return ChatGPTComposerFound{application, *composer, *processIdentifier};
}

// Acceptance and quality are reported apart. A search that found its composer but used up its
// budget has the outcome succeeded, yet carries warning severity and a failure code that ends in
// the name of the search outcome.
void ChatGPTForegroundComposerBridge::recordSearch(bool accepted,
                                                 const automation::AccessibilitySemanticSearchResult &search,
                                                 const std::optional<obs::ObservabilityTraceContext> &trace) {
  if (!recordSearch_)
    return;
  const std::string outcomeName(core::enumName(search.outcome));
  const bool exhausted = search.metrics.budgetExhausted;
  const bool poor = !accepted || exhausted;
  ChatGPTComposerSearchEvent event;
  event.severity = poor ? obs::ObservabilitySeverity::warning : obs::ObservabilitySeverity::info;
  event.trace = trace;
  event.outcome = accepted ? obs::ObservabilityOutcome::succeeded : obs::ObservabilityOutcome::failed;
  if (poor)
    event.failureCode = "accessibility.search.composer." + outcomeName;
  event.durationMilliseconds = static_cast<std::int64_t>(search.metrics.elapsedMilliseconds());
  event.metrics = obs::ObservabilityAccessibilityMetrics("composer", outcomeName, search.metrics.visitedCount,
                                                         search.metrics.attributeReadCount,
                                                         search.metrics.attributeFailureCount,
                                                         search.metrics.attempts, exhausted);
  // Recorded in a task of its own, so that the caller is not delayed.
  mainExecutor_.post([record = recordSearch_, event = std::move(event)] { record(event); });
}

// ---- Composer controls ------------------------------------------------------

std::vector<ComposerNavigationTarget> ChatGPTForegroundComposerBridge::enumerateTargets(const AccessibilityElement &root) {
  automation::AccessibilitySemanticSelector selector;
  selector.roles = {"AXButton", "AXPopUpButton", "AXMenuButton"};
  // The matches keep the order of the search, and that order becomes the order in which
  // `focusComposerControl` steps through them.
  auto search = finder_.search(root, selector, {6, 128}, automation::AccessibilitySearchCardinality::upTo(16),
                               automation::AccessibilityChildrenPolicy::all);
  std::vector<ComposerNavigationTarget> targets;
  for (const auto &element : search.matches) {
    // An explicit false drops the control; a control that does not report the attribute is kept.
    if (automation::accessibilityAttributeValue<bool>(accessibility_, "AXEnabled", element) == false)
      continue;
    auto frame = composerRectAttribute(accessibility_, "AXFrame", element);
    // A control without a frame or with no area cannot be seen, so it is no place to move to.
    if (!frame || frame->size.width == 0 || frame->size.height == 0)
      continue;
    auto label = composerControlLabel(accessibility_, element);
    if (!label)
      continue;
    const std::string normalized = automation::AccessibilityStringMatch::normalize(*label);
    // Sending and stopping are kept out of the navigation, so that activating a target cannot
    // submit or cancel a message.
    if (composerLabelNamesSendOrStop(normalized))
      continue;
    // A target must offer one of the two actions that `activateComposerControl` can perform,
    // otherwise it could be focused but not used.
    auto actions = automation::accessibilityActionNames(accessibility_, element);
    if (std::find(actions.begin(), actions.end(), "AXPress") == actions.end() &&
        std::find(actions.begin(), actions.end(), "AXShowMenu") == actions.end())
      continue;
    const std::string role =
        automation::accessibilityAttributeValue<std::string>(accessibility_, "AXRole", element).value_or("");
    // The index is the number of targets accepted so far, not the position among the matches, so
    // skipped elements leave no gaps.
    std::string id = composerNavigationTargetID(normalized, role, static_cast<std::int64_t>(targets.size()));
    // Ids are unique within the list because the selection is found again by id. Of two controls
    // that both map to "reasoning", the first stays.
    if (std::any_of(targets.begin(), targets.end(), [&](const auto &target) { return target.id == id; }))
      continue;
    targets.push_back(ComposerNavigationTarget{std::move(id), std::move(*label), element});
  }
  return targets;
}

// The cached targets stand or fall together: one that has lost its role, its label or its enabled
// state makes the caller enumerate again. An empty cache is never usable, so `navigationTargets`
// does not return an empty list from it.
bool ChatGPTForegroundComposerBridge::cachedTargetsUsable() {
  if (!cachedNavigationRoot_ || cachedNavigationTargets_.empty())
    return false;
  // New titles are gathered first and stored after all targets have passed, so a failure midway
  // leaves the cached titles as they were.
  std::vector<std::string> titles;
  for (const auto &target : cachedNavigationTargets_) {
    auto role = automation::accessibilityAttributeValue<std::string>(accessibility_, "AXRole", target.element);
    if (!role || !isComposerControlRole(*role))
      return false;
    if (automation::accessibilityAttributeValue<bool>(accessibility_, "AXEnabled", target.element) == false)
      return false;
    auto label = composerControlLabel(accessibility_, target.element);
    if (!label)
      return false;
    titles.push_back(std::move(*label));
  }
  // The title follows the label on screen while the id stays: a reasoning control that went from
  // "Medium" to "High" keeps its place as the selection.
  for (std::size_t index = 0; index < titles.size(); ++index)
    cachedNavigationTargets_[index].title = std::move(titles[index]);
  return true;
}

ChatGPTForegroundComposerResult<ChatGPTForegroundComposerBridge::NavigationTargets>
ChatGPTForegroundComposerBridge::navigationTargets(const std::optional<obs::ObservabilityTraceContext> &trace) {
  auto found = findComposer(trace);
  // The missing permission is passed on as a failure of its own because the user can grant it; the
  // other reasons become `composerUnavailable`.
  if (!found)
    return composerFailure(found.error() == ChatGPTComposerSearchFailure::notTrusted ? Failure::accessibilityDenied
                                                                                    : Failure::composerUnavailable);
  if (cachedTargetsUsable())
    return NavigationTargets{*found, cachedNavigationTargets_};
  cachedNavigationRoot_.reset();
  cachedNavigationTargets_.clear();
  AccessibilityElement element = found->composer;
  // Starts at the composer's parent and climbs at most eight levels. The first ancestor with a
  // usable control wins, which favours the controls next to the composer over the rest of the
  // window.
  for (int level = 0; level < composerControlAncestorLimit; ++level) {
    auto parent = automation::accessibilityParent(accessibility_, element);
    if (!parent)
      break;
    auto targets = enumerateTargets(*parent);
    if (!targets.empty()) {
      cachedNavigationRoot_ = *parent;
      cachedNavigationTargets_ = targets;
      return NavigationTargets{*found, std::move(targets)};
    }
    element = *parent;
  }
  lastInspectionDetail_ = "No actionable composer navigation controls were exposed";
  return composerFailure(Failure::composerUnavailable);
}

std::size_t ChatGPTForegroundComposerBridge::currentTargetIndex(const std::vector<ComposerNavigationTarget> &targets) const {
  // The last selection comes first, then the reasoning control, then index 0. The callers index
  // the list with the result, so it must not be empty; a successful `navigationTargets` ensures
  // that.
  for (const std::string &id : {selectedNavigationTargetID_, std::string("reasoning")})
    for (std::size_t index = 0; index < targets.size(); ++index)
      if (targets[index].id == id)
        return index;
  return 0;
}

bool ChatGPTForegroundComposerBridge::readExpanded(const AccessibilityElement &element) {
  // An element that does not report the attribute counts as closed.
  return automation::accessibilityAttributeValue<bool>(accessibility_, "AXExpanded", element).value_or(false);
}

ChatGPTForegroundComposerBridge::Snapshot ChatGPTForegroundComposerBridge::snapshot(const ComposerNavigationTarget &target,
                                                                                std::size_t count) {
  Snapshot snapshot;
  snapshot.targetID = target.id;
  snapshot.title = target.title;
  // Read from the element at this moment, unlike the title, which comes from the target as it was
  // last refreshed.
  snapshot.isMenuOpen = readExpanded(target.element);
  snapshot.targetCount = static_cast<std::int64_t>(count);
  return snapshot;
}

core::Task<ChatGPTForegroundComposerResult<domain::AgentComposerNavigationSnapshot>>
ChatGPTForegroundComposerBridge::focusComposerControl(std::int64_t delta,
                                                    std::optional<obs::ObservabilityTraceContext> trace) {
  std::shared_ptr<bool> alive = alive_;
  // Clamped before anything counts with it: the loop below posts one key
  // per step, and the arithmetic stays far from overflow.
  delta = std::clamp(delta, -maximumNavigationDelta, maximumNavigationDelta);
  auto found = navigationTargets(trace);
  if (!found)
    co_return core::Unexpected(found.error());
  // Refers into `found`, which lives in the coroutine's frame, so it stays valid across the wait
  // below even if the bridge's cached list changes.
  const std::vector<ComposerNavigationTarget> &targets = found->targets;
  const std::size_t current = currentTargetIndex(targets);
  if (readExpanded(targets[current].element)) {
    // The open menu takes the arrows; the selection stays on its control.
    const std::uint16_t key = delta > 0 ? downArrowKeyCode : upArrowKeyCode;
    // A delta of zero posts nothing, whichever key was picked. When a key fails partway, the
    // arrows already posted have had their effect.
    for (std::int64_t step = 0; step < std::abs(delta); ++step)
      if (!postKey(found->found.processIdentifier, key))
        co_return composerFailure(Failure::composerUnavailable);
    co_return snapshot(targets[current], targets.size());
  }
  if (delta == 0)
    co_return snapshot(targets[current], targets.size());

  const auto count = static_cast<std::int64_t>(targets.size());
  // Wraps around at both ends. With 4 targets, current 0 and delta -6, -6 % 4 is -2, `moved` is -2
  // and `next` becomes 2; with current 3 and delta 2, `next` is 1.
  const std::int64_t moved = (static_cast<std::int64_t>(current) + delta % count) % count;
  const auto next = static_cast<std::size_t>(moved < 0 ? moved + count : moved);
  // Recorded before the focus is confirmed, so after a failed focus the next call continues from
  // this target.
  selectedNavigationTargetID_ = targets[next].id;
  auto focusing = focusComposerElement(accessibility_, found->found.application, targets[next].element);
  auto focused = co_await std::move(focusing);
  // The flag is tested first because the bridge may have gone during the wait, and the lines below
  // write to a member.
  if (!*alive || !focused || !*focused)
    co_return composerFailure(Failure::composerUnavailable);
  lastInspectionDetail_ = "Focused composer control " + targets[next].title;
  co_return snapshot(targets[next], targets.size());
}

// Reports on an action after reading the controls again, because the action may have changed a
// label or opened a menu. The acted list comes by value, so replacing the cached targets during
// the refresh cannot disturb it.
ChatGPTForegroundComposerBridge::Snapshot
ChatGPTForegroundComposerBridge::finishOnTarget(NavigationTargets acted, std::size_t actedIndex,
                                              std::string_view detailPrefix, std::string_view openDetailPrefix,
                                              const std::optional<obs::ObservabilityTraceContext> &trace) {
  ComposerNavigationTarget target = acted.targets[actedIndex];
  std::size_t count = acted.targets.size();
  // A refresh that fails is no error: the report is on what was acted on.
  if (auto refreshed = navigationTargets(trace)) {
    count = refreshed->targets.size();
    // The target is matched by id, since its position and title may have changed. If it has
    // disappeared, the earlier element is still reported, with the refreshed count.
    for (const auto &candidate : refreshed->targets)
      if (candidate.id == target.id) {
        target = candidate;
        break;
      }
  }
  selectedNavigationTargetID_ = target.id;
  const bool open = readExpanded(target.element);
  // Set after the refresh, which writes a detail of its own through `findComposer` and would
  // overwrite this one.
  lastInspectionDetail_ = std::string(open ? openDetailPrefix : detailPrefix) + target.title;
  Snapshot result;
  result.targetID = target.id;
  result.title = target.title;
  result.isMenuOpen = open;
  result.targetCount = static_cast<std::int64_t>(count);
  return result;
}

// Acts on the selected control according to its state: an open menu gets a Return key, a closed
// control is focused and then pressed. Either way it waits a moment and reports what the control
// looks like afterwards.
core::Task<ChatGPTForegroundComposerResult<domain::AgentComposerNavigationSnapshot>>
ChatGPTForegroundComposerBridge::activateComposerControl(std::optional<obs::ObservabilityTraceContext> trace) {
  std::shared_ptr<bool> alive = alive_;
  auto found = navigationTargets(trace);
  if (!found)
    co_return core::Unexpected(found.error());
  const std::size_t current = currentTargetIndex(found->targets);
  // A copy of the element, so that it is independent of the list that is moved into the final
  // report.
  const AccessibilityElement element = found->targets[current].element;
  if (readExpanded(element)) {
    // Return picks the menu's highlighted entry.
    if (!postKey(found->found.processIdentifier, returnKeyCode))
      co_return composerFailure(Failure::composerUnavailable);
  } else {
    // The focus goes to the control first, so that keys posted later, such as the arrows for an
    // opened menu, have it as their starting point.
    auto focusing = focusComposerElement(accessibility_, found->found.application, element);
    auto focused = co_await std::move(focusing);
    if (!*alive || !focused || !*focused)
      co_return composerFailure(Failure::composerUnavailable);
    auto actions = automation::accessibilityActionNames(accessibility_, element);
    // Pressing is preferred, and showing the menu is the second choice. The actions are read again
    // here, so a control that lost both since it was listed leaves `action` empty and fails.
    std::string_view action;
    if (std::find(actions.begin(), actions.end(), "AXPress") != actions.end())
      action = "AXPress";
    else if (std::find(actions.begin(), actions.end(), "AXShowMenu") != actions.end())
      action = "AXShowMenu";
    if (action.empty() || !automation::performAccessibilityAction(accessibility_, action, element))
      co_return composerFailure(Failure::composerUnavailable);
  }
  // Gives the application time to open or close the menu; read at once, the expanded state could
  // still be the old one.
  co_await core::delay(controlSettleDelay);
  if (!*alive)
    co_return composerFailure(Failure::composerUnavailable);
  co_return finishOnTarget(std::move(*found), current, "Activated composer control ", "Opened composer control ",
                           trace);
}

core::Task<ChatGPTForegroundComposerResult<domain::AgentComposerNavigationSnapshot>>
ChatGPTForegroundComposerBridge::closeComposerControl(std::optional<obs::ObservabilityTraceContext> trace) {
  std::shared_ptr<bool> alive = alive_;
  auto found = navigationTargets(trace);
  if (!found)
    co_return core::Unexpected(found.error());
  const std::size_t current = currentTargetIndex(found->targets);
  // With the menu closed no key is sent, since Escape could then act on something else in the
  // application. The call still succeeds, so closing twice does no harm.
  if (readExpanded(found->targets[current].element)) {
    if (!postKey(found->found.processIdentifier, escapeKeyCode))
      co_return composerFailure(Failure::composerUnavailable);
    co_await core::delay(controlSettleDelay);
    if (!*alive)
      co_return composerFailure(Failure::composerUnavailable);
  }
  // Both prefixes are the same, so the detail text reads alike either way; `isMenuOpen` in the
  // snapshot tells the state that was actually read.
  co_return finishOnTarget(std::move(*found), current, "Closed composer control ", "Closed composer control ",
                           trace);
}

} // namespace vesk::clients
