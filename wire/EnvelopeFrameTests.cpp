#include "wire/ControllerWireEnvelope.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wire/ControllerFrameCodec.h"
#include "wire/ResourceListText.h"

using namespace vesk;
using namespace vesk::wire;

namespace {

using Payload = ControllerWirePayload;

core::Uuid frameWriterID(std::uint8_t n) {
  core::Uuid id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i)
    id.bytes[i] = static_cast<std::uint8_t>(n * 17 + i * 29);
  return id;
}

Payload helloCalled(std::string name) {
  domain::DeviceHello hello;
  hello.deviceID = "device/1";
  hello.deviceName = std::move(name);
  return Payload::Hello{hello};
}

// A state of resources whose texts need escaping, a nested "resources"
// of a behaviour's value that the spliced member must not be taken for,
// and the members on either side of the resources.
domain::ClientStateSnapshot stateWithResources(std::string title) {
  domain::ClientStateSnapshot state;
  state.clientID = domain::ClientID("mac");
  state.detail = "ready/now";
  state.selectedResourceID = "org.example/b";
  state.sequence = 9;
  state.mappingRevision = 9;
  domain::ClientBehaviorState volume;
  volume.behaviorID = "mac.systemVolume";
  volume.value = domain::ClientValue::object({{"resources", domain::ClientValue::array({})}});
  state.behaviorStates.emplace(volume.behaviorID, volume);
  std::vector<domain::ClientResource> resources;
  for (int index = 0; index < 3; ++index) {
    domain::ClientResource resource;
    resource.id = "org.example/" + std::to_string(index);
    resource.title = title + std::to_string(index);
    resource.subtitle = resource.id;
    resource.iconToken = resource.id + ":0";
    resource.metadata.emplace("application.dockIndex", std::to_string(index));
    resources.push_back(std::move(resource));
  }
  state.resources = std::move(resources);
  return state;
}

Payload resultWith(std::optional<domain::ClientStateSnapshot> state) {
  domain::ClientActionResult result;
  result.requestID = frameWriterID(20);
  result.clientID = domain::ClientID("mac");
  result.success = true;
  result.detail = "Volume adjusted";
  result.resultingState = std::move(state);
  return Payload::ClientActionResult{result};
}

struct FrameCase {
  const char *story;
  ControllerWireEnvelope envelope;
};

// The direct writer must produce the kit's bytes exactly: the controller
// compares nothing, but a difference would mean one of the two is wrong
// about sorting, escaping or numbers.
TEST(EnvelopeFrameWriter, WritesTheSameBytesAsTheKitForEveryShapeOfEnvelope) {
  auto at = [](double milliseconds) { return core::dateFromMillisecondsSince1970(milliseconds); };
  observability::ObservabilityTraceContext trace(frameWriterID(9), frameWriterID(10), std::nullopt, "mac/app",
                                                 "volume", std::nullopt, "dial");
  const FrameCase cases[] = {
      {"a ping", {34, 0, frameWriterID(1), at(1'767'225'600'123.0), 1, std::nullopt, Payload::Ping{frameWriterID(2)}}},
      {"a pong with a fractional send time",
       {34, 0, frameWriterID(3), at(1'767'225'600'123.456), 2, std::nullopt, Payload::Pong{frameWriterID(4)}}},
      {"a hello with slashes, quotes, controls and wide characters",
       {34, 1, frameWriterID(5), at(0.5), 3, std::nullopt, helloCalled("a/b \"c\" \\ \n\t \x01 é 😀 </x>")}},
      {"a trace context", {35, 2, frameWriterID(6), at(-1.25), 4, trace, Payload::Ping{frameWriterID(7)}}},
      {"an unknown kind", {34, 0, frameWriterID(8), at(1e20), 5, std::nullopt, Payload::Unknown{"future/kind"}}},
      {"a catalogue request and the largest numbers",
       {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), frameWriterID(11),
        at(-9.5e18), std::numeric_limits<std::uint64_t>::max(), std::nullopt, Payload::ClientCatalogRequest{}}},
      {"a client refresh and a send time past 2^63", {34, 0, frameWriterID(12), at(1.5e19), 6, std::nullopt,
                                                      Payload::ClientRefresh{domain::ClientID("mac")}}},
      {"a tiny send time", {34, 0, frameWriterID(13), at(1e-7), 7, std::nullopt, Payload::Pong{frameWriterID(14)}}},
      {"a client state with resources",
       {34, 0, frameWriterID(15), at(2), 8, std::nullopt, Payload::ClientState{stateWithResources("a/\"b\" é ")}}},
      {"a client state without resources",
       {34, 0, frameWriterID(16), at(2), 9, std::nullopt, Payload::ClientState{domain::ClientStateSnapshot{}}}},
      {"an action's result with its state's resources",
       {34, 0, frameWriterID(17), at(3), 10, std::nullopt, resultWith(stateWithResources("App "))}},
      {"an action's result without a state",
       {34, 0, frameWriterID(18), at(3), 11, std::nullopt, resultWith(std::nullopt)}},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.story);
    auto expected = ControllerFrameCodec::encode(entry.envelope);
    auto written = encodeEnvelopeFrame(entry.envelope);
    auto parts = encodeEnvelopeFrameParts(entry.envelope);
    ASSERT_TRUE(expected) << message(expected.error());
    ASSERT_TRUE(written) << message(written.error());
    ASSERT_TRUE(parts) << message(parts.error());
    EXPECT_EQ(std::string(written->begin(), written->end()), std::string(expected->begin(), expected->end()));
    EXPECT_EQ(parts->joined(), *written);
    EXPECT_EQ(parts->size(), written->size());
  }
}

