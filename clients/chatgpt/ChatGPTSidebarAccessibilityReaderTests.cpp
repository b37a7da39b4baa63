#include "clients/chatgpt/ChatGPTSidebarAccessibilityReader.h"

#include <gtest/gtest.h>

#include <memory>

#include "clients/chatgpt/testing/FakeChatGPTWindow.h"
#include "core/Executor.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace {

using namespace vesk::clients;
using vesk::clients::chatgpt::testing::FakeChatGPTWindow;
using vesk::clients::chatgpt::testing::FakeRowText;
using vesk::platform::SimulatedElementRef;
using Titles = std::vector<std::string>;
namespace obs = vesk::observability;

// The application with a 1,200 by 800 point window at (100, 50), and a
// reader watching it on a manual main executor with a still clock.
struct SidebarFixture {
  vesk::core::ManualExecutor main;
  vesk::platform::SimulatedDesktop desktop{main};
  FakeChatGPTWindow app{desktop, {100, 50, 1200, 800}};
  bool trusted = true;
  bool running = true;
  std::vector<ChatGPTSidebarSearchEvent> events;
  int changes = 0;
  std::unique_ptr<ChatGPTSidebarAccessibilityReader> reader = makeReader();

  std::unique_ptr<ChatGPTSidebarAccessibilityReader> makeReader() {
    auto lookup = ChatGPTSidebarAccessibilityReader::runningApplicationLookup(desktop);
    auto made = std::make_unique<ChatGPTSidebarAccessibilityReader>(
        desktop, main, [this] { return trusted; },
        [this, lookup] { return running ? lookup() : std::nullopt; },
        [this](const ChatGPTSidebarSearchEvent &event) { events.push_back(event); },
        [] { return vesk::core::Instant{}; });
    made->setOnChange([this] { ++changes; });
    return made;
  }

  // A 240-point sidebar at the window's edge with one list of `titles`,
  // rows 30 points apart.
  SimulatedElementRef standardSidebar(const Titles &titles, SimulatedElementRef *listOut = nullptr) {
    auto sidebar = app.addGroup(0, 240);
    auto list = app.addList(sidebar);
    double top = 60;
    for (const auto &title : titles) {
      app.addRow(list, title, top);
      top += 30;
    }
    if (listOut)
      *listOut = list;
    return sidebar;
  }

  std::optional<Titles> read(const std::optional<obs::ObservabilityTraceContext> &trace = std::nullopt) {
    auto titles = reader->visibleTaskTitles(trace);
    main.runUntilIdle();
    return titles;
  }

  std::vector<std::string> failureCodes() const {
    std::vector<std::string> codes;
    for (const auto &event : events)
      codes.push_back(event.failureCode.value_or("-"));
    return codes;
  }
};

TEST(ChatGPTSidebarAccessibilityReader, FindsTheNarrowestGroupAtTheWindowsLeftEdge) {
  struct Case {
    const char *name;
    std::vector<std::pair<double, double>> groups; // offset and width; rows go into the last
    std::optional<Titles> expected;
    const char *failureCode;
  };
  const Titles rows = {"One", "Two"};
  for (const auto &[name, groups, expected, failureCode] : {
           Case{"at the edge", {{0, 240}}, rows, "-"},
           Case{"2 points in", {{2, 240}}, rows, "-"},
           Case{"5 points in", {{5, 240}}, std::nullopt, "accessibility.search.sidebar.noMatch"},
           Case{"narrower than 220", {{0, 210}}, std::nullopt, "accessibility.search.sidebar.noMatch"},
           Case{"wider than 500", {{0, 520}}, std::nullopt, "accessibility.search.sidebar.noMatch"},
           // The 260-point group is chosen: against a 300-point container its
           // 250-point buttons would be no rows.
           Case{"300 then 260", {{0, 300}, {0, 260}}, rows, "-"},
           Case{"260 then 300", {{0, 260}, {0, 300}}, std::nullopt, "accessibility.search.sidebar.rows.noMatch"},
       }) {
    SidebarFixture fixture;
    SimulatedElementRef last;
    for (const auto &[offset, width] : groups)
      last = fixture.app.addGroup(offset, width);
    auto list = fixture.app.addList(last);
    fixture.app.addRow(list, "One", 60);
    fixture.app.addRow(list, "Two", 90);
    EXPECT_EQ(fixture.read(), expected) << name;
    ASSERT_EQ(fixture.events.size(), 1u) << name;
    EXPECT_EQ(fixture.failureCodes().front(), failureCode) << name;
  }
}

