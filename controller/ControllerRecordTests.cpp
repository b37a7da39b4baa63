// The controller's records: chat slots and profiles, the option
// enumerations and their gesture mapping, and the strict readers of every
// stored document.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "controller/ChatSlot.h"
#include "controller/ClientProfileState.h"
#include "controller/ControllerClientConfiguration.h"
#include "controller/ControllerClientPresentation.h"
#include "controller/ControllerOptions.h"
#include "controller/HostRegistry.h"
#include "core/JsonCoding.h"
#include "domain/testing/CodingTestSupport.h"

namespace vesk::controller {
namespace {

using domain::testing::codesAs;
using domain::testing::roundTrips;

// The brace list gives id, title, project, status, isPinned and recency in that order, while the
// expected text lists its keys alphabetically. Swapping title and project would still compile,
// since both are strings, and the written-out document catches it.
TEST(ChatSlot, CodesAsExactlySixKeysAndThePlaceholderSurvives) {
  EXPECT_TRUE(codesAs(ChatSlot{7, "Fix the build", "host", ChatStatus::requiresInput, true, 1700000000},
                      R"({"id":7,"isPinned":true,"project":"host","recency":1700000000,)"
                      R"("status":"requiresInput","title":"Fix the build"})"));
  // A placeholder keeps its id and takes the smallest 64-bit integer as recency, so no real
  // recency can compare below it. The number has to come through the JSON text exactly:
  // -9223372036854775808, with no rounding.
  auto placeholder = ChatSlot::unassigned(3);
  EXPECT_TRUE(codesAs(placeholder, R"({"id":3,"isPinned":false,"project":"","recency":-9223372036854775808,)"
                                   R"("status":"unassigned","title":"Unassigned"})"));
  // The document is complete apart from a status that names no case, so the refusal can come only
  // from that value and not from a missing key.
  EXPECT_TRUE(domain::testing::refuses<ChatSlot>(
      R"({"id":3,"isPinned":false,"project":"","recency":0,"status":"waiting","title":"T"})", "waiting"));
}

TEST(ChatStatus, RanksByUrgencyWithItsTitles) {
  // Copied into a vector because the sort rearranges its input.
  auto statuses = std::vector(allChatStatuses.begin(), allChatStatuses.end());
  // A stable sort leaves equal ranks in their declared order, so the result is the same on each
  // run even if two statuses were to share a rank.
  std::stable_sort(statuses.begin(), statuses.end(),
                   [](ChatStatus a, ChatStatus b) { return priorityRank(a) < priorityRank(b); });
  // The order runs from a chat waiting on the user down to a slot with no chat. An error ranks
  // below a thinking chat, which is easy to get wrong when editing the ranks.
  EXPECT_EQ(statuses, (std::vector{ChatStatus::requiresInput, ChatStatus::completedUnread, ChatStatus::thinking,
                                   ChatStatus::error, ChatStatus::idle, ChatStatus::unassigned}));
  EXPECT_EQ(title(ChatStatus::completedUnread), "Complete with an unread update");
  EXPECT_EQ(title(ChatStatus::unassigned), "No assigned chat");
}

TEST(ClientProfiles, StartEmptyWithSixSlotsEach) {
  auto mac = MacClientProfileState::empty();
  // ASSERT ends the test on a wrong count, since the loop below runs over whatever size it finds
  // and would pass on an empty list.
  ASSERT_EQ(mac.slots.size(), 6u);
  // Slot numbers start at 0 and follow the position, so the six slots carry 0 to 5. The nullopt
  // marks a slot without an application.
  for (std::size_t index = 0; index < mac.slots.size(); ++index)
    EXPECT_EQ(mac.slots[index], (MacApplicationSlot{static_cast<std::int64_t>(index), std::nullopt, "Unassigned",
                                                    MacApplicationSlotPhase::unassigned}));
  // Mute and volume support are tested for falsehood along with the optionals, so the starting
  // profile claims neither a volume nor support for one.
  EXPECT_TRUE(mac.applications.empty() && mac.applicationIcons.empty() && !mac.volume && !mac.isMuted &&
              !mac.volumeSupported && !mac.lastFailure && !mac.pixelPanelReadout);
  EXPECT_EQ(mac.keepAwakeSelection, domain::MacKeepAwakeDuration::off);
  // Each is a copy: changing one leaves the next as it was.
  mac.slots.clear();
  EXPECT_EQ(MacClientProfileState::empty().slots.size(), 6u);

  // Six empty optionals, not an empty list: both agent profiles start with a fixed row of slots
  // that hold nothing yet.
  const std::vector<std::optional<std::string>> sixAbsent(6);
  EXPECT_EQ(CodexClientProfileState::empty(), (CodexClientProfileState{std::nullopt, sixAbsent, std::nullopt, {}}));
  EXPECT_EQ(ClaudeClientProfileState::empty(), (ClaudeClientProfileState{std::nullopt, sixAbsent, std::nullopt, {}}));
}

TEST(MicrophonePhase, TitlesAndLighting) {
  EXPECT_EQ(title(MicrophonePhase::idle), "Ready");
  EXPECT_EQ(title(MicrophonePhase::ready), "Prompt ready");
  std::vector<MicrophonePhase> recording;
  // The filter runs over the full list of phases in declared order, so the comparison below fails
  // if another listed phase starts to count as recording, as well as when one of the two stops
  // doing so.
  std::copy_if(allMicrophonePhases.begin(), allMicrophonePhases.end(), std::back_inserter(recording), isRecording);
  EXPECT_EQ(recording, (std::vector{MicrophonePhase::recordingMomentary, MicrophonePhase::recordingLatched}));
  // Holding and latching must light up alike. The two calls are compared with each other, so the
  // look itself may change as long as both change together.
  EXPECT_EQ(VoiceLightingPresentation::forPhase(MicrophonePhase::recordingLatched),
            VoiceLightingPresentation::forPhase(MicrophonePhase::recordingMomentary));
  // Idle gives the same value as a default-built presentation, so the defaults of that struct are
  // part of what is tested here.
  EXPECT_EQ(VoiceLightingPresentation::forPhase(MicrophonePhase::idle), (VoiceLightingPresentation{}));
  EXPECT_EQ(VoiceLightingPresentation::forPhase(MicrophonePhase::ready),
            (VoiceLightingPresentation{VoiceLightingColorRole::white, false, true, 0}));
  EXPECT_TRUE(codesAs(MicrophonePhase::recordingLatched, R"("recordingLatched")"));
}

TEST(ReasoningEffort, EqualOnlyWithBothFieldsAndTheStandardFourInOrder) {
  // The id alone does not decide equality: the same effort under another title counts as a
  // different value.
  EXPECT_NE((ReasoningEffort{"high", "High"}), (ReasoningEffort{"high", "Higher"}));
  std::vector<std::string> ids;
  for (const auto &effort : ReasoningEffort::standardEfforts())
    ids.push_back(effort.id);
  // The vectors compare by position, so a reordered list fails just as a missing effort does.
  EXPECT_EQ(ids, (std::vector<std::string>{"low", "medium", "high", "max"}));
  EXPECT_TRUE(codesAs(ReasoningEffort::max(), R"({"id":"max","title":"Max"})"));
}

TEST(ComposerControl, WithNoOptionsRoundTrips) {
  // An empty option list is written out as [] and not left out. The strict reader tested further
  // down refuses a control without the options key, so dropping it would make such a control
  // unreadable.
  EXPECT_TRUE(codesAs(ComposerControl{"model", "Model", "cpu", {}},
                      R"({"id":"model","options":[],"symbol":"cpu","title":"Model"})"));
  // Covers a list with entries, which the first check leaves out.
  EXPECT_TRUE(roundTrips(ComposerControl{"effort", "Effort", "gauge", {{"low", "Low"}, {"high", "High"}}}));
}

TEST(ControllerModes, TitlesSymbolsAndDetails) {
  EXPECT_EQ(title(AcrylicSlotMode::priority), "Priority chats");
  EXPECT_EQ(symbol(MacJoystickMode::arrowKeys), "arrow.up.and.down.and.arrow.left.and.right");
  // The two pointer details differ only in "the pointer" and "the Mac pointer", so the two
  // enumerations cannot share one text.
  EXPECT_EQ(detail(MacJoystickMode::pointer), "Move the pointer proportionally; press the center to click.");
  EXPECT_EQ(detail(ClientJoystickMode::pointer), "Move the Mac pointer proportionally; press the center to click.");
  EXPECT_EQ(title(MacJoystickMode::windowManagement), "Window Management");
  EXPECT_EQ(symbol(ClientJoystickMode::commands), "circle.grid.cross");
  // Commands is the mode that is not continuous, which matches the tests below, where
  // realtimeInput gives nothing for it.
  EXPECT_FALSE(isContinuous(ClientJoystickMode::commands));
  EXPECT_TRUE(isContinuous(ClientJoystickMode::scroll));
  EXPECT_TRUE(codesAs(ClientJoystickMode::scroll, R"("scroll")"));
  // Text that names no case is refused and not replaced by a default mode.
  EXPECT_TRUE(domain::testing::refuses<AcrylicSlotMode>(R"("Recent")"));
  EXPECT_TRUE(domain::testing::refuses<MacJoystickMode>(R"("mouse")"));
}

// Each move goes through the pointer, scroll and commands modes, with the pointer result serving
// as the reference for the scroll one.
TEST(ClientJoystickMode, MovesBecomeVectorsWithinTheUnitDiscInTheContinuousModes) {
  using Input = domain::ControlInput;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    double x, y, expectedX, expectedY;
  };
  // A move longer than 1 is scaled back to the edge with its direction kept: (3, 4) has length 5
  // and becomes (0.6, 0.8). One of length 0.5, such as (0.3, -0.4), passes unchanged. If either
  // coordinate is infinite or not a number the whole vector is zero, so 0.5 beside a NaN is
  // dropped too.
  const std::vector<Case> cases = {
      {3, 4, 0.6, 0.8}, {0.3, -0.4, 0.3, -0.4}, {infinity, 0, 0, 0}, {0.5, nan, 0, 0}, {-infinity, nan, 0, 0},
  };
  for (const auto &test : cases) {
    // Names the failing pair in the output, as the loop would otherwise report the same line for
    // each case.
    SCOPED_TRACE(testing::Message() << test.x << ", " << test.y);
    Input move{Input::JoystickMove{test.x, test.y}};
    auto pointer = realtimeInput(ClientJoystickMode::pointer, move);
    // ASSERT and not EXPECT, because the next line dereferences the optional and the checks after
    // it dereference the variant's pointer.
    ASSERT_TRUE(pointer);
    const auto *vector = std::get_if<domain::ControllerRealtimeInputPointerVector>(&*pointer);
    ASSERT_TRUE(vector);
    // Compared with a few units of rounding allowed, since scaling 3 and 4 by their length need
    // not give exactly the literals 0.6 and 0.8.
    EXPECT_DOUBLE_EQ(vector->_0.x(), test.expectedX);
    EXPECT_DOUBLE_EQ(vector->_0.y(), test.expectedY);
    auto scroll = realtimeInput(ClientJoystickMode::scroll, move);
    // Scroll must carry the very vector the pointer mode produced, so both modes limit a move in
    // the same way and differ only in the case that wraps it.
    EXPECT_EQ(scroll, (domain::ControllerRealtimeInput{domain::ControllerRealtimeInputScrollVector{vector->_0}}));
    EXPECT_FALSE(realtimeInput(ClientJoystickMode::commands, move));
  }
}

// A centre press and a release take separate routes: realtimeInput answers the release in the
// continuous modes, and centerPressAction answers the press in pointer mode.
TEST(ClientJoystickMode, ReleasesAndCentrePresses) {
  using Input = domain::ControlInput;
  const Input release{Input::JoystickRelease{}};
  const Input centre{Input::JoystickCenterPress{}};
  const domain::ControllerRealtimeInput released = domain::ControllerRealtimeInputJoystickRelease{};
  // The release carries no mode, so scroll and pointer give the same value.
  EXPECT_EQ(realtimeInput(ClientJoystickMode::scroll, release), released);
  EXPECT_EQ(realtimeInput(ClientJoystickMode::pointer, release), released);
  EXPECT_FALSE(realtimeInput(ClientJoystickMode::commands, release));
  // A centre press gives no realtime input even in a continuous mode, so one press is not reported
  // through both functions.
  EXPECT_FALSE(realtimeInput(ClientJoystickMode::pointer, centre));
  // A plain direction is not a proportional move and is not turned into a vector either.
  EXPECT_FALSE(realtimeInput(ClientJoystickMode::pointer, Input{Input::Joystick{domain::JoystickDirection::up}}));

  // Only pointer mode makes a click of the centre press; scroll and commands give no action for
  // it.
  EXPECT_EQ(centerPressAction(ClientJoystickMode::pointer, centre),
            (domain::ControllerAction{domain::ControllerActionJoystick{domain::MacJoystickActionPointerClick{}}}));
  EXPECT_FALSE(centerPressAction(ClientJoystickMode::scroll, centre));
  EXPECT_FALSE(centerPressAction(ClientJoystickMode::commands, centre));
  EXPECT_FALSE(centerPressAction(ClientJoystickMode::pointer, release));
}

TEST(ControllerClientPresentation, TheLocalOneEqualsOneBuiltFromItsValues) {
  // Spelled out field by field so that a changed default in local() shows up here.
  ControllerClientPresentation built{domain::ControllerSurfaceStyle::local,
                                     {},
                                     {ConnectionCapability::standalone, HostConnectionPhase::unavailable, "Local", {}},
                                     {domain::ControllerCapability::demo}};
  EXPECT_EQ(ControllerClientPresentation::local(), built);
  // Changing one nested label must be enough to make the two differ, which shows that equality
  // reaches into the connection.
  built.connection.label = "Remote";
  EXPECT_NE(ControllerClientPresentation::local(), built);
  ControllerClientDetailState detail = ControllerClientDetailStateMac{MacClientProfileState::empty()};
  // The two hold different cases of the variant, so they differ whatever the Mac profile contains.
  EXPECT_NE(detail, ControllerClientDetailState{ControllerClientDetailStateLocal{}});
}

// Every stored document is read strictly: one missing key or one value of
// the wrong type (a string, a fraction, null) fails the whole read.
template <class T>
::testing::AssertionResult failsWhole(const json::Value &document) {
  // The result is tested as a whole: a reader that filled in a default for the bad part would
  // still return a value and so fail the check.
  auto decoded = json::fromValue<T>(document);
  if (decoded)
    return ::testing::AssertionFailure() << document.dump() << " decoded";
  return ::testing::AssertionSuccess();
}

// Takes a valid document, then damages one top-level key at a time, first by removing it and then
// by changing its type. The document must hold required keys only, because an optional one could
// be removed without the read failing. Nested objects are not entered; the list and registry cases
// in the test below check those by hand.
template <class T>
void expectStrict(const char *valid) {
  auto document = json::Value::parse(valid);
  // If the untouched document did not decode, each refusal below would pass without proving
  // anything, so the helper stops here. The ASSERT leaves this helper only, and the calling test
  // goes on with its next type.
  ASSERT_TRUE(json::fromValue<T>(document)) << valid;
  for (const auto &[key, value] : document.items()) {
    SCOPED_TRACE(key);
    // A fresh copy for each key keeps exactly one fault in the document.
    auto missing = document;
    missing.erase(key);
    EXPECT_TRUE(failsWhole<T>(missing));
    // The fraction is there for integer fields: 8.5 must be refused where 8 is read, not cut down
    // to it.
    for (const json::Value &wrong : {json::Value("text"), json::Value(8.5), json::Value(nullptr)}) {
      // Skips substitutes that would not be wrong. For a string such as "Mac A" the text is of the
      // right type, so only 8.5 and null are tried; for the number 8 all three are.
      if (wrong == value || (value.is_string() && wrong.is_string()))
        continue;
      auto changed = document;
      changed[key] = wrong;
      EXPECT_TRUE(failsWhole<T>(changed)) << changed.dump();
    }
  }
}

TEST(StrictDocuments, AMissingKeyOrAWrongTypeFailsTheWholeRead) {
  expectStrict<ControllerClientConfiguration>(R"({"version":8,"orderedClients":["mac"],"enabledClients":["mac"]})");
  expectStrict<ChatSlot>(R"({"id":1,"title":"T","project":"P","status":"idle","isPinned":false,"recency":5})");
  // activeHostID is left out because the registry reads without it, and removing it could then not
  // count as a failure. Its wrong type is tested separately below.
  expectStrict<HostRegistry>(R"({"version":1,"pairedHosts":[{"id":"A","name":"Mac A"}]})");
  expectStrict<PairedHost>(R"({"id":"A","name":"Mac A"})");
  expectStrict<ReasoningEffort>(R"({"id":"low","title":"Low"})");
  expectStrict<ComposerOption>(R"({"id":"o","title":"O"})");
  expectStrict<ComposerControl>(R"({"id":"c","title":"C","symbol":"s","options":[{"id":"o","title":"O"}]})");
  // Strings where strings belong still fail when they name no case or are
  // not text at all.
  EXPECT_TRUE(failsWhole<ChatSlot>(
      json::Value::parse(R"({"id":1,"title":"T","project":"P","status":"Idle","isPinned":false,"recency":5})")));
  // The fault sits inside a list element: a host without a name fails the registry and is not
  // skipped.
  EXPECT_TRUE(failsWhole<HostRegistry>(json::Value::parse(R"({"version":1,"pairedHosts":[{"id":"A"}]})")));
  // An optional key may be absent, but once present it must have the right type; a number is not
  // treated as absent.
  EXPECT_TRUE(failsWhole<HostRegistry>(json::Value::parse(R"({"version":1,"pairedHosts":[],"activeHostID":4})")));
  // One bad entry fails the whole list, even after a good one.
  EXPECT_TRUE(failsWhole<ControllerClientConfiguration>(
      json::Value::parse(R"({"version":8,"orderedClients":["mac",1],"enabledClients":[]})")));
  // Here the fault is two levels down, in an option's title.
  EXPECT_TRUE(failsWhole<ComposerControl>(
      json::Value::parse(R"({"id":"c","title":"C","symbol":"s","options":[{"id":"o","title":null}]})")));
}

} // namespace
} // namespace vesk::controller
