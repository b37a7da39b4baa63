/*
 * Finds the task rows in the left sidebar of the application's window through the accessibility
 * interface and returns their titles from top to bottom. A first call searches the window for the
 * sidebar and its lists, caches those elements and watches them; later calls read the rows again
 * from the cached elements and search anew when the number of rows differs. Notifications are
 * passed to the main executor, where they may drop the cache before onChange_ is posted. Searches
 * that get as far as looking for the sidebar are reported to the recorder. The cache and observer
 * state have no lock, so calls belong on the main thread.
 */
#include "clients/chatgpt/ChatGPTSidebarAccessibilityReader.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "automation/AccessibilityElementOperations.h"
#include "automation/AccessibilityRowOrder.h"
#include "observability/ObservabilityCenter.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

namespace {

using automation::AccessibilitySemanticNode;
using automation::AccessibilitySemanticSearchResult;
using platform::AccessibilityElement;
using platform::AccessibilityRect;
namespace obs = observability;

// installObserver registers these three names and handleNotification compares against them. The
// first and third make the cached elements stale; a layout change leaves them usable.
constexpr std::string_view childrenChanged = "AXChildrenChanged";
constexpr std::string_view layoutChanged = "AXLayoutChanged";
constexpr std::string_view elementDestroyed = "AXUIElementDestroyed";

using platform::standardized;

double minX(AccessibilityRect rect) { return standardized(rect).origin.x; }
double maxX(AccessibilityRect rect) {
  rect = standardized(rect);
  return rect.origin.x + rect.size.width;
}
double minY(AccessibilityRect rect) { return standardized(rect).origin.y; }
double width(AccessibilityRect rect) { return std::abs(rect.size.width); }

// Rectangles that only touch at an edge do not intersect.
bool intersects(AccessibilityRect a, AccessibilityRect b) {
  // A rectangle of zero width or height lying strictly inside the other still counts: x 5 with
  // width 0 against 0 to 10 passes, as 5 < 10 and 0 < 5. Searches therefore still enter such
  // nodes.
  a = standardized(a);
  b = standardized(b);
  return a.origin.x < b.origin.x + b.size.width && b.origin.x < a.origin.x + a.size.width &&
         a.origin.y < b.origin.y + b.size.height && b.origin.y < a.origin.y + a.size.height;
}

// The shared title rule over a search node's cached reads. The title reads
// only single attributes.
class NodeAttributeReader final : public automation::AccessibilityAttributeReader {
public:
  explicit NodeAttributeReader(AccessibilitySemanticNode &node) : node_(node) {}
  std::optional<platform::AccessibilityValue> read(std::string_view attribute) override {
    return node_.valueAttribute(attribute);
  }
  std::optional<std::int64_t> count(std::string_view) override { return std::nullopt; }
  std::optional<std::vector<AccessibilityElement>> elements(std::string_view, std::int64_t,
                                                            std::int64_t) override {
    return std::nullopt;
  }

private:
  // Held by reference, so the node must outlive the reader. In recognizeTaskRow both live on the
  // stack, with the node declared first.
  AccessibilitySemanticNode &node_;
};

// A task row is a group holding one button as wide as the container, give
// or take 40 points, whose text is the task's title.
std::optional<ChatGPTSidebarRow> recognizeTaskRow(AccessibilitySemanticNode &element, std::int64_t number,
                                                AccessibilityRect container) {
  if (element.attribute("AXRole") != "AXGroup")
    return std::nullopt;
  auto children = element.limitedChildren(1);
  if (children.size() != 1)
    return std::nullopt;
  AccessibilitySemanticNode &button = children.front();
  NodeAttributeReader reader(button);
  std::optional<std::string> title = automation::accessibilityTitle(reader);
  if (button.attribute("AXRole") != "AXButton")
    return std::nullopt;
  auto frame = button.frame();
  if (!frame)
    return std::nullopt;
  // The exact limits for a container from x 0 to 300: the button is 260 to 300 wide, starts at 0
  // or later and ends at 304 or earlier. The 4 points of slack apply to the right edge alone.
  const double buttonWidth = width(*frame);
  const double containerWidth = width(container);
  if (minX(*frame) < minX(container) || maxX(*frame) > maxX(container) + 4 ||
      buttonWidth < containerWidth - 40 || buttonWidth > containerWidth)
    return std::nullopt;
  // Without a title there is nothing to show, so such a button is not counted as a row either.
  if (!title || title->empty())
    return std::nullopt;
  return ChatGPTSidebarRow{std::move(*title), *frame, number};
}


} // namespace