TEST(ChatGPTSidebarAccessibilityReader, RecognisesRowsByRoleGeometryAndText) {
  struct Case {
    const char *name;
    std::function<void(SidebarFixture &, const SimulatedElementRef &list)> addRow;
    bool isRow;
  };
  for (const auto &[name, addRow, isRow] : {
           Case{"10 points narrower", [](auto &f, auto &list) { f.app.addRow(list, "Row", 60, FakeRowText::title, 0, 10); },
                true},
           Case{"exactly 40 narrower", [](auto &f, auto &list) { f.app.addRow(list, "Row", 60, FakeRowText::title, 0, 40); },
                true},
           Case{"50 points narrower", [](auto &f, auto &list) { f.app.addRow(list, "Row", 60, FakeRowText::title, 0, 50); },
                false},
           Case{"1 point wider", [](auto &f, auto &list) { f.app.addRow(list, "Row", 60, FakeRowText::title, 0, -1); },
                false},
           Case{"starting left of the sidebar",
                [](auto &f, auto &list) { f.app.addRow(list, "Row", 60, FakeRowText::title, -1, 10); }, false},
           Case{"ending 4 points past it",
                [](auto &f, auto &list) { f.app.addRow(list, "Row", 60, FakeRowText::title, 14, 10); }, true},
           Case{"ending 5 points past it",
                [](auto &f, auto &list) { f.app.addRow(list, "Row", 60, FakeRowText::title, 15, 10); }, false},
           Case{"text in the description",
                [](auto &f, auto &list) { f.app.addRow(list, "Row", 60, FakeRowText::description); }, true},
           Case{"text in the value", [](auto &f, auto &list) { f.app.addRow(list, "Row", 60, FakeRowText::value); },
                true},
           Case{"all blank", [](auto &f, auto &list) { f.app.addRow(list, " \n\t ", 60); }, false},
           Case{"a link, not a button",
                [](auto &f, auto &list) {
                  auto row = f.app.addRow(list, "Row", 60);
                  FakeChatGPTWindow::button(row)->attribute("AXRole", "AXLink");
                },
                false},
           Case{"a cell, not a group",
                [](auto &f, auto &list) { f.app.addRow(list, "Row", 60)->attribute("AXRole", "AXCell"); }, false},
           Case{"the button's frame unreadable",
                [](auto &f, auto &list) { FakeChatGPTWindow::button(f.app.addRow(list, "Row", 60))->failRead("AXSize"); },
                false},
       }) {
    SidebarFixture fixture;
    auto sidebar = fixture.app.addGroup(0, 240);
    auto list = fixture.app.addList(sidebar);
    addRow(fixture, list);
    EXPECT_EQ(fixture.read(), isRow ? std::optional<Titles>(Titles{"Row"}) : std::nullopt) << name;
  }
  // The title is normalised, and blank text falls through to the next attribute.
  SidebarFixture fixture;
  SimulatedElementRef list;
  fixture.standardSidebar({}, &list);
  auto row = fixture.app.addRow(list, "  Fix \n the   build ", 60);
  FakeChatGPTWindow::button(row)->title("   ")->description("Fix \n the   build ");
  EXPECT_EQ(fixture.read(), (Titles{"Fix the build"}));
}

