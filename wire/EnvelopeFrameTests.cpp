#include "wire/ControllerWireEnvelope.h"

#include <gtest/gtest.h>

#include <limits>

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

TEST(EnvelopeFrameWriter, RefusesWhatTheKitRefuses) {
  observability::ObservabilityTraceContext trace(frameWriterID(1));
  const FrameCase cases[] = {
      {"a payload that is not UTF-8", {34, 0, frameWriterID(1), {}, 1, std::nullopt, helloCalled("\xff")}},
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
