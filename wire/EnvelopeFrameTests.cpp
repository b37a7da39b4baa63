#include "wire/ControllerWireEnvelope.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "wire/ControllerFrameCodec.h"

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
  for (int index = 0; index < 3; ++index) {
    domain::ClientResource resource;
    resource.id = "org.example/" + std::to_string(index);
    resource.title = title + std::to_string(index);
    resource.subtitle = resource.id;
    resource.iconToken = resource.id + ":0";
    resource.metadata.emplace("application.dockIndex", std::to_string(index));
    state.resources.push_back(std::move(resource));
  }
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
    ASSERT_TRUE(expected) << message(expected.error());
    ASSERT_TRUE(written) << message(written.error());
    EXPECT_EQ(std::string(written->begin(), written->end()), std::string(expected->begin(), expected->end()));
  }
}

// A list of resources is encoded once, whoever sends it and however often:
// the state, the action's result and the copies of both write its text.
TEST(EnvelopeFrameWriter, AListOfResourcesIsWrittenOnceWhereverItIsSent) {
  const auto state = stateWithResources("App ");
  auto copy = state;
  ASSERT_TRUE(copy.resources.sharesWith(state.resources));
  auto text = state.resources.wireText();
  ASSERT_TRUE(text);
  for (const auto &payload : {Payload(Payload::ClientState{copy}), resultWith(copy)}) {
    auto written = encodeEnvelopeFrame({34, 0, frameWriterID(1), {}, 1, std::nullopt, payload});
    ASSERT_TRUE(written);
    EXPECT_NE(std::string(written->begin(), written->end()).find(*text), std::string::npos);
  }
  EXPECT_EQ(copy.resources.wireText()->data(), text->data());

  // A change is made to a list of the changer's own, written anew; the
  // shared one keeps its text.
  copy.resources[1].phase = domain::ClientResourcePhase::active;
  EXPECT_FALSE(copy.resources.sharesWith(state.resources));
  EXPECT_EQ(state.resources[1].phase, domain::ClientResourcePhase::idle);
  EXPECT_NE(*copy.resources.wireText(), *text);
  EXPECT_EQ(state.resources.wireText()->data(), text->data());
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