TEST(ChatGPTSidebarAccessibilityReader, OrdersRowsTopFirstWithAOnePointTolerance) {
  // Two lists side by side in one sidebar; the second list's row is found
  // later, so within a point it comes after.
  for (const auto &[gap, expected] : {std::pair{0.5, Titles{"First list", "Second list"}},
                                      std::pair{2.0, Titles{"Second list", "First list"}}}) {
    SidebarFixture fixture;
    auto sidebar = fixture.app.addGroup(0, 240);
    auto first = fixture.app.addList(sidebar);
    auto second = fixture.app.addList(sidebar);
    fixture.app.addRow(first, "First list", 100);
    fixture.app.addRow(second, "Second list", 100 - gap);
    EXPECT_EQ(fixture.read(), expected) << gap;
  }
}

TEST(ChatGPTSidebarAccessibilityReader, FallsBackToTheMainWindowAndNeedsAWindowFrame) {
  SidebarFixture fixture;
  fixture.standardSidebar({"Only"});
  fixture.app.application()->removeAttribute("AXFocusedWindow");
  fixture.app.application()->attribute("AXMainWindow", fixture.app.window()->reference());
  EXPECT_EQ(fixture.read(), (Titles{"Only"}));

  SidebarFixture unframed;
  unframed.standardSidebar({"Only"});
  unframed.app.window()->failRead("AXPosition");
  EXPECT_EQ(unframed.read(), std::nullopt);
  // A missing window or window frame records no search.
  EXPECT_TRUE(unframed.events.empty());
}

TEST(ChatGPTSidebarAccessibilityReader, KeepsTheSidebarUntilItChanges) {
  SidebarFixture fixture;
  SimulatedElementRef list;
  auto sidebar = fixture.standardSidebar({"A", "B", "C"}, &list);
  ASSERT_EQ(fixture.read(), (Titles{"A", "B", "C"}));
  ASSERT_TRUE(fixture.reader->hasCachedSidebar());
  ASSERT_TRUE(fixture.reader->isObserving());

  // A renamed row is read from the cache, without a new discovery.
  FakeChatGPTWindow::setText(list->childElements()[1], "B2");
  EXPECT_EQ(fixture.read(), (Titles{"A", "B2", "C"}));
  EXPECT_EQ(fixture.events.size(), 1u);

  // A new row changes the count: the sidebar is discovered again.
  fixture.app.addRow(list, "D", 150);
  EXPECT_EQ(fixture.read(), (Titles{"A", "B2", "C", "D"}));
  EXPECT_EQ(fixture.events.size(), 2u);

  // Layout changes keep the cache; children changes and destruction empty it.
  struct Step {
    const char *name;
    std::function<void()> post;
    bool keepsCache;
  };
  for (const auto &[name, post, keepsCache] : {
           Step{"layout of the sidebar", [&] { fixture.app.layoutChanged(sidebar); }, true},
           Step{"children of the list", [&] { fixture.app.childrenChanged(list); }, false},
           Step{"children of the sidebar", [&] { fixture.app.childrenChanged(sidebar); }, false},
           Step{"the list destroyed", [&] { fixture.app.destroyed(list); }, false},
       }) {
    if (!fixture.reader->hasCachedSidebar()) {
      // The list may be gone: give the sidebar a fresh one.
      if (list->parent() == nullptr) {
        list = fixture.app.addList(sidebar);
        fixture.app.addRow(list, "E", 60);
      }
      ASSERT_TRUE(fixture.read()) << name;
    }
    const int changesBefore = fixture.changes;
    post();
    fixture.main.runUntilIdle();
    EXPECT_EQ(fixture.changes, changesBefore + 1) << name;
    EXPECT_EQ(fixture.reader->hasCachedSidebar(), keepsCache) << name;
    EXPECT_EQ(fixture.reader->isObserving(), keepsCache) << name;
  }
}

