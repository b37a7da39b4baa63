/*
 * Exercises the slot resolver from its smallest rule up: title clean-up, pairwise comparison, the
 * whole settings order, and then `resolve`, which chooses between the rows on screen and that
 * order. Small helpers build threads and sidebar states, and results are mostly compared as lists
 * of ids, so a wrong order, a lost thread and a repeated one all show up. Inputs are often
 * arranged against the expected order, by date, id or position in the list, so that a rule cannot
 * pass by accident. No state is shared between tests.
 */
#include "clients/codex/CodexAcrylicSlotResolver.h"

#include <gtest/gtest.h>

namespace {

using namespace vesk::clients;
namespace resolver = vesk::clients::CodexAcrylicSlotResolver;
using vesk::domain::CodexThreadDescriptor;
using vesk::domain::CodexThreadPhase;
using Mode = ChatGPTSidebarSortMode;
using ThreadPhase = CodexThreadPhase;

// The default folder "/nowhere" lies under no project root used here, so a thread joins a project
// only when a test gives it a folder or an explicit assignment.
CodexThreadDescriptor thread(std::string id, std::string title = "", double updated = 0,
                             ThreadPhase phase = ThreadPhase::idle, std::string cwd = "/nowhere") {
  CodexThreadDescriptor descriptor;
  descriptor.id = std::move(id);
  // Reads `descriptor.id`, not `id`, which the line before the last has already moved from. A
  // thread "x" without a title becomes "Title x", so default titles differ wherever ids do.
  descriptor.title = title.empty() ? "Title " + descriptor.id : std::move(title);
  descriptor.cwd = std::move(cwd);
  descriptor.updatedAt = vesk::core::Date(vesk::core::Seconds(updated));
  descriptor.phase = phase;
  return descriptor;
}

// Keeps order and duplicates, since both are part of what the tests compare.
std::vector<std::string> ids(const std::vector<CodexThreadDescriptor> &threads) {
  std::vector<std::string> result;
  for (const auto &entry : threads)
    result.push_back(entry.id);
  return result;
}

// The order of the arguments does not set the slot order: "b2", "b1" still come out as b1, b2 when
// b1 is newer.
ChatGPTSidebarState projectless(std::vector<std::string> threadIDs) {
  ChatGPTSidebarState state;
  state.projectlessThreadIDs = {threadIDs.begin(), threadIDs.end()};
  return state;
}

TEST(CodexAcrylicSlotResolver, NormalisesTitlesByTrimmingAndCollapsingWhiteSpaceOnly) {
  struct Case {
    const char *title;
    const char *expected;
  };
  // The second row shows that white space is more than ASCII: the no-break space and the em space
  // side by side form one run and become one plain space, as does the line separator. A title of
  // white space alone becomes empty.
  for (const auto &[title, expected] : {
           Case{"  Fix   the\tbuild \n", "Fix the build"},
           Case{"Fix\u00a0\u2003the\u2028build", "Fix the build"},
           Case{"Case Kept, punctuation: too!", "Case Kept, punctuation: too!"},
           Case{" \n\t ", ""},
       })
    EXPECT_EQ(resolver::normalizedTitle(title), expected) << title;
}

TEST(CodexAcrylicSlotResolver, PrecedesRanksInPriorityModeThenNewestThenSmallerID) {
  const std::set<std::string> unread = {"unread"};
  // The dates run against the ranks: approval 1, unread 2, active 3, the rest 9. Sorting by date
  // alone would give the reverse, so the priority cases pass only if the rank is compared first.
  auto approval = thread("approval", "", 1, ThreadPhase::waitingForApproval);
  auto input = thread("input", "", 1, ThreadPhase::waitingForInput);
  auto unreadThread = thread("unread", "", 2, ThreadPhase::idle);
  auto active = thread("active", "", 3, ThreadPhase::active);
  // Being unread is decided by the id set, not by the phase. This thread is `completedUnread` and
  // the newest, but its id is not in `unread`, so it still sorts after the active one.
  auto rest = thread("rest", "", 9, ThreadPhase::completedUnread);
  auto restOlder = thread("restOlder", "", 8, ThreadPhase::failed);
  // Shares date 8 with `restOlder`, which leaves only the id to decide between them.
  auto sameTimeSmaller = thread("a", "", 8, ThreadPhase::notLoaded);

  struct Case {
    const char *name;
    CodexThreadDescriptor a, b;
    Mode mode;
    bool expected;
  };
  // The last case keeps the ordering strict: a thread never precedes itself, which standard sort
  // algorithms demand of their comparator.
  for (const auto &[name, a, b, mode, expected] : {
           Case{"approval before unread", approval, unreadThread, Mode::priority, true},
           Case{"unread before active", unreadThread, active, Mode::priority, true},
           Case{"active before the rest", active, rest, Mode::priority, true},
           Case{"the rest after active", rest, active, Mode::priority, false},
           Case{"both waiting: the smaller id on equal dates", approval, input, Mode::priority, true},
           Case{"rank 3: newer first", rest, restOlder, Mode::priority, true},
           Case{"equal dates: smaller id", sameTimeSmaller, restOlder, Mode::priority, true},
           Case{"recent ignores the rank", rest, approval, Mode::recent, true},
           Case{"recent: older after newer", approval, rest, Mode::recent, false},
           Case{"equal ids precede neither way", rest, rest, Mode::priority, false},
       })
    EXPECT_EQ(resolver::precedes(a, b, mode, unread), expected) << name;
}

TEST(CodexAcrylicSlotResolver, StateOrderGroupsPinnedProjectsAndProjectless) {
  ChatGPTSidebarState state;
  // "ghost" has no thread and is skipped without leaving a gap. pinB comes before pinA because the
  // pin list says so; the dates are equal and the ids would give the opposite.
  state.pinnedThreadIDs = {"pinB", "ghost", "pinA"};
  // "noEntry" has no entry in `projectsByID`, yet its place in the order is enough for a thread
  // assigned to it to be listed.
  state.projectOrder = {"A", "B", "noEntry"};
  // A and B both claim "/work/shared"; the thread there goes to A, the earlier in `projectOrder`.
  // "unordered" is missing from that list, so its thread is dropped.
  state.projectsByID = {{"A", {"A", "A", {"/work/a", "/work/shared"}}},
                        {"B", {"B", "B", {"/work/b", "/work/shared"}}},
                        {"unordered", {"unordered", "u", {"/work/u"}}}};
  // An explicit assignment beats the folder, even when it leads nowhere: toMissing sits in A's
  // folder but is assigned to "zzz", so it is left out rather than falling back to A. pinA stays
  // in the pinned group despite its assignment.
  state.projectIDByThreadID = {{"assignedB", "B"}, {"toNoEntry", "noEntry"}, {"toMissing", "zzz"},
                               {"pinA", "A"}};
  // pinB and assignedB are also listed here, but each was already placed by an earlier group and
  // must not appear again.
  state.projectlessThreadIDs = {"loose1", "loose2", "pinB", "assignedB"};
  state.projectSortMode = Mode::recent;
  state.chatSortMode = Mode::recent;

  // Traced by group: pinned gives pinB, pinA; A gives sharedCwd (6), inA (5); B gives assignedB
  // (7), inB (3); noEntry gives toNoEntry; projectless gives loose2 (2), loose1 (1). The trailing
  // slash and the "sub/.." do not stop a folder from matching its root. "nowhere" belongs to no
  // group, so its date of 50 does not help it.
  std::vector<CodexThreadDescriptor> threads = {
      thread("loose1", "", 1),
      thread("inA", "", 5, ThreadPhase::idle, "/work/a/sub/.."),
      thread("sharedCwd", "", 6, ThreadPhase::idle, "/work/shared/"),
      thread("assignedB", "", 7, ThreadPhase::idle, "/work/a"), // explicit B wins over the cwd of A
      thread("inB", "", 3, ThreadPhase::idle, "/work/b"),
      thread("toNoEntry", "", 1),
      thread("toMissing", "", 1, ThreadPhase::idle, "/work/a"), // assigned to an unlisted project: nowhere
      thread("inUnordered", "", 1, ThreadPhase::idle, "/work/u"),
      thread("pinA", "", 0, ThreadPhase::idle, "/work/a"),
      thread("pinB", "", 0),
      thread("loose2", "", 2),
      thread("nowhere", "", 50),
  };
  // Indexes into the list above: 9 is pinB and 0 is loose1, so inserting a thread earlier in the
  // list means changing these too.
  threads[9].isPinned = false;
  threads[0].isPinned = true; // recomputed, whatever the input says

  auto order = resolver::stateOrder(state, threads);
  EXPECT_EQ(ids(order), (std::vector<std::string>{"pinB", "pinA", "sharedCwd", "inA", "assignedB", "inB",
                                                   "toNoEntry", "loose2", "loose1"}));
  for (const auto &entry : order)
    EXPECT_EQ(entry.isPinned, entry.id == "pinA" || entry.id == "pinB") << entry.id;
}

TEST(CodexAcrylicSlotResolver, StateOrderSortsEachGroupWithItsOwnMode) {
  ChatGPTSidebarState state;
  state.projectOrder = {"P"};
  state.projectsByID = {{"P", {"P", "P", {"/p"}}}};
  state.projectSortMode = Mode::priority;
  state.chatSortMode = Mode::recent;
  state.unreadThreadIDs = {"pUnread"};
  state.projectlessThreadIDs = {"cOld", "cNew", "cWaiting"};
  // In the project, rank order is the opposite of date order except for the waiting thread, the
  // oldest, which comes first. Among the chats, cWaiting (2) stays behind cNew (3) because the
  // recent mode ignores its phase. Swapping the two modes would change both groups.
  std::vector<CodexThreadDescriptor> threads = {
      thread("pIdle", "", 9, ThreadPhase::idle, "/p"),    thread("pUnread", "", 1, ThreadPhase::idle, "/p"),
      thread("pActive", "", 5, ThreadPhase::active, "/p"), thread("pWaiting", "", 0, ThreadPhase::waitingForInput, "/p"),
      thread("cOld", "", 1),                              thread("cWaiting", "", 2, ThreadPhase::waitingForApproval),
      thread("cNew", "", 3),
  };
  EXPECT_EQ(ids(resolver::stateOrder(state, threads)),
            (std::vector<std::string>{"pWaiting", "pUnread", "pActive", "pIdle", "cNew", "cWaiting", "cOld"}));
}

TEST(CodexAcrylicSlotResolver, RepeatedIDsNeverFail) {
  ChatGPTSidebarState state;
  // The second "b" is ignored, so b keeps position 0 ahead of a.
  state.pinnedThreadIDs = {"b", "a", "b"};
  state.projectlessThreadIDs = {"c"};
  std::vector<CodexThreadDescriptor> threads = {thread("a", "Same"), thread("b", "Same"), thread("c"),
                                                thread("c", "Other c")};
  EXPECT_EQ(ids(resolver::stateOrder(state, threads)), (std::vector<std::string>{"b", "a", "c"}));
  // The first position of "b" counts: rows of its title choose it first.
  auto resolution = resolver::resolve(state, threads, std::vector<std::string>{"Same", "Same", "Title c"});
  EXPECT_EQ(ids(resolution.slots), (std::vector<std::string>{"b", "a", "c"}));
}

// `expectedAmbiguous` holds slot indexes, not thread numbers. Missing titles and an empty list are
// separate cases that must both fall back.
struct ResolveCase {
  const char *name;
  std::optional<std::vector<std::string>> titles;
  std::vector<std::string> expectedSlots;
  bool expectedVisible;
  std::set<std::size_t> expectedAmbiguous;
};

// Seven projectless threads, newest first t1..t7; "t3" and "t4" share a
// title up to white space, "t5" and "t6" share one exactly; "t6" is pinned
// second.
struct SevenThreads {
  // t7 is pinned at position 0 and t6 at position 1. A pin settles a shared title without doubt
  // only when its position equals the slot being filled: "Delta" in slot 1 is t6 for certain,
  // while "Delta" in slot 3 still picks t6 but is marked ambiguous.
  ChatGPTSidebarState state = [] {
    auto made = projectless({"t1", "t2", "t3", "t4", "t5", "t6", "t7"});
    made.pinnedThreadIDs = {"t7", "t6"};
    return made;
  }();
  std::vector<CodexThreadDescriptor> threads = {
      thread("t1", "Alpha", 7), thread("t2", "Beta", 6),     thread("t3", "Gamma  ray ", 5),
      thread("t4", "Gamma ray", 4), thread("t5", "Delta", 3), thread("t6", "Delta", 2),
      thread("t7", "Epsilon", 1),
  };
};

// With seven threads the visible order counts only if six slots are filled. One unmatched row
// among six leaves five, and the whole match is given up.
TEST(CodexAcrylicSlotResolver, ResolvesTheVisibleRowsOrFallsBackToTheStateOrder) {
  SevenThreads fixture;
  // The state order: pinned t7, t6, then the rest newest first.
  const std::vector<std::string> stateSlots = {"t7", "t6", "t1", "t2", "t3", "t4"};
  using Titles = std::vector<std::string>;
  // In the six-row case, "Gamma ray" matches t3 and t4: slot 3 takes t3, earlier in the state
  // order, and slot 4 gets t4. Slot 4 is still ambiguous though one thread remained, because the
  // title's full set of matches counts. A row whose threads are used up takes no slot, so after a
  // second "Alpha" the next row, "Beta", fills slot 1.
  for (const auto &[name, titles, expectedSlots, expectedVisible, expectedAmbiguous] : {
           ResolveCase{"no titles", std::nullopt, stateSlots, false, {}},
           ResolveCase{"an empty list", Titles{}, stateSlots, false, {}},
           ResolveCase{"six rows in screen order",
                       Titles{"Beta", "Alpha", "Epsilon", "Gamma ray", "Gamma   ray", "Delta"},
                       {"t2", "t1", "t7", "t3", "t4", "t6"}, true, {3, 4, 5}},
           ResolveCase{"the pinned position chooses without ambiguity",
                       Titles{"Epsilon", "Delta", "Delta", "Alpha", "Beta", "Gamma ray"},
                       {"t7", "t6", "t5", "t1", "t2", "t3"}, true, {2, 5}},
           ResolveCase{"one row matching no thread discards the partial match",
                       Titles{"Alpha", "Beta", "Unknown", "Delta", "Delta", "Epsilon"}, stateSlots, false, {}},
           ResolveCase{"case differs: no match",
                       Titles{"alpha", "Beta", "Epsilon", "Gamma ray", "Gamma ray", "Delta"}, stateSlots, false, {}},
           ResolveCase{"more rows than slots stop at six",
                       Titles{"Alpha", "Beta", "Epsilon", "Delta", "Delta", "Gamma ray", "Gamma ray", "Nope"},
                       {"t1", "t2", "t7", "t6", "t5", "t3"}, true, {3, 4, 5}},
           ResolveCase{"a repeated row title beyond its bucket fills nothing",
                       Titles{"Alpha", "Alpha", "Beta", "Epsilon", "Delta", "Delta", "Gamma ray"},
                       {"t1", "t2", "t7", "t6", "t5", "t3"}, true, {3, 4, 5}},
       }) {
    auto resolution = resolver::resolve(fixture.state, fixture.threads, titles);
    EXPECT_EQ(ids(resolution.slots), expectedSlots) << name;
    EXPECT_EQ(resolution.usesAccessibilityAcrylicOrder, expectedVisible) << name;
    EXPECT_EQ(resolution.ambiguousAccessibilitySlots, expectedAmbiguous) << name;
    // The fixture never sets `isPinned`, so on either path the flag must come from the pinned ids
    // in the state.
    for (const auto &slot : resolution.slots)
      EXPECT_EQ(slot.isPinned, slot.id == "t7" || slot.id == "t6") << name << " " << slot.id;
  }
}

TEST(CodexAcrylicSlotResolver, CountsAFullMatchOnTheThreadListNotOnTheOrder) {
  using Titles = std::vector<std::string>;
  // No thread appears in the state order; the rows still match all three.
  ChatGPTSidebarState state;
  // Three threads need three matched rows: the target is the smaller of six and the thread count.
  std::vector<CodexThreadDescriptor> threads = {thread("x", "X"), thread("y", "Y"), thread("z", "Z")};
  auto visible = resolver::resolve(state, threads, Titles{"Z", "X", "Y"});
  EXPECT_EQ(ids(visible.slots), (std::vector<std::string>{"z", "x", "y"}));
  EXPECT_TRUE(visible.usesAccessibilityAcrylicOrder);

  // Two of three rows matched: the state order (empty here) is used.
  auto partial = resolver::resolve(state, threads, Titles{"Z", "X"});
  EXPECT_TRUE(partial.slots.empty());
  EXPECT_FALSE(partial.usesAccessibilityAcrylicOrder);

  // An empty thread list with titles: nothing matches, and none is all.
  auto empty = resolver::resolve(state, {}, Titles{"A", "B"});
  // With no threads the target is zero, so zero matches is a full match. The flag can therefore be
  // true while `slots` is empty.
  EXPECT_TRUE(empty.slots.empty());
  EXPECT_TRUE(empty.usesAccessibilityAcrylicOrder);
  EXPECT_TRUE(empty.ambiguousAccessibilitySlots.empty());
}

TEST(CodexAcrylicSlotResolver, TheTieBreakPrefersPinnedThenStateOrderThenSmallerID) {
  using Titles = std::vector<std::string>;
  ChatGPTSidebarState state = projectless({"b2", "b1"});
  state.pinnedThreadIDs = {"other", "p2", "p1"};
  // Each pair is listed with the expected winner last, so taking the first in input order would
  // fail.
  std::vector<CodexThreadDescriptor> threads = {
      thread("other", "Other"),
      // Neither pinned nor in the order: the smaller id wins.
      thread("z9", "Stray"), thread("z1", "Stray"),
      // In the order: b1 is newer, so it comes first there.
      thread("b2", "Both", 1), thread("b1", "Both", 2),
      // Pinned at 1 and 2, but the row fills slot 0: the earlier pin wins, ambiguously.
      thread("p1", "Pin"), thread("p2", "Pin"),
  };
  auto resolution = resolver::resolve(state, threads, Titles{"Pin", "Stray", "Both", "Other", "Pin", "Both"});
  EXPECT_EQ(ids(resolution.slots), (std::vector<std::string>{"p2", "z1", "b1", "other", "p1", "b2"}));
  // Slot 3 is absent because "Other" matches a single thread, which needs no tie-break even though
  // its pin is at position 0.
  EXPECT_EQ(resolution.ambiguousAccessibilitySlots, (std::set<std::size_t>{0, 1, 2, 4, 5}));
}

TEST(CodexAcrylicSlotResolver, CanonicallyEquivalentTitlesMatch) {
  using Titles = std::vector<std::string>;
  ChatGPTSidebarState state;
  // The thread title holds one code point for the accented letter, while the matching row spells
  // it as a plain letter plus a combining accent. The fullwidth letter in the last check would
  // match only under compatibility folding, which must not be applied.
  std::vector<CodexThreadDescriptor> threads = {thread("x", "Caf\u00e9 notes")};
  EXPECT_TRUE(resolver::resolve(state, threads, Titles{"Cafe\u0301  notes"}).usesAccessibilityAcrylicOrder);
  // A compatibility form is a different title.
  EXPECT_FALSE(resolver::resolve(state, threads, Titles{"Caf\u00e9 \uff4eotes"}).usesAccessibilityAcrylicOrder);
}

} // namespace
