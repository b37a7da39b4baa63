// The bridge's sidebar: the order of the task rows, the cache that keeps
// them between refreshes, and the sidebar and task commands.

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "automation/AccessibilityElementOperations.h"
#include "automation/AccessibilityRowOrder.h"
#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"
#include "clients/claude/ClaudeDesktopElementTexts.h"

namespace vesk::clients {

using automation::AccessibilitySearchCardinality;
using automation::AccessibilitySemanticSelector;
using automation::AccessibilityStringMatch;
using platform::AccessibilityElement;
using Failure = ClaudeDesktopControlFailure;

namespace {

// The order of these names matters: it is the order in which a node's texts are joined, so a label
// split over title and description reads title first. The selector and the row rule in
// searchSidebar share this one list and so read the same four attributes.
const std::vector<std::string> &labelAttributes() {
  static const std::vector<std::string> names{"AXTitle", "AXDescription", "AXHelp", "AXValue"};
  return names;
}

// A button (or, with no roles, any element) labelled `label` exactly, over
// the four label attributes joined.
AccessibilitySemanticSelector labelledSelector(std::string label, std::set<std::string> roles) {
  AccessibilitySemanticSelector selector;
  selector.roles = std::move(roles);
  selector.label = automation::AccessibilityLabelQuery{AccessibilityStringMatch::exact(std::move(label)),
                                                       labelAttributes(),
                                                       automation::AccessibilityLabelComposition::joined};
  return selector;
}

// Joins the values that are present with single spaces and skips absent ones together with their
// separator: "Run", absent, "Fix bug" gives "Run Fix bug". A present but empty value still counts,
// so an empty string followed by "Fix" gives " Fix".
std::string joinedPresent(const std::vector<std::optional<std::string>> &values) {
  std::string joined;
  bool first = true;
  for (const auto &value : values) {
    if (!value)
      continue;
    if (!first)
      joined += ' ';
    joined += *value;
    first = false;
  }
  return joined;
}

} // namespace

// ---- Reading the order ----------------------------------------------------

namespace {

// The index of the title (given in normal form) that a label (in normal
// form) names: equal, or the label ending in a space and the title; the
// longest wins, then the earliest.
std::optional<std::size_t> namedTitleIndex(const std::string &normalLabel, const std::vector<std::string> &normalTitles) {
  std::optional<std::size_t> best;
  std::size_t bestLength = 0;
  for (std::size_t index = 0; index < normalTitles.size(); ++index) {
    const std::string &normalTitle = normalTitles[index];
    // The size test comes first so that the index of the character before the title cannot wrap
    // below zero. The space test keeps whole words together: the label "running bug" names the
    // title "bug", while "debug" does not.
    const bool matches = normalLabel == normalTitle ||
                         (normalLabel.size() > normalTitle.size() && normalLabel.ends_with(normalTitle) &&
                          normalLabel[normalLabel.size() - normalTitle.size() - 1] == ' ');
    // Strictly longer is needed to replace a match, so the earlier of two equally long titles
    // stays. For the label "running fix bug", the titles "bug" (3) and "fix bug" (7) both match
    // and the second wins. Testing for no match yet lets a title of length zero be taken too.
    if (matches && (!best || normalTitle.size() > bestLength)) {
      best = index;
      bestLength = normalTitle.size();
    }
  }
  return best;
}

// Keeps positions: entry i is the normal form of texts[i]. Callers rely on this when they use an
// index from namedTitleIndex on the original titles.
std::vector<std::string> normalTexts(const std::vector<std::string> &texts) {
  std::vector<std::string> normal;
  normal.reserve(texts.size());
  for (const auto &text : texts)
    normal.push_back(normalizedText(text));
  return normal;
}

} // namespace

// Compares in normal form but returns the title exactly as the caller spelled it, so the result
// can be looked up among the caller's own titles.
std::optional<std::string>
ClaudeDesktopAccessibilityBridge::matchingSidebarTitle(std::string_view label,
                                                       const std::vector<std::string> &sessionTitles) {
  const std::optional<std::size_t> best = namedTitleIndex(normalizedText(label), normalTexts(sessionTitles));
  if (!best)
    return std::nullopt;
  return sessionTitles[*best];
}

// Returns the titles in the order their rows stand on screen. No value means the order could not
// be read now, whereas an empty list means there were no titles to look for. Callers must keep the
// two apart.
std::optional<std::vector<std::string>>
ClaudeDesktopAccessibilityBridge::sidebarRows(const std::vector<std::string> &sessionTitles) {
  // A provider, when set, replaces the whole reading, including the permission and process checks
  // and the cache.
  if (sidebarTaskTitleProvider)
    return sidebarTaskTitleProvider(sessionTitles);
  if (!accessibilityTrusted())
    return std::nullopt;
  const std::optional<pid_t> process = runningApplication();
  if (!process)
    return std::nullopt;
  // The cached rows are elements of one running process, so a new process identifier makes them
  // useless.
  if (cachedSidebarProcessIdentifier != process) {
    resetSidebarCache();
    cachedSidebarProcessIdentifier = process;
  }

  std::vector<std::string> candidates;
  candidates.reserve(sessionTitles.size());
  for (const auto &title : sessionTitles)
    candidates.push_back(normalizedText(title));
  // Sorting makes the cache key independent of the order in which titles arrive: "b", "a" and "a",
  // "b" keep the same rows. Duplicates stay in, so a change in their number counts as a new set.
  std::sort(candidates.begin(), candidates.end());
  if (candidates.empty()) {
    resetSidebarCache();
    return std::vector<std::string>{};
  }
  if (candidates != cachedSidebarCandidates) {
    // The reset comes before the assignments so that the new key and process identifier outlast
    // whatever it clears.
    resetSidebarCache();
    cachedSidebarCandidates = std::move(candidates);
    cachedSidebarProcessIdentifier = process;
  }

  // A discovery runs only with Claude Desktop in front, and not within the
  // back-off of one that found nothing.
  auto discover = [&]() {
    // The time is read once, before the search, so the back-off counts from the start of a search
    // and not from its end. The result tells whether a search ran, not whether it found rows: an
    // empty search also returns true.
    const core::Date now = wallClock();
    if (!isClaudeFrontmost() || now < sidebarDiscoveryRetryAfter)
      return false;
    cachedSidebarRows = searchSidebar(*process, sessionTitles);
    sidebarDiscoveryRetryAfter =
        cachedSidebarRows.empty() ? core::Date(now + sidebarDiscoveryBackOff) : core::distantPast();
    return true;
  };

  // After a search that ran but found nothing, control goes on with no rows and ends at the empty
  // check below.
  if (cachedSidebarRows.empty() && !discover())
    return std::nullopt;
  std::vector<ResolvedSidebarRow> resolved = resolvedSidebarRows(sessionTitles);
  // Fewer resolved rows than cached ones means some row lost its frame or no longer names a title.
  // With 4 cached and 3 resolved, the partial order is not returned; if no new search may run, the
  // answer is no value and the cache stays as it was.
  if (resolved.size() < cachedSidebarRows.size()) {
    // A row went stale: find them all again.
    if (!discover())
      return std::nullopt;
    // This second result is not compared with the cache size again, so one call repeats the search
    // for stale rows at most once and then takes what resolves.
    resolved = resolvedSidebarRows(sessionTitles);
  }
  if (resolved.empty())
    return std::nullopt;
  std::vector<std::string> titles;
  titles.reserve(resolved.size());
  for (auto &row : resolved)
    titles.push_back(std::move(row.title));
  return titles;
}

// Works in two steps: first the element labelled as the sidebar, then the wide buttons inside it
// whose text names a session title. It returns the rows and leaves storing them to sidebarRows.
std::vector<CachedSidebarRow>
ClaudeDesktopAccessibilityBridge::searchSidebar(pid_t processIdentifier,
                                                const std::vector<std::string> &sessionTitles) {
  const AccessibilityElement application = automation::accessibilityApplicationElement(accessibility_, processIdentifier);
  // The focused window is preferred; the main window serves when no focused one can be read.
  auto window = automation::accessibilityAttributeValue<AccessibilityElement>(accessibility_, "AXFocusedWindow",
                                                                              application);
  if (!window)
    window = automation::accessibilityAttributeValue<AccessibilityElement>(accessibility_, "AXMainWindow", application);
  if (!window)
    return {};

  automation::AccessibilitySemanticFinder finder(accessibility_);
  const auto sidebarSearch = finder.search(*window, labelledSelector("sidebar", {}), {14, 512},
                                           AccessibilitySearchCardinality::first(),
                                           automation::AccessibilityChildrenPolicy::all);
  const std::optional<AccessibilityElement> sidebar = sidebarSearch.firstMatch();
  if (!sidebar) {
    reportSearch(ClaudeDesktopSearchReport{"sidebar", false, sidebarSearch.outcome, sidebarSearch.metrics},
                 std::nullopt);
    return {};
  }
  // The sidebar is stored only in a context for this same process and window; otherwise the
  // context would pair one window with the sidebar of another.
  if (cachedWindowContext && cachedWindowContext->processIdentifier == processIdentifier &&
      cachedWindowContext->window == *window)
    cachedWindowContext->sidebar = sidebar;

  AccessibilitySemanticSelector rowSelector;
  rowSelector.roles = {"AXButton"};
  automation::AccessibilityFrameConstraint wide;
  // The same minimum is tested again on each match below, so the two numbers must change together.
  wide.minimumWidth = 120;
  rowSelector.constraints.push_back(
      automation::AccessibilityAttributeConstraint{automation::AccessibilityAttributeConstraint::Frame{wide}});
  // The rule may outlive a call only through the finder, but holds the
  // bridge weakly all the same.
  std::weak_ptr<bool> alive = alive_;
  // The titles are captured by reference, so this rule may run only while the search call is in
  // progress.
  auto accept = [alive, &sessionTitles](automation::AccessibilitySemanticNode &node) {
    if (alive.expired())
      return false;
    return matchingSidebarTitle(joinedPresent(node.attributes(labelAttributes())), sessionTitles).has_value();
  };
  // At most six rows are asked for, so with more matching buttons the order covers only those six.
  const auto rowsSearch = finder.search(*sidebar, rowSelector, {12, 512}, AccessibilitySearchCardinality::upTo(6),
                                        automation::AccessibilityChildrenPolicy::all, {}, 0, {}, {}, accept);

  std::vector<CachedSidebarRow> rows;
  for (std::size_t index = 0; index < rowsSearch.matches.size(); ++index) {
    const AccessibilityElement &match = rowsSearch.matches[index];
    // Each match is read afresh, since an element can change between the search and this loop. A
    // role that cannot be read differs from "AXButton" and drops the match as well.
    if (automation::accessibilityAttributeValue<std::string>(accessibility_, "AXRole", match) != "AXButton")
      continue;
    const auto frame = automation::accessibilityFrame(accessibility_, match);
    if (!frame || frame->size.width < 120)
      continue;
    if (!matchingSidebarTitle(combinedAccessibilityText(accessibility_, match), sessionTitles))
      continue;
    // The index is the place among all matches, not among the kept rows. If the second of three is
    // dropped, the others carry 0 and 2, which still gives their relative order.
    rows.push_back(CachedSidebarRow{match, static_cast<std::int64_t>(index)});
  }

  // The report covers both steps: time, visits and attribute reads of the sidebar search are added
  // to those of the row search. If they visited 40 and 100 nodes, it says 140.
  automation::AccessibilitySearchMetrics metrics = rowsSearch.metrics;
  metrics.elapsedNanoseconds += sidebarSearch.metrics.elapsedNanoseconds;
  metrics.visitedCount += sidebarSearch.metrics.visitedCount;
  metrics.attributeReadCount += sidebarSearch.metrics.attributeReadCount;
  reportSearch(ClaudeDesktopSearchReport{"sidebar.rows", !rows.empty(), rowsSearch.outcome, metrics}, std::nullopt);
  return rows;
}

// Reads position and text of the cached elements anew at each call, so rows that moved or were
// renamed come out right without a search. A row that no longer resolves is left out, and the
// shorter result is what tells sidebarRows that the cache is stale.
std::vector<ClaudeDesktopAccessibilityBridge::ResolvedSidebarRow>
ClaudeDesktopAccessibilityBridge::resolvedSidebarRows(const std::vector<std::string> &sessionTitles) {
  std::vector<ResolvedSidebarRow> resolved;
  // Every refresh resolves the rows against every title: the titles' normal
  // forms are made once, not once per row.
  const std::vector<std::string> normalTitles = normalTexts(sessionTitles);
  for (const auto &row : cachedSidebarRows) {
    const auto frame = automation::accessibilityFrame(accessibility_, row.element);
    if (!frame)
      continue;
    const std::optional<std::size_t> title =
        namedTitleIndex(normalizedText(combinedAccessibilityText(accessibility_, row.element)), normalTitles);
    if (!title)
      continue;
    // Rows are resolved independently, so two rows naming the same title both stay in the result.
    resolved.push_back(ResolvedSidebarRow{sessionTitles[*title], *frame, row.discoveryOrder});
  }
  automation::sortRowsTopToBottom(
      resolved,
      [](const ResolvedSidebarRow &row) {
        // A frame with negative height extends from its origin toward smaller y, so its top is the
        // sum: y 300 with height -40 sorts at 260.
        return row.frame.size.height < 0 ? row.frame.origin.y + row.frame.size.height : row.frame.origin.y;
      },
      [](const ResolvedSidebarRow &row) { return row.discoveryOrder; });
  return resolved;
}

// ---- Labelled controls ----------------------------------------------------

bool ClaudeDesktopAccessibilityBridge::labelledButtonExists(std::string_view label, const TraceContext &trace) {
  // No window context gives false, the same answer as a button that is not there. Callers cannot
  // tell the two apart.
  const std::optional<WindowContext> context = windowContext(trace);
  if (!context)
    return false;
  automation::AccessibilitySemanticFinder finder(accessibility_);
  return finder
      .search(context->window, labelledSelector(normalizedText(label), {"AXButton"}), {12, 512},
              AccessibilitySearchCardinality::first(), automation::AccessibilityChildrenPolicy::visiblePreferred)
      .firstMatch()
      .has_value();
}

// The labels are in order of preference: each gets its own search of the main pane, so an earlier
// label wins wherever it stands. The next label is tried when nothing matches or when the press
// fails.
bool ClaudeDesktopAccessibilityBridge::pressFirstLabelledControl(const std::vector<std::string> &labels,
                                                                 const TraceContext &trace) {
  if (labels.empty())
    return false;
  const std::optional<WindowContext> context = windowContext(trace);
  if (!context)
    return false;
  automation::AccessibilitySemanticFinder finder(accessibility_);
  for (const auto &label : labels) {
    auto accept = [&label](automation::AccessibilitySemanticNode &node) { return labelMatchesTitle(node, label); };
    // The selector takes any element because the text may sit on something other than a button;
    // the accept rule does the narrowing.
    const auto found = finder
                           .search(context->mainPane, AccessibilitySemanticSelector::any(), {12, 512},
                                   AccessibilitySearchCardinality::first(),
                                   automation::AccessibilityChildrenPolicy::visiblePreferred, {}, 0, {}, {}, accept)
                           .firstMatch();
    // Only the first match per label is tried. If the element itself does not take the press, the
    // nearest ancestor gets it, as when the text lies inside the control.
    if (found && (pressElement(*found) || pressNearestAncestor(*found)))
      return true;
  }
  return false;
}

// ---- Commands -------------------------------------------------------------

core::Task<ClaudeDesktopResult<std::string>> ClaudeDesktopAccessibilityBridge::runSidebarToggle(TraceContext trace) {
  // This copy keeps the flag readable after the bridge is gone. After the wait in the loop below,
  // the flag must be tested before any member is used.
  std::shared_ptr<bool> alive = alive_;
  if (!accessibilityTrusted())
    co_return core::fail(Failure::accessibilityDenied);
  const std::optional<pid_t> process = runningApplication();
  if (!process)
    co_return core::fail(Failure::desktopMissing);
  // The result of this key is not checked; the toggle goes on even if it could not be posted.
  postKey(automation::InjectedKeyStroke{escapeKeyCode}, *process);

  // The state is read from the button's label: a "collapse sidebar" button means the sidebar is
  // open, and its absence is taken as closed.
  const bool wasOpen = labelledButtonExists("collapse sidebar", trace);
  if (!pressFirstLabelledControl({wasOpen ? "collapse sidebar" : "open sidebar"}, trace))
    co_return core::fail(Failure::actionFailed);

  // Success is judged by the opposite label appearing, not by the press being accepted.
  const std::string expected = wasOpen ? "open sidebar" : "collapse sidebar";
  for (int check = 1; check <= confirmationChecks; ++check) {
    // The first check runs at once and the waits lie between checks, so 5 checks would mean 4
    // waits.
    if (check > 1) {
      co_await core::delay(confirmationInterval);
      if (!*alive)
        co_return core::fail(Failure::actionFailed);
    }
    if (labelledButtonExists(expected, trace))
      co_return std::string(wasOpen ? "Sidebar hidden" : "Sidebar shown");
  }
  co_return core::fail(Failure::actionFailed);
}

core::Task<ClaudeDesktopResult<std::string>> ClaudeDesktopAccessibilityBridge::navigateTask(bool forward,
                                                                                             TraceContext trace) {
  std::shared_ptr<bool> alive = alive_;
  auto activating = activateClaude();
  auto activated = co_await std::move(activating);
  // There are two layers of result. The outer one is the awaited task itself and gives a general
  // failure; the inner one is the answer from activateClaude, whose error is passed on unchanged.
  if (!*alive || !activated)
    co_return core::fail(Failure::actionFailed);
  if (!*activated)
    co_return core::Unexpected<ClaudeDesktopBridgeError>(std::move(*activated).error());
  if (!accessibilityTrusted())
    co_return core::fail(Failure::accessibilityDenied);
  const std::optional<pid_t> process = runningApplication();
  if (!process)
    co_return core::fail(Failure::desktopMissing);

  // The target must be read before the key is posted, or there would be nothing to compare with.
  // If it cannot be read, this stays empty and the first composer that can be read afterwards
  // counts as success.
  std::optional<ClaudeComposerTarget> before;
  if (auto inspection = inspectVisibleComposer(trace))
    before = std::move(inspection->target);
  // Both directions post the same key; the last flag is set only when going back.
  if (!postKey(automation::InjectedKeyStroke{tabKeyCode, false, true, false, !forward}, *process))
    co_return core::fail(Failure::actionFailed);

  for (int check = 1; check <= confirmationChecks; ++check) {
    if (check > 1) {
      co_await core::delay(confirmationInterval);
      if (!*alive)
        co_return core::fail(Failure::actionFailed);
    }
    auto inspection = inspectVisibleComposer(trace);
    if (!inspection)
      continue;
    // Starting on task A, checks that still read A go on waiting and the first that reads B ends
    // the command. If the target never changes, the command fails after the last check, though the
    // key was posted.
    if (!before || *before != inspection->target)
      co_return std::string(forward ? "Next Claude task" : "Previous Claude task");
  }
  co_return core::fail(Failure::actionFailed);
}

core::Task<ClaudeDesktopResult<void>>
ClaudeDesktopAccessibilityBridge::selectSessionSlot(std::int64_t slotIndex,
                                                    std::optional<std::string> expectedSessionID,
                                                    TraceContext trace) {
  std::shared_ptr<bool> alive = alive_;
  // An invoker, when set, takes the place of activation and key stroke. It receives the slot
  // number as given, without the range test of the keyboard path.
  if (sessionSlotInvoker) {
    // A stopped command ends here, as at any wait.
    co_await core::delay(core::Nanoseconds{0});
    auto invoking = sessionSlotInvoker(slotIndex);
    auto invoked = co_await std::move(invoking);
    if (!*alive || !invoked)
      co_return core::fail(Failure::actionFailed);
    if (!*invoked)
      co_return std::move(*invoked);
    co_await core::delay(core::Nanoseconds{0});
    if (!*alive)
      co_return core::fail(Failure::actionFailed);
    // The visible session is confirmed here only if a target provider is set as well; otherwise a
    // successful invocation alone is reported as success.
    if (expectedSessionID && visibleComposerTargetProvider) {
      auto waiting = waitForVisibleSession(*expectedSessionID, trace);
      auto waited = co_await std::move(waiting);
      if (!waited)
        co_return core::fail(Failure::actionFailed);
      co_return std::move(*waited);
    }
    co_return ClaudeDesktopResult<void>{};
  }

  if (!accessibilityTrusted())
    co_return core::fail(Failure::accessibilityDenied);
  // Slots count from zero, so with n key codes 0 to n-1 are accepted. Testing before the cast
  // keeps a negative slot from becoming a huge index, and testing before activation keeps a bad
  // slot from bringing Claude forward.
  if (slotIndex < 0 || slotIndex >= static_cast<std::int64_t>(slotKeyCodes.size()))
    co_return core::fail(Failure::sessionUnavailable);
  co_await core::delay(core::Nanoseconds{0});
  auto activating = activateClaude();
  auto activated = co_await std::move(activating);
  if (!*alive || !activated)
    co_return core::fail(Failure::actionFailed);
  if (!*activated)
    co_return std::move(*activated);
  co_await core::delay(core::Nanoseconds{0});
  if (!*alive)
    co_return core::fail(Failure::actionFailed);
  // Looked up after activation, so the key goes to the process running at that point.
  const std::optional<pid_t> process = runningApplication();
  if (!process)
    co_return core::fail(Failure::actionFailed);
  automation::InjectedKeyStroke stroke{slotKeyCodes[static_cast<std::size_t>(slotIndex)]};
  stroke.command = true;
  if (!postKey(stroke, *process))
    co_return core::fail(Failure::actionFailed);
  // Without an expected session, success means only that the key was posted.
  if (expectedSessionID) {
    auto waiting = waitForVisibleSession(*expectedSessionID, trace);
    auto waited = co_await std::move(waiting);
    if (!waited)
      co_return core::fail(Failure::actionFailed);
    co_return std::move(*waited);
  }
  co_return ClaudeDesktopResult<void>{};
}

// Waits until the composer shows the given session in two checks running, so a target seen only
// for a moment does not count.
core::Task<ClaudeDesktopResult<void>> ClaudeDesktopAccessibilityBridge::waitForVisibleSession(std::string sessionID,
                                                                                              TraceContext trace) {
  std::shared_ptr<bool> alive = alive_;
  const ClaudeComposerTarget wanted = ClaudeComposerTarget::session(sessionID);
  int matchesInARow = 0;
  for (int check = 1; check <= visibleSessionChecks; ++check) {
    // A stopped wait ends at this sleep with the cancellation.
    co_await core::delay(visibleSessionInterval);
    if (!*alive)
      co_return core::fail(Failure::actionFailed);
    auto inspection = inspectVisibleComposer(trace);
    if (inspection && inspection->target == wanted) {
      // A different target or an unreadable composer starts the count over: match, miss, match,
      // match succeeds at the fourth check. At least two intervals therefore pass before success.
      if (++matchesInARow == 2)
        co_return ClaudeDesktopResult<void>{};
    } else {
      matchesInARow = 0;
    }
  }
  co_return core::fail(Failure::sessionUnavailable);
}

} // namespace vesk::clients
