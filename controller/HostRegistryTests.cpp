// The paired-host registry and the link's connection state.

#include <gtest/gtest.h>

#include "controller/HostRegistry.h"
#include "core/JsonCoding.h"
#include "domain/testing/CodingTestSupport.h"

namespace vesk::controller {
namespace {

using Hosts = std::vector<PairedHost>;

// Fills the struct by position, so the arguments to the braces must follow the order in which
// HostRegistry declares its fields.
HostRegistry registryOf(Hosts hosts, std::optional<std::string> active = std::nullopt, std::int64_t version = 1) {
  return HostRegistry{version, std::move(hosts), std::move(active)};
}

// Runs one change on a copy of each starting registry and compares the whole result, so an
// unwanted side effect on the list, the version or the active id fails as well.
TEST(HostRegistry, OperationsOnListedAndUnlistedIds) {
  struct Case {
    const char *name;
    HostRegistry before;
    std::function<void(HostRegistry &)> change;
    HostRegistry expected;
  };
  // In the first normalising case version 7 becomes 1, the empty id and the second "A" go, and
  // active "C" is cleared because no kept host has it. In the last case the composed "é" repeats
  // the decomposed one before it and is dropped, yet it stays as the active id; " A", "a" and "A"
  // remain three separate ids.
  const std::vector<Case> cases = {
      {"upsert replaces the first of a doubled id only", registryOf({{"A", "one"}, {"B", "b"}, {"A", "two"}}, "B"),
       [](HostRegistry &r) { r.upsert({"A", "new"}); }, registryOf({{"A", "new"}, {"B", "b"}, {"A", "two"}}, "B")},
      {"upsert appends an unlisted id", registryOf({{"A", "a"}}),
       [](HostRegistry &r) { r.upsert({"C", "c"}); }, registryOf({{"A", "a"}, {"C", "c"}})},
      {"remove takes every entry of the id", registryOf({{"A", "1"}, {"B", "b"}, {"A", "2"}}),
       [](HostRegistry &r) { r.remove("A"); }, registryOf({{"B", "b"}})},
      {"removing the active host chooses no other", registryOf({{"A", "a"}, {"B", "b"}}, "A"),
       [](HostRegistry &r) { r.remove("A"); }, registryOf({{"B", "b"}})},
      {"selecting an unlisted id keeps the active one", registryOf({{"A", "a"}}, "A"),
       [](HostRegistry &r) { EXPECT_FALSE(r.select("Z")); }, registryOf({{"A", "a"}}, "A")},
      {"selecting a listed id", registryOf({{"A", "a"}, {"B", "b"}}, "A"),
       [](HostRegistry &r) { EXPECT_TRUE(r.select("B")); }, registryOf({{"A", "a"}, {"B", "b"}}, "B")},
      {"normalising drops empty and repeated ids and a vanished active id",
       registryOf({{"A", "first"}, {"", "empty"}, {"A", "again"}, {"B", "b"}}, "C", 7),
       [](HostRegistry &r) { r.normalized(); }, registryOf({{"A", "first"}, {"B", "b"}})},
      {"normalising keeps an id of blanks", registryOf({{" ", "blank"}}, " ", 0),
       [](HostRegistry &r) { r.normalized(); }, registryOf({{" ", "blank"}}, " ")},
      {"composed and decomposed spellings are one id",
       registryOf({{"e\u0301", "decomposed"}, {"\u00e9", "composed"}, {" A", "spaced"}, {"a", "lower"}, {"A", "upper"}},
                  "\u00e9"),
       [](HostRegistry &r) { r.normalized(); },
       registryOf({{"e\u0301", "decomposed"}, {" A", "spaced"}, {"a", "lower"}, {"A", "upper"}}, "\u00e9")},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    // The cases are const, so the change works on a copy.
    auto registry = test.before;
    test.change(registry);
    // This equality accepts either spelling of "é", so it does not show which one was kept; the
    // host names do that.
    EXPECT_EQ(registry, test.expected);
    EXPECT_EQ(registry.activeHostID.has_value(), test.expected.activeHostID.has_value());
  }
}

TEST(HostRegistry, TheActiveHostIsTheFirstListedWithItsIdUnderCanonicalEquivalence) {
  // The active id is spelled like the second host, but the first one is equivalent and comes
  // earlier, so "Mac" is found.
  auto registry = registryOf({{"e\u0301", "Mac"}, {"\u00e9", "Other"}}, "\u00e9");
  ASSERT_TRUE(registry.activeHost());
  EXPECT_EQ(registry.activeHost()->name, "Mac");
  // The composed spelling replaces the decomposed first entry. The size stays 2, which shows that
  // nothing was appended or merged.
  registry.upsert({"\u00e9", "Renamed"});
  EXPECT_EQ(registry.pairedHosts.front().name, "Renamed");
  EXPECT_EQ(registry.pairedHosts.size(), 2u);
  EXPECT_FALSE(registryOf({{"A", "a"}}, "a").activeHost()) << "no case folding";
  EXPECT_FALSE(registryOf({{"A", "a"}}, " A").activeHost()) << "no trimming";
}

TEST(HostRegistry, CodesWithoutAnActiveIdAndKeepsItsVersionUntilNormalised) {
  // The text holds a repeated id and version 7 on purpose: both must survive reading and writing,
  // and change only when normalized() runs.
  auto read = json::decode<HostRegistry>(R"({"pairedHosts":[{"id":"A","name":"a"},{"id":"A","name":"b"}],"version":7})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, registryOf({{"A", "a"}, {"A", "b"}}, std::nullopt, 7));
  EXPECT_TRUE(domain::testing::codesAs(*read, R"({"pairedHosts":[{"id":"A","name":"a"},{"id":"A","name":"b"}],)"
                                              R"("version":7})"));
  // Drops the second "A" and turns version 7 into 1.
  read->normalized();
  EXPECT_TRUE(domain::testing::codesAs(*read, R"({"pairedHosts":[{"id":"A","name":"a"}],"version":1})"));
  EXPECT_TRUE(domain::testing::codesAs(registryOf({{"A", "a"}}, "A"),
                                       R"({"activeHostID":"A","pairedHosts":[{"id":"A","name":"a"}],"version":1})"));
}

TEST(HostConnectionState, StartsUnavailableAndKnowsItsDiscoveredHosts) {
  auto state = HostConnectionState::initial();
  EXPECT_EQ(state.phase, HostConnectionPhase::unavailable);
  EXPECT_EQ(title(state.phase), "Host unavailable");
  EXPECT_TRUE(state.pairedHosts.empty() && state.discoveredHosts.empty() && state.capabilities.empty());
  EXPECT_FALSE(state.activeHostID || state.pairingHostID || state.pairingError || state.compatibilityIssue);

  // No range is passed, so major 34 becomes the range {34, 34}. The next host passes {30, 36},
  // which is kept as given.
  DiscoveredHost host("H", "Mac", "Mac._vesk._tcp.local.", 34, 2, true);
  EXPECT_EQ(host.protocolSupport, (domain::ControllerProtocolSupport{34, 34}));
  DiscoveredHost wide("W", "Mac", "", 34, 0, false, domain::ControllerProtocolSupport{30, 36});
  EXPECT_EQ(wide.protocolSupport, (domain::ControllerProtocolSupport{30, 36}));
  state.discoveredHosts = {host};
  EXPECT_TRUE(state.isHostDiscovered("H"));
  EXPECT_FALSE(state.isHostDiscovered("h"));
  // Compares with a fresh initial(), so it would also fail if the edit above had reached the
  // shared starting state.
  EXPECT_NE(state, HostConnectionState::initial());

  EXPECT_EQ(title(HostConnectionPhase::incompatible), "Host update required");
  EXPECT_TRUE(domain::testing::codesAs(HostConnectionPhase::reconnecting, R"("reconnecting")"));
  // The stored name is "connected" in lower case, so the capital letter alone makes decoding fail.
  EXPECT_TRUE(domain::testing::refuses<HostConnectionPhase>(R"("Connected")"));
}

} // namespace
} // namespace vesk::controller