// Rows are gathered list by list, which need not be their order on screen. The top edge decides,
// and the discovery order is passed along as the second criterion.
void sortCodexSidebarRows(std::vector<ChatGPTSidebarRow> &rows) {
  automation::sortRowsTopToBottom(
      rows, [](const ChatGPTSidebarRow &row) { return minY(row.frame); },
      [](const ChatGPTSidebarRow &row) { return row.discoveryOrder; });
}

ChatGPTSidebarAccessibilityReader::ApplicationLookup ChatGPTSidebarAccessibilityReader::runningApplicationLookup(platform::Workspace &workspace) {
  return runningApplicationProcessLookup(workspace, std::string(bundleIdentifier));
}

ChatGPTSidebarAccessibilityReader::SearchRecorder ChatGPTSidebarAccessibilityReader::sharedCenterRecorder() {
  return sharedCenterAccessibilitySearchRecorder(observability::ObservabilityDomain::codex);
}

// recordSearch may be empty, since it is tested before use. The trust check and the application
// lookup are called without such a test and must be set. Callbacks hold self_ weakly and reach the
// reader through its pointer, so they do not keep the reader alive.
ChatGPTSidebarAccessibilityReader::ChatGPTSidebarAccessibilityReader(
    platform::AccessibilityService &accessibility, core::Executor &mainExecutor, TrustCheck accessibilityTrusted,
    ApplicationLookup runningApplication, SearchRecorder recordSearch, core::MonotonicClock clock)
    : accessibility_(accessibility), mainExecutor_(mainExecutor),
      accessibilityTrusted_(std::move(accessibilityTrusted)), runningApplication_(std::move(runningApplication)),
      recordSearch_(std::move(recordSearch)), finder_(accessibility, std::move(clock)),
      self_(std::make_shared<WeakSelf>(WeakSelf{this})) {}

ChatGPTSidebarAccessibilityReader::~ChatGPTSidebarAccessibilityReader() {
  // The observer goes first, on this (the main) thread; a notification
  // already queued then finds no reader.
  removeObserver();
  self_->reader = nullptr;
}

// Returns no value when access is not granted, the application is not running, or no sidebar with
// rows is found; a returned vector therefore holds at least one title and at most rowLimit.
std::optional<std::vector<std::string>>
ChatGPTSidebarAccessibilityReader::visibleTaskTitles(const std::optional<obs::ObservabilityTraceContext> &trace) {
  if (!accessibilityTrusted_()) {
    reset();
    return std::nullopt;
  }
  std::optional<pid_t> processIdentifier = runningApplication_();
  if (!processIdentifier) {
    reset();
    return std::nullopt;
  }
  // Elements belong to one process, so a restarted application makes the cache useless. The reset
  // also clears the stored identifier, which is why the new one is assigned after it.
  if (cachedProcessIdentifier_ != processIdentifier)
    reset();
  cachedProcessIdentifier_ = processIdentifier;

  if (!cachedSidebar_) {
    cachedSidebar_ = discoverSidebar(*processIdentifier, trace);
    if (!cachedSidebar_)
      return std::nullopt;
  }
  // The rows are read again even with a cached sidebar, so a renamed task shows its new title
  // without another search.
  auto rows = taskRows(cachedSidebar_->root, cachedSidebar_->taskLists);
  if (rows.size() != cachedSidebar_->discoveredRowCount) {
    // The sidebar changed since it was found. Discovery stops at six rows
    // while a read takes up to six from each list, so lists holding more
    // than six rows together come here on every read.
    removeObserver();
    // The old observer had to go first: installObserver leaves an existing one in place, and the
    // newly found elements would go unwatched. The count is not compared again after this, so one
    // call searches at most twice.
    cachedSidebar_ = discoverSidebar(*processIdentifier, trace);
    if (!cachedSidebar_)
      return std::nullopt;
    rows = taskRows(cachedSidebar_->root, cachedSidebar_->taskLists);
  }
  if (rows.empty())
    return std::nullopt;
  std::vector<std::string> titles;
  // The limit is needed here because taskRows applies it to each list and not to the total: two
  // lists of four rows give eight.
  for (std::size_t index = 0; index < rows.size() && index < rowLimit; ++index)
    titles.push_back(rows[index].title);
  return titles;
}

// Keeps the process identifier, unlike reset. The next call to visibleTaskTitles finds no cached
// sidebar, searches again and installs a new observer.
void ChatGPTSidebarAccessibilityReader::stopObserving() {
  cachedSidebar_.reset();
  removeObserver();
}

