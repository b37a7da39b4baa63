// The controller's list of clients and the Mac application slots.

#include <gtest/gtest.h>

#include "controller/ControllerClientConfiguration.h"
#include "controller/MacApplicationSlot.h"
#include "core/JsonCoding.h"
#include "domain/testing/CodingTestSupport.h"

namespace vesk::controller {
namespace {

using domain::ClientID;
using Ids = std::vector<ClientID>;

// Goes through the normalising constructor, so a case that is to start from exactly the lists it
// states must have no repeats and must enable only ids that it also orders.
ControllerClientConfiguration configuration(Ids ordered, Ids enabled) {
  return ControllerClientConfiguration(ControllerClientConfiguration::currentVersion, std::move(ordered),
                                       std::move(enabled));
}

TEST(ControllerClientConfiguration, NormalisingKeepsFirstOccurrencesAndOnlyOrderedEnabledIds) {
  // The second codex and the second mac go as repeats, and cursor goes because the order does not
  // list it.
  auto normal = configuration({"codex", "mac", "codex"}, {"cursor", "mac", "mac"});
  EXPECT_EQ(normal.orderedClients, (Ids{"codex", "mac"}));
  EXPECT_EQ(normal.enabledClients, (Ids{"mac"}));
  EXPECT_EQ(normal.enabledOrderedClients(), (Ids{"mac"}));
}

TEST(ControllerClientConfiguration, TheDefaultListsTheBuiltInClientsAndCodesAsThreeKeys) {
  auto standard = ControllerClientConfiguration::defaultConfiguration();
  // Written out as a number, so a change of the default's version fails here and in the JSON below
  // until both are changed on purpose.
  EXPECT_EQ(standard.version, 8);
  EXPECT_EQ(standard.enabledOrderedClients(), (Ids{"mac", "codex", "claude", "cursor"}));
  EXPECT_TRUE(domain::testing::codesAs(standard, R"({"enabledClients":["mac","codex","claude","cursor"],)"
                                                 R"("orderedClients":["mac","codex","claude","cursor"],"version":8})"));
  // A copy changed leaves the next one as it was.
  standard.setEnabled(false, "mac");
  EXPECT_TRUE(ControllerClientConfiguration::defaultConfiguration().isEnabled("mac"));
}

TEST(ControllerClientConfiguration, DecodingTakesTheListsAsTheyStand) {
  // None of the constructor's rules apply on this path: the repeated a stays, b stays enabled
  // though it is not ordered, version 3 is not raised, and the extra key is ignored. Code that
  // reads a decoded configuration can't rely on normalised lists.
  auto decoded = json::decode<ControllerClientConfiguration>(
      R"({"version":3,"orderedClients":["a","a"],"enabledClients":["b"],"extra":true})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->version, 3);
  EXPECT_EQ(decoded->orderedClients, (Ids{"a", "a"}));
  EXPECT_EQ(decoded->enabledClients, (Ids{"b"}));
}

TEST(ControllerClientConfiguration, EnablingAndDisablingMoveTheClientToTheEdgeOfTheEnabledRun) {
  struct Case {
    const char *name;
    Ids ordered;
    Ids enabled;
    bool enable;
    ClientID client;
    Ids expectedOrder;
    Ids expectedEnabled;
  };
  // An enabled client is placed just before the first disabled one. In the first row that is codex
  // at index 2; in the second it is codex at index 1, so cursor also lands ahead of claude, which
  // was enabled already. The enabled list simply gains the id at its end, so its order can differ
  // from the client order. A change that has no effect must not reorder either list.
  const std::vector<Case> cases = {
      {"after the leading enabled run", {"mac", "claude", "codex", "cursor"}, {"mac", "claude"}, true, "cursor",
       {"mac", "claude", "cursor", "codex"}, {"mac", "claude", "cursor"}},
      {"before the first disabled client", {"mac", "codex", "claude", "cursor"}, {"mac", "claude"}, true, "cursor",
       {"mac", "cursor", "codex", "claude"}, {"mac", "claude", "cursor"}},
      {"an unknown id joins too", {"mac", "codex"}, {"mac"}, true, "x.y", {"mac", "x.y", "codex"}, {"mac", "x.y"}},
      {"disabling moves to the end", {"mac", "codex", "claude", "cursor"}, {"mac", "codex", "claude", "cursor"}, false,
       "mac", {"codex", "claude", "cursor", "mac"}, {"codex", "claude", "cursor"}},
      {"enabling an enabled client changes nothing", {"codex", "mac"}, {"mac", "codex"}, true, "mac",
       {"codex", "mac"}, {"mac", "codex"}},
      {"disabling a disabled client changes nothing", {"codex", "mac"}, {"mac"}, false, "codex", {"codex", "mac"},
       {"mac"}},
  };
  for (const auto &test : cases) {
    // The rows share the same assertions, so the name is what tells which row failed.
    SCOPED_TRACE(test.name);
    auto changed = configuration(test.ordered, test.enabled);
    changed.setEnabled(test.enable, test.client);
    EXPECT_EQ(changed.orderedClients, test.expectedOrder);
    EXPECT_EQ(changed.enabledClients, test.expectedEnabled);
  }
}

TEST(ControllerClientConfiguration, MovesCountPositionsInTheEnabledList) {
  struct Case {
    const char *name;
    Ids enabled;
    std::set<std::int64_t> offsets;
    std::int64_t destination;
    Ids expectedOrder;
  };
  // The destination is an insertion point counted before anything is taken out. Moving {0, 2} to 4
  // takes out mac and claude, leaves codex and cursor, and inserts at 4 - 2 = 2. One offset out of
  // range rejects the whole move, even beside a valid one, while a destination out of range is
  // clamped. Afterwards the enabled clients come first, in their client order and not that of the
  // enabled list, with the disabled ones behind. In the last row offset 1 is claude, although
  // claude stands at index 2 of the full order.
  const Ids all = {"mac", "codex", "claude", "cursor"};
  const std::vector<Case> cases = {
      {"first to 2", all, {0}, 2, {"codex", "mac", "claude", "cursor"}},
      {"last to the front", all, {3}, 0, {"cursor", "mac", "codex", "claude"}},
      {"past the end goes to the end", all, {0}, 99, {"codex", "claude", "cursor", "mac"}},
      {"a negative destination is the front", all, {2}, -4, {"claude", "mac", "codex", "cursor"}},
      {"two offsets keep their order", all, {0, 2}, 4, {"codex", "cursor", "mac", "claude"}},
      {"an offset equal to the length changes nothing", all, {0, 4}, 2, all},
      {"a negative offset changes nothing", all, {-1}, 2, all},
      {"no offsets gather the enabled in front", {"claude", "mac"}, {}, 0, {"mac", "claude", "codex", "cursor"}},
      {"offsets count enabled clients only", {"mac", "claude"}, {1}, 0, {"claude", "mac", "codex", "cursor"}},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    auto moved = configuration(all, test.enabled);
    moved.moveClients(test.offsets, test.destination);
    EXPECT_EQ(moved.orderedClients, test.expectedOrder);
  }
}

TEST(ControllerClientConfiguration, SteppingWrapsAndOnlyTheSignOfTheStepCounts) {
  struct Case {
    const char *name;
    Ids enabled;
    std::optional<ClientID> current;
    std::int64_t step;
    std::optional<ClientID> expected;
  };
  const Ids all = {"mac", "codex", "claude", "cursor"};
  // A step of 0 counts as forward, and the size of a step is ignored: -5 from mac goes back one
  // and wraps to cursor. A current client that is disabled or absent still gives an answer, codex
  // as the last enabled one going back and mac as the first going forward. Only an empty enabled
  // list gives nothing.
  const std::vector<Case> cases = {
      {"from the last with +1", all, ClientID("cursor"), 1, ClientID("mac")},
      {"from the first with -5", all, ClientID("mac"), -5, ClientID("cursor")},
      {"a step of 0 moves forward", all, ClientID("codex"), 0, ClientID("claude")},
      {"a large step moves one", all, ClientID("codex"), 1000, ClientID("claude")},
      {"from a disabled id with -1", {"mac", "codex"}, ClientID("cursor"), -1, ClientID("codex")},
      {"from nothing with +1", {"mac", "codex"}, std::nullopt, 1, ClientID("mac")},
      {"with nothing enabled", {}, ClientID("mac"), 1, std::nullopt},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(configuration(all, test.enabled).adjacentEnabledClient(test.current, test.step), test.expected);
  }
}

TEST(MacApplicationLayoutResolver, FillsTheSlotsFromTheChosenSource) {
  using Slots = std::vector<std::optional<std::string>>;
  const std::vector<std::string> eight = {"a", "b", "c", "d", "e", "f", "g", "h"};
  // The repeat and the empty string must both come through, so an empty string in a slot is not
  // the same as a slot without a value.
  const std::vector<std::string> recent = {"r", "", "r"};
  // Keys are slot indexes from 0, so key 1 fills the second slot. With three slots, 9 and -1 fall
  // outside and are passed over.
  const std::map<std::int64_t, std::string> custom = {{1, "one"}, {9, "nine"}, {-1, "minus"}};
  struct Case {
    const char *name;
    MacApplicationLayoutMode mode;
    std::vector<std::string> dock;
    std::int64_t slots;
    Slots expected;
  };
  // The result has as many entries as there are slots: a longer source is cut, a shorter one is
  // padded with empty slots, and a count of zero or less gives an empty list. The recent and
  // custom rows still pass a full dock, to show that the mode alone picks the source.
  const std::vector<Case> cases = {
      {"dock, eight identifiers, six slots", MacApplicationLayoutMode::dock, eight, 6, {"a", "b", "c", "d", "e", "f"}},
      {"dock of two", MacApplicationLayoutMode::dock, {"a", "b"}, 6,
       {"a", "b", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"no slots", MacApplicationLayoutMode::dock, eight, 0, {}},
      {"negative slots", MacApplicationLayoutMode::custom, eight, -3, {}},
      {"recent passes repeats and empty strings", MacApplicationLayoutMode::recent, eight, 4,
       {"r", "", "r", std::nullopt}},
      {"custom by index", MacApplicationLayoutMode::custom, eight, 3, {std::nullopt, "one", std::nullopt}},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(MacApplicationLayoutResolver::resolve(test.mode, test.dock, recent, custom, test.slots), test.expected);
  }
}

TEST(MacApplicationSlotPhase, TheFrontmostApplicationIsActiveAndALaunchElsewhereStays) {
  using P = MacApplicationSlotPhase;
  struct Case {
    P current;
    std::optional<std::string> active;
    P expected;
  };
  // The slot's own application is app.a. Being frontmost wins even over a failed phase. Otherwise
  // launching is kept, so that a launch still under way does not show as ready, and the other
  // phases tried here become ready, whether another application is in front or none.
  const std::vector<Case> cases = {
      {P::failed, "app.a", P::active},       {P::launching, "app.b", P::launching},
      {P::launching, std::nullopt, P::launching}, {P::active, "app.b", P::ready},
      {P::failed, std::nullopt, P::ready},   {P::unassigned, "app.b", P::ready},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(core::enumName(test.current));
    EXPECT_EQ(resolve(test.current, "app.a", test.active), test.expected);
  }
}

TEST(MacApplicationLayoutMode, CodesAsItsRawStringWithTitles) {
  std::vector<std::string> titles;
  for (auto mode : allMacApplicationLayoutModes)
    titles.emplace_back(title(mode));
  EXPECT_EQ(titles, (std::vector<std::string>{"Dock", "Recent", "Custom"}));
  EXPECT_TRUE(domain::testing::codesAs(MacApplicationLayoutMode::recent, R"("recent")"));
  // Dock is a title and not a raw name, so both decoding and the name lookup refuse it; a title
  // can't be stored in place of the raw string.
  EXPECT_TRUE(domain::testing::refuses<MacApplicationLayoutMode>(R"("Dock")"));
  EXPECT_FALSE(core::enumFromName<MacApplicationLayoutMode>("Dock"));
}

} // namespace
} // namespace vesk::controller