TEST(ChatGPTSidebarAccessibilityReader, StartsOverWithoutTrustWithoutTheApplicationAndForANewProcess) {
  SidebarFixture fixture;
  fixture.standardSidebar({"Old"});
  ASSERT_EQ(fixture.read(), (Titles{"Old"}));

  fixture.trusted = false;
  EXPECT_EQ(fixture.read(), std::nullopt);
  EXPECT_FALSE(fixture.reader->hasCachedSidebar());
  EXPECT_FALSE(fixture.reader->isObserving());
  fixture.trusted = true;
  EXPECT_EQ(fixture.read(), (Titles{"Old"}));

  fixture.running = false;
  EXPECT_EQ(fixture.read(), std::nullopt);
  EXPECT_FALSE(fixture.reader->hasCachedSidebar());
  EXPECT_FALSE(fixture.reader->isObserving());
  fixture.running = true;
  EXPECT_EQ(fixture.read(), (Titles{"Old"}));

  // A relaunched application: the old window's elements no longer answer,
  // and the new one's sidebar is found.
  auto oldWindow = fixture.app.window();
  fixture.app.replaceProcess();
  fixture.standardSidebar({"New 1", "New 2"});
  EXPECT_EQ(fixture.read(), (Titles{"New 1", "New 2"}));
  // The old sidebar's observer went with the old process.
  const int changesBefore = fixture.changes;
  fixture.desktop.postNotification(oldWindow->childElements().front(), "AXLayoutChanged");
  fixture.main.runUntilIdle();
  EXPECT_EQ(fixture.changes, changesBefore);
}

TEST(ChatGPTSidebarAccessibilityReader, StopObservingForgetsTheSidebar) {
  SidebarFixture fixture;
  auto sidebar = fixture.standardSidebar({"A"});
  ASSERT_EQ(fixture.read(), (Titles{"A"}));
  fixture.reader->stopObserving();
  EXPECT_FALSE(fixture.reader->hasCachedSidebar());
  EXPECT_FALSE(fixture.reader->isObserving());
  fixture.app.layoutChanged(sidebar);
  fixture.main.runUntilIdle();
  EXPECT_EQ(fixture.changes, 0);
  EXPECT_EQ(fixture.read(), (Titles{"A"}));
  EXPECT_EQ(fixture.events.size(), 2u);
}

TEST(ChatGPTSidebarAccessibilityReader, KeepsTheDocumentedQuirks) {
  // Lists holding more than six rows together: every read discovers again,
  // and the titles are the first six rows read after that discovery.
  SidebarFixture crowded;
  auto sidebar = crowded.app.addGroup(0, 240, 400);
  auto lower = crowded.app.addGroup(0, 240, 400);
  (void)lower;
  auto first = crowded.app.addList(sidebar);
  auto second = crowded.app.addList(sidebar);
  for (int index = 0; index < 4; ++index) {
    crowded.app.addRow(first, "First " + std::to_string(index), 60 + 30 * index);
    crowded.app.addRow(second, "Second " + std::to_string(index), 400 + 30 * index);
  }
  // The sidebar must be at least 80% of the window's height.
  sidebar->frame(100, 50, 240, 800);
  const Titles expected = {"First 0", "First 1", "First 2", "First 3", "Second 0", "Second 1"};
  EXPECT_EQ(crowded.read(), expected);
  EXPECT_EQ(crowded.read(), expected);
  EXPECT_EQ(crowded.events.size(), 3u);

  // A sidebar without rows: nothing, no cache, but the observer stays, and a
  // later discovery keeps it rather than watching the new lists.
  SidebarFixture empty;
  auto emptySidebar = empty.standardSidebar({});
  EXPECT_EQ(empty.read(), std::nullopt);
  EXPECT_FALSE(empty.reader->hasCachedSidebar());
  EXPECT_TRUE(empty.reader->isObserving());
  auto rowsList = empty.app.addList(emptySidebar);
  empty.app.addRow(rowsList, "Late", 60);
  EXPECT_EQ(empty.read(), (Titles{"Late"}));
  empty.app.layoutChanged(rowsList);
  empty.main.runUntilIdle();
  EXPECT_EQ(empty.changes, 0);
  // A list without rows is not watched; the sidebar itself is.
  empty.app.layoutChanged(emptySidebar);
  empty.main.runUntilIdle();
  EXPECT_EQ(empty.changes, 1);
}