void ChatGPTSidebarAccessibilityReader::reset() {
  cachedProcessIdentifier_.reset();
  cachedSidebar_.reset();
  removeObserver();
}

void ChatGPTSidebarAccessibilityReader::removeObserver() {
  // Cancels each registration.
  observer_.clear();
}

// Narrows down in steps: the focused window or else the main one, groups shaped like a sidebar,
// the narrowest of those, then the task lists inside it. A missing window or window frame ends it
// before a search has run, so nothing is recorded in that case.
std::optional<ChatGPTSidebarAccessibilityReader::CachedSidebar>
ChatGPTSidebarAccessibilityReader::discoverSidebar(pid_t processIdentifier,
                                                 const std::optional<obs::ObservabilityTraceContext> &trace) {
  AccessibilityElement application = automation::accessibilityApplicationElement(accessibility_, processIdentifier);
  auto window = automation::accessibilityAttributeValue<AccessibilityElement>(accessibility_, "AXFocusedWindow",
                                                                              application);
  if (!window)
    window = automation::accessibilityAttributeValue<AccessibilityElement>(accessibility_, "AXMainWindow",
                                                                           application);
  if (!window)
    return std::nullopt;
  auto windowFrame = automation::accessibilityFrame(accessibility_, *window);
  if (!windowFrame)
    return std::nullopt;
  const AccessibilityRect W = standardized(*windowFrame);

  automation::AccessibilitySemanticSelector selector;
  selector.roles = {"AXGroup"};
  automation::AccessibilityFrameConstraint frameConstraint;
  // For a window 1200 wide and 800 high, a candidate is 220 to 500 wide and at least 640 high.
  // Below a window width of 440 the maximum falls under the minimum and no group can match.
  frameConstraint.minimumWidth = 220;
  frameConstraint.maximumWidth = std::min(0.5 * W.size.width, 500.0);
  frameConstraint.minimumHeight = 0.8 * W.size.height;
  selector.constraints.push_back({automation::AccessibilityAttributeConstraint::Frame{frameConstraint}});
  // Limits the search to the area where a sidebar can lie. For the same window at x 100 the strip
  // runs from 96 to 600, and 600 is where the widest candidate would end if it began at the
  // window's edge.
  const AccessibilityRect leftStrip{{W.origin.x - 4, W.origin.y - 4},
                                    {std::min(0.5 * W.size.width + 4, 504.0), W.size.height + 8}};
  // The starting node is entered whatever its frame. A node without a readable frame is entered
  // too, since its children may still have usable ones.
  auto descend = [&](AccessibilitySemanticNode &node, std::int64_t depth) {
    if (depth == 0)
      return true;
    auto frame = node.frame();
    return !frame || intersects(*frame, leftStrip);
  };
  // The left edges must lie within 3 points of each other: with the window at 100, anything from
  // 97 to 103 passes. A group without a frame is turned down here, although the search may still
  // look inside it.
  auto accept = [&](AccessibilitySemanticNode &node) {
    auto frame = node.frame();
    return frame && std::abs(minX(*frame) - W.origin.x) <= 3;
  };
  const AccessibilitySemanticSearchResult sidebarSearch =
      finder_.search(window, selector, {14, 256}, automation::AccessibilitySearchCardinality::upTo(16),
                     automation::AccessibilityChildrenPolicy::all, {"AXPosition", "AXSize"}, 1, descend, {},
                     accept);
  if (sidebarSearch.matches.empty()) {
    recordSearch("sidebar", false, {&sidebarSearch}, trace);
    return std::nullopt;
  }

  // The narrowest match is the sidebar itself rather than a pane holding it.
  const AccessibilityElement *chosen = nullptr;
  double chosenWidth = std::numeric_limits<double>::infinity();
  for (const auto &match : sidebarSearch.matches) {
    auto frame = automation::accessibilityFrame(accessibility_, match);
    // An unreadable frame counts as infinitely wide, so it loses to a readable one. The first
    // match is taken in any case, which leaves chosen set after the loop, and equal widths keep
    // the earlier match.
    double matchWidth = frame ? width(*frame) : std::numeric_limits<double>::infinity();
    if (!chosen || matchWidth < chosenWidth) {
      chosen = &match;
      chosenWidth = matchWidth;
    }
  }
  // Reads the frame again because the loop kept only the width, and infinity there may mean that
  // no frame could be read.
  auto sidebarFrame = automation::accessibilityFrame(accessibility_, *chosen);
  if (!sidebarFrame) {
    recordSearch("sidebar", false, {&sidebarSearch}, trace);
    return std::nullopt;
  }
  // Starts at the window's origin and takes its height; the sidebar supplies the width alone. It
  // serves both as the area to search and as the container that row buttons are measured against.
  const AccessibilityRect region{W.origin, {width(*sidebarFrame), W.size.height}};
  TaskLists found = findTaskLists(*chosen, region);

  std::vector<AccessibilityElement> watched{*chosen};
  watched.insert(watched.end(), found.lists.begin(), found.lists.end());
  // Comes before the check for empty rows, so a sidebar that has no tasks yet can still announce
  // its first one through onChange_.
  installObserver(watched);

  recordSearch("sidebar.rows", !found.rows.empty(), {&sidebarSearch, &found.search}, trace);
  if (found.rows.empty())
    return std::nullopt; // the observer stays
  // Made only when rows were found, so discoveredRowCount is at least 1. A later read that yields
  // nothing therefore differs from it and leads to a new search.
  return CachedSidebar{*chosen, std::move(found.lists), found.rows.size()};
}

