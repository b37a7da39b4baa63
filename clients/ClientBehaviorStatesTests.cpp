/*
 * Tests the behaviour states built from model and permission catalogues, and the titles given to
 * effort ids. The helpers make models whose texts derive from their id, so that a mixed-up field
 * shows in the comparison. The cases cover a full catalogue with selections, the fallback for the
 * reasoning options, and an empty catalogue.
 */
#include <gtest/gtest.h>

#include "clients/ClientBehaviorStates.h"

namespace vesk::clients {
namespace {

// The effort descriptions keep the raw id ("Effort extra-high"), which sets them apart from the
// title built from it ("Extra High").
domain::AgentModelDescriptor model(std::string id, std::vector<std::string> efforts) {
  domain::AgentModelDescriptor descriptor;
  descriptor.id = id;
  descriptor.displayName = "Model " + id;
  descriptor.description = "About " + id;
  for (auto &effort : efforts)
    descriptor.supportedReasoningEfforts.push_back({effort, "Effort " + effort});
  return descriptor;
}

// Keeps the options' order, so a comparison also checks that the catalogue was not sorted.
std::vector<std::string> optionIDs(const domain::ClientBehaviorState &state) {
  std::vector<std::string> ids;
  for (const auto &option : state.options)
    ids.push_back(option.id);
  return ids;
}

TEST(ClientBehaviorStates, SixStatesWithCatalogueOptionsInOrderAndTheSelections) {
  // "b" stands before "a" to show that the order is kept, and the selected "a" is second, so
  // falling back to the first model would give "low" instead.
  std::vector<domain::AgentModelDescriptor> catalog{model("b", {"low"}), model("a", {"medium", "extra-high"})};
  std::vector<domain::AgentPermissionDescriptor> permissions{{"full", "Full access", "Everything"},
                                                             {"ask", "Ask", std::nullopt}};
  auto states = clientBehaviorStates(catalog, "a", "medium", permissions, "ask", true);

  std::vector<std::string> keys;
  for (const auto &[id, state] : states) {
    keys.push_back(id);
    EXPECT_EQ(state.behaviorID, id);
    EXPECT_TRUE(state.isAvailable) << id;
    EXPECT_FALSE(state.range) << id;
    EXPECT_FALSE(state.displayValue) << id;
  }
  // Alphabetical because a std::map iterates by key, not because of the order in which the states
  // are built.
  EXPECT_EQ(keys, (std::vector<std::string>{"approval.approve", "approval.decline", "composer.toggleFastMode",
                                            "settings.model", "settings.permissions", "settings.reasoning"}));

  const auto &models = states.at("settings.model");
  EXPECT_EQ(optionIDs(models), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(models.options[0], (domain::ClientOption{"b", "Model b", "About b", true}));
  EXPECT_EQ(models.selectedOptionID, "a");

  // The selected model's efforts, not the first model's.
  const auto &reasoning = states.at("settings.reasoning");
  EXPECT_EQ(reasoning.options, (std::vector<domain::ClientOption>{{"medium", "Medium", "Effort medium", true},
                                                                  {"extra-high", "Extra High", "Effort extra-high", true}}));
  EXPECT_EQ(reasoning.selectedOptionID, "medium");

  const auto &permission = states.at("settings.permissions");
  // A permission without a description stays without one; it does not become an empty string.
  EXPECT_EQ(permission.options, (std::vector<domain::ClientOption>{{"full", "Full access", "Everything", true},
                                                                   {"ask", "Ask", std::nullopt, true}}));
  EXPECT_EQ(permission.selectedOptionID, "ask");

  const auto &fast = states.at("composer.toggleFastMode");
  EXPECT_TRUE(fast.isActive);
  EXPECT_EQ(fast.value, domain::ClientValue::boolean(true));
  EXPECT_TRUE(fast.options.empty());
  // The approvals are plain triggers: available, but with no value, selection or active mark.
  for (const char *id : {"approval.approve", "approval.decline"}) {
    EXPECT_FALSE(states.at(id).isActive);
    EXPECT_FALSE(states.at(id).value);
    EXPECT_FALSE(states.at(id).selectedOptionID);
  }
}

TEST(ClientBehaviorStates, ReasoningFallsBackToTheFirstModelAndIsEmptyWithoutACatalogue) {
  std::vector<domain::AgentModelDescriptor> catalog{model("b", {"low", "high"}), model("a", {"medium"})};
  // No selection and a selection missing from the catalogue both give the first model's efforts.
  for (const std::optional<std::string> &selected : {std::optional<std::string>{}, std::optional<std::string>{"gone"}})
    EXPECT_EQ(optionIDs(clientBehaviorStates(catalog, selected, std::nullopt, {}, std::nullopt, false)
                            .at("settings.reasoning")),
              (std::vector<std::string>{"low", "high"}));

  // With nothing to choose from, the selected effort is still reported; options and selection are
  // independent of each other.
  auto empty = clientBehaviorStates({}, "a", "high", {}, std::nullopt, false);
  EXPECT_TRUE(empty.at("settings.reasoning").options.empty());
  EXPECT_EQ(empty.at("settings.reasoning").selectedOptionID, "high");
  EXPECT_TRUE(empty.at("settings.model").options.empty());
  EXPECT_FALSE(empty.at("composer.toggleFastMode").isActive);
  EXPECT_EQ(empty.at("composer.toggleFastMode").value, domain::ClientValue::boolean(false));
}

TEST(ClientBehaviorStates, EffortTitlesSplitAtDashesAndCapitaliseEachPiece) {
  // "HIGH" shows that the rest of a word is lowered. In "-very--high-" the outer dashes and the
  // doubled one give empty pieces, which leave no stray spaces; "---" has nothing but such pieces
  // and gives an empty title.
  const std::pair<const char *, const char *> cases[] = {
      {"extra-high", "Extra High"}, {"low", "Low"},   {"HIGH", "High"}, {"-very--high-", "Very High"},
      {"", ""},                     {"---", ""},      {"x", "X"},
  };
  for (const auto &[id, title] : cases)
    EXPECT_EQ(reasoningEffortTitle(id), title) << id;
}

} // namespace
} // namespace vesk::clients