TEST(ChatGPTSidebarAccessibilityReader, RecordsOneEventPerDiscoveryWithTheCallersTrace) {
  SidebarFixture fixture;
  fixture.standardSidebar({"A", "B"});
  const obs::ObservabilityTraceContext trace(vesk::core::Uuid::random());
  ASSERT_EQ(fixture.read(trace), (Titles{"A", "B"}));
  ASSERT_EQ(fixture.events.size(), 1u);
  const auto &found = fixture.events.front();
  EXPECT_EQ(found.trace, trace);
  EXPECT_EQ(found.severity, obs::ObservabilitySeverity::info);
  EXPECT_EQ(found.outcome, obs::ObservabilityOutcome::succeeded);
  EXPECT_EQ(found.failureCode, std::nullopt);
  EXPECT_EQ(found.durationMilliseconds, 0);
  EXPECT_EQ(found.metrics.selectorID.rawValue(), "sidebar.rows");
  EXPECT_EQ(found.metrics.searchOutcome.rawValue(), "matched");
  // The group search visits the window, the sidebar, the list and two rows
  // with their buttons (7); the list search the sidebar and the list (2).
  EXPECT_EQ(found.metrics.visitedCount, 9);
  EXPECT_GT(found.metrics.attributeReadCount, 0);
  EXPECT_EQ(found.metrics.attempts, 1);
  EXPECT_FALSE(found.metrics.budgetExhausted);

  // A cached read records nothing; the events are posted, not recorded inline.
  fixture.reader->stopObserving();
  fixture.reader->visibleTaskTitles();
  EXPECT_EQ(fixture.events.size(), 1u);
  fixture.main.runUntilIdle();
  ASSERT_EQ(fixture.events.size(), 2u);
  EXPECT_EQ(fixture.events.back().trace, std::nullopt);
}

TEST(ChatGPTSidebarAccessibilityReader, AListSearchOutOfBudgetIsAPoorSearch) {
  SidebarFixture fixture;
  auto sidebar = fixture.app.addGroup(0, 240);
  // Frameless groups ahead of the list use up the list search's 160 visits.
  for (int index = 0; index < 170; ++index)
    sidebar->child(vesk::platform::simulatedElement("AXGroup"));
  auto list = fixture.app.addList(sidebar);
  fixture.app.addRow(list, "Unreached", 60);
  EXPECT_EQ(fixture.read(), std::nullopt);
  ASSERT_EQ(fixture.events.size(), 1u);
  const auto &event = fixture.events.front();
  EXPECT_EQ(event.failureCode, "accessibility.search.sidebar.rows.budgetExhausted");
  EXPECT_EQ(event.severity, obs::ObservabilitySeverity::warning);
  EXPECT_EQ(event.outcome, obs::ObservabilityOutcome::failed);
  EXPECT_TRUE(event.metrics.budgetExhausted);
}

TEST(ChatGPTSidebarAccessibilityReader, ANotificationAfterTheReaderIsGoneDoesNothing) {
  SidebarFixture fixture;
  auto sidebar = fixture.standardSidebar({"A"});
  ASSERT_EQ(fixture.read(), (Titles{"A"}));
  // Queued while the reader lives, handled after it went.
  fixture.app.childrenChanged(sidebar);
  fixture.reader.reset();
  fixture.main.runUntilIdle();
  EXPECT_EQ(fixture.changes, 0);
  // And once gone, its observer is removed.
  fixture.app.layoutChanged(sidebar);
  EXPECT_EQ(fixture.main.runUntilIdle(), 0u);
}

TEST(CodexSidebarRows, SortingWithTheToleranceStaysInBounds) {
  // Tops creeping up by less than a point never chain into an ordering, so
  // the order depends on discovery; the sort must still end with every row.
  std::vector<ChatGPTSidebarRow> rows;
  for (int index = 0; index < 36; ++index)
    rows.push_back({"Row " + std::to_string(index), {{0, 100 - 0.9 * (index % 7)}, {200, 28}}, 35 - index});
  sortCodexSidebarRows(rows);
  ASSERT_EQ(rows.size(), 36u);
  std::set<std::string> titles;
  for (const auto &row : rows)
    titles.insert(row.title);
  EXPECT_EQ(titles.size(), 36u);
}

} // namespace