ChatGPTSidebarAccessibilityReader::TaskLists
ChatGPTSidebarAccessibilityReader::findTaskLists(const AccessibilityElement &sidebar, AccessibilityRect region) {
  TaskLists found;
  automation::AccessibilitySemanticSelector selector;
  selector.roles = {"AXList"};
  auto descend = [&](AccessibilitySemanticNode &node, std::int64_t) {
    // A list is judged by its direct children, so lists nested inside it are not looked for.
    if (node.attribute("AXRole") == "AXList")
      return false;
    auto frame = node.frame();
    return !frame || intersects(*frame, region);
  };
  auto stop = [&](AccessibilitySemanticNode &, std::int64_t) { return found.rows.size() >= rowLimit; };
  auto accept = [&](AccessibilitySemanticNode &list) {
    std::vector<ChatGPTSidebarRow> listRows;
    auto children = list.limitedChildren(static_cast<std::int64_t>(rowLimit));
    // Numbers continue from the rows kept so far: with two rows kept, the children of the next
    // list count from 2. A child that is not a row still uses up its number.
    const auto first = static_cast<std::int64_t>(found.rows.size());
    for (std::size_t index = 0; index < children.size(); ++index)
      if (auto row = recognizeTaskRow(children[index], first + static_cast<std::int64_t>(index), region))
        listRows.push_back(std::move(*row));
    // A list without a task row is neither cached nor watched.
    if (listRows.empty())
      return false;
    found.lists.push_back(list.element());
    // With four rows kept and four more here, two are added and the rest dropped. The list itself
    // was stored whole, so taskRows will read all four of its rows.
    for (auto &row : listRows)
      if (found.rows.size() < rowLimit)
        found.rows.push_back(std::move(row));
    return true;
  };
  found.search = finder_.search(sidebar, selector, {14, 160}, automation::AccessibilitySearchCardinality::upTo(160),
                                automation::AccessibilityChildrenPolicy::all, {"AXPosition", "AXSize"}, 0,
                                descend, stop, accept);
  // Sorted after the cap, so the result is the first rows discovered put into screen order, not
  // necessarily the topmost rows of the sidebar.
  sortCodexSidebarRows(found.rows);
  if (found.rows.size() > rowLimit)
    found.rows.resize(rowLimit);
  return found;
}

// Reads the known lists without searching the window. If the sidebar's frame can no longer be read
// the result is empty, which visibleTaskTitles takes as a changed sidebar.
std::vector<ChatGPTSidebarRow>
ChatGPTSidebarAccessibilityReader::taskRows(const AccessibilityElement &root,
                                          const std::vector<AccessibilityElement> &taskLists) {
  auto container = automation::accessibilityFrame(accessibility_, root);
  if (!container)
    return {};
  // Fresh nodes, so that every attribute is read anew.
  auto counter = std::make_shared<automation::AccessibilitySearchCounter>();
  std::vector<ChatGPTSidebarRow> rows;
  for (const auto &list : taskLists) {
    const auto first = static_cast<std::int64_t>(rows.size());
    auto children = automation::accessibilityChildren(accessibility_, list, static_cast<std::int64_t>(rowLimit));
    for (std::size_t index = 0; index < children.size(); ++index) {
      AccessibilitySemanticNode node(accessibility_, children[index], counter);
      if (auto row = recognizeTaskRow(node, first + static_cast<std::int64_t>(index), *container))
        rows.push_back(std::move(*row));
    }
  }
  sortCodexSidebarRows(rows);
  return rows;
}