std::string frameText(const domain::ClientStateSnapshot &state) {
  auto written = encodeEnvelopeFrame({34, 0, frameWriterID(1), {}, 1, std::nullopt, Payload::ClientState{state}});
  EXPECT_TRUE(written);
  return written ? std::string(written->begin(), written->end()) : std::string();
}

// A list of resources is encoded once, whoever sends it and however often:
// the state, the action's result and the copies of both go out with the
// one text the link keeps, shared by the frames rather than copied into
// them.
TEST(EnvelopeFrameWriter, AListOfResourcesIsWrittenOnceWhereverItIsSent) {
  const auto state = stateWithResources("App ");
  auto copy = state;
  ASSERT_TRUE(copy.resources.sharesWith(state.resources));
  auto text = resourceListText(state.resources);
  ASSERT_TRUE(text);
  for (const auto &payload : {Payload(Payload::ClientState{copy}), resultWith(copy)}) {
    auto parts = encodeEnvelopeFrameParts({34, 0, frameWriterID(1), {}, 1, std::nullopt, payload});
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->resources, *text);
  }
  EXPECT_EQ(*resourceListText(copy.resources), *text);
}

// What the link kept of a list is never sent for it once it changed:
// edited by its one owner (in place) or by one of those sharing it (a copy
// of its own), the list goes out with its new text, and a list shared with
// the edited one keeps its own.
TEST(EnvelopeFrameWriter, AListWhoseTextWasWrittenIsWrittenAnewOnceEdited) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "its owner's alone");
    auto state = stateWithResources(shared ? "Shared " : "Own ");
    std::optional<domain::ClientStateSnapshot> other;
    if (shared)
      other = state;
    const auto before = frameText(state);
    ASSERT_NE(before.find("idle"), std::string::npos);

    state.resources.edit()[1].phase = domain::ClientResourcePhase::active;
    EXPECT_EQ(state.resources.sharesWith(other ? other->resources : state.resources), !other);
    const auto after = frameText(state);
    EXPECT_NE(after.find(R"("phase":"active")"), std::string::npos);
    EXPECT_EQ(after, frameText(decodeEnvelope(std::string_view(after).substr(4))
                                   .value()
                                   .payload.get<Payload::ClientState>()
                                   ->body));
    if (other) {
      EXPECT_EQ(other->resources[1].phase, domain::ClientResourcePhase::idle);
      EXPECT_EQ(frameText(*other), before);
    }

    // Emptied, it is written as the empty list.
    state.resources.edit().clear();
    EXPECT_NE(frameText(state).find(R"("resources":[])"), std::string::npos);
  }
}

// The texts kept are bounded: only the last few lists written, and only
// while a list holds them.
TEST(EnvelopeFrameWriter, TheLinkKeepsTheTextsOfTheLastFewLiveListsOnly) {
  std::vector<domain::ClientStateSnapshot> states;
  std::vector<std::shared_ptr<const std::string>> texts;
  for (std::size_t index = 0; index <= keptResourceListTexts; ++index) {
    states.push_back(stateWithResources("List " + std::to_string(index) + " "));
    texts.push_back(*resourceListText(states.back().resources));
  }
  // The first was written longest ago and is made again; the latest stay.
  EXPECT_NE(*resourceListText(states.front().resources), texts.front());
  EXPECT_EQ(*resourceListText(states.back().resources), texts.back());

  std::weak_ptr<const std::string> gone = texts.back();
  texts.clear();
  states.clear();
  // A new list's text is kept in place of those whose lists have gone.
  auto fresh = stateWithResources("Fresh ");
  (void)resourceListText(fresh.resources);
  EXPECT_TRUE(gone.expired());
}

TEST(EnvelopeFrameWriter, RefusesWhatTheKitRefuses) {
  observability::ObservabilityTraceContext trace(frameWriterID(1));
  const FrameCase cases[] = {
      {"a payload that is not UTF-8", {34, 0, frameWriterID(1), {}, 1, std::nullopt, helloCalled("\xff")}},
      {"resources that are not UTF-8",
       {34, 0, frameWriterID(4), {}, 2, std::nullopt, Payload::ClientState{stateWithResources("\xff")}}},
      {"a send time that is not finite",
       {34, 0, frameWriterID(2), core::Date(core::Seconds(std::numeric_limits<double>::infinity())), 1, std::nullopt,
        Payload::Ping{frameWriterID(3)}}},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.story);
    auto expected = ControllerFrameCodec::encode(entry.envelope);
    auto written = encodeEnvelopeFrame(entry.envelope);
    ASSERT_FALSE(expected);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().index(), expected.error().index()) << message(written.error());
  }
}

} // namespace
