/*
 * Exercises two buffers that hold realtime input between sends. The first keeps the latest
 * joystick input beside running sums for brightness and volume: ingesting a release hands it back
 * to be sent at once, while other input waits for a drain, which empties the sums but keeps the
 * joystick input. The second keeps the latest joystick move and can build the release that ends
 * it. Resetting either makes it equal to a new one.
 */
#include "link/ControllerRealtimeInputBuffer.h"

#include <gtest/gtest.h>

#include <limits>

namespace vesk::link {
namespace {

using domain::ControllerRealtimeInput;

// The helpers return the common input type, not the specific one, so the tests can compare with
// what the buffer returns and mix kinds in one vector.
ControllerRealtimeInput pointer(double x, double y) {
  return domain::ControllerRealtimeInputPointerVector{domain::MacJoystickVector(x, y)};
}
ControllerRealtimeInput scroll(double x, double y) {
  return domain::ControllerRealtimeInputScrollVector{domain::MacJoystickVector(x, y)};
}
ControllerRealtimeInput brightness(std::int64_t step) {
  return domain::ControllerRealtimeInputBrightnessDelta{step};
}
ControllerRealtimeInput volume(std::int64_t step) { return domain::ControllerRealtimeInputVolumeDelta{step}; }
const ControllerRealtimeInput release = domain::ControllerRealtimeInputJoystickRelease{};

// The steps go into one new buffer in order; the two numbers are the sums left afterwards,
// brightness within -4 to 4 and volume within -8 to 8.
struct ClampCase {
  const char *story;
  std::vector<ControllerRealtimeInput> steps;
  std::int64_t brightness;
  std::int64_t volume;
};

TEST(ControllerRealtimeInputBuffer, DialStepsAddUpWithinTheirClamps) {
  constexpr auto most = std::numeric_limits<std::int64_t>::max();
  constexpr auto least = std::numeric_limits<std::int64_t>::min();
  // Brightness 3 + 3 is held at 4, and 4 - 10 at -4. Volume 5 + 5 is held at 8, then -1 gives 7;
  // clamping only the final sum of 9 would give 8. With the largest steps, 4 + most and -8 + least
  // do not fit in 64 bits, so a plain addition before the clamp would overflow.
  const ClampCase cases[] = {
      {"+3 and +3 stop at 4", {brightness(3), brightness(3)}, 4, 0},
      {"then -10 stops at -4", {brightness(3), brightness(3), brightness(-10)}, -4, 0},
      {"+5, +5, -1 give 7: the clamp applies after every step",
       {volume(5), volume(5), volume(-1)},
       0,
       7},
      {"the largest steps saturate instead of overflowing",
       {brightness(most), brightness(most), volume(least), volume(least), volume(least)},
       4,
       -8},
      {"a huge step after a small one", {volume(3), volume(most)}, 0, 8},
      {"the two streams do not mix", {brightness(-1), volume(2)}, -1, 2},
  };
  for (const auto &c : cases) {
    ControllerRealtimeInputBuffer buffer;
    for (const auto &step : c.steps)
      EXPECT_EQ(buffer.ingest(step), std::nullopt) << c.story;
    EXPECT_EQ(buffer.brightnessDelta(), c.brightness) << c.story;
    EXPECT_EQ(buffer.volumeDelta(), c.volume) << c.story;
  }
}

TEST(ControllerRealtimeInputBuffer, DrainSendsJoystickThenBrightnessThenVolumeAndKeepsTheJoystick) {
  ControllerRealtimeInputBuffer buffer;
  buffer.ingest(volume(2));
  buffer.ingest(brightness(-1));
  buffer.ingest(pointer(0.5, 0));
  // The inputs arrived in the opposite order, so the order of the drain is fixed by kind and not
  // by arrival.
  EXPECT_EQ(buffer.drain(), (std::vector{pointer(0.5, 0), brightness(-1), volume(2)}));
  EXPECT_EQ(buffer.brightnessDelta(), 0);
  EXPECT_EQ(buffer.volumeDelta(), 0);
  // Both sums are zero by now; the held joystick input alone counts as pending. Sums of zero add
  // no entry to the next drain.
  EXPECT_TRUE(buffer.hasPendingInput());
  EXPECT_EQ(buffer.drain(), std::vector{pointer(0.5, 0)}) << "sent again until replaced or released";
}

TEST(ControllerRealtimeInputBuffer, NewerJoystickInputReplacesAnyKind) {
  ControllerRealtimeInputBuffer buffer;
  buffer.ingest(pointer(0.1, 0.2));
  // Pointer and scroll share one slot: the earlier vector is dropped, neither merged nor queued.
  buffer.ingest(scroll(0, -1));
  EXPECT_EQ(buffer.drain(), std::vector{scroll(0, -1)});
  buffer.ingest(domain::ControllerRealtimeInputArrowDirection{domain::MacJoystickDirection::left});
  EXPECT_EQ(buffer.activeJoystickInput(),
            ControllerRealtimeInput(
                domain::ControllerRealtimeInputArrowDirection{domain::MacJoystickDirection::left}));
}

TEST(ControllerRealtimeInputBuffer, ReleaseGoesOutAtOnceAndLeavesPendingStepsForTheNextDrain) {
  ControllerRealtimeInputBuffer buffer;
  buffer.ingest(pointer(1, 0));
  buffer.ingest(brightness(2));
  // The caller has to send this returned value: the release is not stored, and the drain below
  // holds only the brightness step.
  EXPECT_EQ(buffer.ingest(release), release);
  EXPECT_EQ(buffer.activeJoystickInput(), std::nullopt);
  EXPECT_EQ(buffer.drain(), std::vector{brightness(2)});
  EXPECT_FALSE(buffer.hasPendingInput());
  EXPECT_TRUE(buffer.drain().empty());
}

TEST(ControllerRealtimeInputBuffer, ResetReturnsToTheEmptyBuffer) {
  ControllerRealtimeInputBuffer buffer;
  EXPECT_FALSE(buffer.hasPendingInput());
  EXPECT_TRUE(buffer.drain().empty());
  buffer.ingest(pointer(0, 1));
  buffer.ingest(volume(-3));
  buffer.reset();
  EXPECT_EQ(buffer, ControllerRealtimeInputBuffer());
}

// Everything but x and y is fixed, so comparing whole actions also shows whether a release keeps
// the client, behavior, target and mapping revision of its move.
domain::ClientRealtimeAction joystickMove(double x, double y) {
  domain::ClientRealtimeAction action;
  action.clientID = domain::ClientID("mac");
  action.behaviorID = "mac.joystick.pointer";
  action.targetID = "display-1";
  action.expectedMappingRevision = 12;
  action.interaction.type = domain::ClientInteractionType::joystickMove;
  action.interaction.x = x;
  action.interaction.y = y;
  return action;
}

TEST(ClientRealtimeJoystickBuffer, ReleaseActionEndsTheActiveMoveAndKeepsIt) {
  ClientRealtimeJoystickBuffer buffer;
  // Without an active move there is nothing to end, so no action is built.
  EXPECT_EQ(buffer.releaseAction(), std::nullopt);

  EXPECT_EQ(buffer.ingest(joystickMove(0.2, 0.3)), std::nullopt);
  EXPECT_EQ(buffer.ingest(joystickMove(0.4, 0.3)), std::nullopt);
  auto releaseAction = buffer.releaseAction();
  ASSERT_TRUE(releaseAction);
  domain::ClientRealtimeAction expected = joystickMove(0, 0);
  // The addressing fields stay, but the whole interaction is replaced, so the release carries
  // default coordinates and not those of a move to 0, 0.
  expected.interaction = domain::ClientInteraction{};
  expected.interaction.type = domain::ClientInteractionType::joystickRelease;
  EXPECT_EQ(*releaseAction, expected);
  // Building the release leaves the latest move active; ingesting a release or resetting is what
  // clears it.
  EXPECT_EQ(buffer.activeAction(), joystickMove(0.4, 0.3));
}

TEST(ClientRealtimeJoystickBuffer, IngestedReleaseIsSentAtOnceAndClearsTheMove) {
  ClientRealtimeJoystickBuffer buffer;
  buffer.ingest(joystickMove(0.2, 0.3));
  // The release is built from a temporary copy of the buffer. Dereferencing is valid because a
  // move was ingested just before.
  auto release = *ClientRealtimeJoystickBuffer(buffer).releaseAction();
  EXPECT_EQ(buffer.ingest(release), release);
  EXPECT_EQ(buffer.activeAction(), std::nullopt);

  // The release emptied the buffer, so it needs a move again for the reset to have something to
  // clear.
  buffer.ingest(joystickMove(0.2, 0.3));
  buffer.reset();
  EXPECT_EQ(buffer, ClientRealtimeJoystickBuffer());
}

} // namespace
} // namespace vesk::link