// Registers three notifications per element, so a sidebar with two lists asks for nine. An
// existing observer is left untouched; a caller that wants other elements watched has to remove it
// first.
void ChatGPTSidebarAccessibilityReader::installObserver(const std::vector<AccessibilityElement> &elements) {
  if (!observer_.empty())
    return;
  std::vector<platform::Subscription> registrations;
  // The callback must not capture this: work already queued on the executor can outlive the
  // reader. The executor is captured by reference and so has to outlive the registrations.
  std::weak_ptr<WeakSelf> weak = self_;
  for (const auto &element : elements) {
    for (std::string_view notification : {childrenChanged, layoutChanged, elementDestroyed}) {
      auto subscription = accessibility_.observe(
          element, notification, [weak, &executor = mainExecutor_](const AccessibilityElement &, std::string_view name) {
            // The name is copied into a string because the view may no longer be valid when the
            // posted work runs. Posting also means that handleNotification cancels the
            // registrations from the main executor, not from inside the notification callback.
            executor.post([weak, name = std::string(name)] {
              auto self = weak.lock();
              if (self && self->reader)
                self->reader->handleNotification(name);
            });
          });
      // Registrations that were refused are dropped. If none took hold, observer_ stays empty and
      // the next discovery tries again.
      if (subscription.isActive())
        registrations.push_back(std::move(subscription));
    }
  }
  observer_ = std::move(registrations);
}

// After a change of children or a destroyed element the observer is gone too, so nothing more is
// reported until visibleTaskTitles runs again and finds the sidebar. A layout change keeps both,
// as the next read fetches fresh frames from the same elements.
void ChatGPTSidebarAccessibilityReader::handleNotification(std::string_view notification) {
  if (notification == childrenChanged || notification == elementDestroyed) {
    cachedSidebar_.reset();
    removeObserver();
  }
  if (onChange_)
    mainExecutor_.post(onChange_);
}

// Time, visited nodes and reads are summed over the searches, while the outcome, attempts, failed
// reads and exhaustion come from the last one. The searches must therefore be passed in the order
// they ran.
void ChatGPTSidebarAccessibilityReader::recordSearch(
    std::string_view selectorID, bool found, const std::vector<const AccessibilitySemanticSearchResult *> &searches,
    const std::optional<obs::ObservabilityTraceContext> &trace) {
  if (!recordSearch_ || searches.empty())
    return;
  const AccessibilitySemanticSearchResult &last = *searches.back();
  std::uint64_t elapsedNanoseconds = 0;
  std::int64_t visited = 0;
  std::int64_t reads = 0;
  for (const auto *search : searches) {
    elapsedNanoseconds += search->metrics.elapsedNanoseconds;
    visited += search->metrics.visitedCount;
    reads += search->metrics.attributeReadCount;
  }
  const bool exhausted = last.metrics.budgetExhausted;
  // A search that found rows but used up its budget counts as succeeded, yet is still logged as a
  // warning with a code such as "accessibility.search.sidebar.rows.budgetExhausted".
  const bool poor = !found || exhausted;
  const std::string outcomeName(core::enumName(last.outcome));

  ChatGPTSidebarSearchEvent event;
  event.severity = poor ? obs::ObservabilitySeverity::warning : obs::ObservabilitySeverity::info;
  event.trace = trace;
  event.outcome = found ? obs::ObservabilityOutcome::succeeded : obs::ObservabilityOutcome::failed;
  if (poor)
    event.failureCode = "accessibility.search." + std::string(selectorID) + "." +
                        (exhausted ? std::string("budgetExhausted") : outcomeName);
  // Converted after summing, so fractions are not lost twice: 1.6 ms and 0.7 ms give 2, where
  // converting each first would give 1.
  event.durationMilliseconds = static_cast<std::int64_t>(elapsedNanoseconds / 1'000'000);
  event.metrics = obs::ObservabilityAccessibilityMetrics(selectorID, outcomeName, visited, reads,
                                                         last.metrics.attributeFailureCount, last.metrics.attempts,
                                                         exhausted);
  // The recorder is copied into the posted work along with the event, so the report does not
  // depend on the reader still existing.
  mainExecutor_.post([record = recordSearch_, event = std::move(event)] { record(event); });
}

} // namespace vesk::clients
