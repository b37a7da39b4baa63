#include "wire/ControllerFrameCodec.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/MessageIDDeduplicator.h"

namespace vesk::wire {
namespace {

bool isFrameTooLarge(const ControllerFrameCodecError &error) {
  const auto *frameError = std::get_if<core::Error<ControllerFrameError>>(&error);
  return frameError && frameError->kind == ControllerFrameError::frameTooLarge;
}

TEST(ControllerFrameCodec, HeaderIsTheDocumentLengthBigEndian) {
  auto bytes = ControllerFrameCodec::frame(std::string(300, 'x'));
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 304u);
  EXPECT_EQ((FrameBytes{bytes->begin(), bytes->begin() + 4}), (FrameBytes{0x00, 0x00, 0x01, 0x2C}));
  EXPECT_EQ(ControllerFrameCodec::announcedLength(std::span<const std::uint8_t, 4>(bytes->data(), 4)),
            300u);
}

TEST(ControllerFrameCodec, DocumentAtTheLimitIsFramedAndOneByteMoreIsRefused) {
  std::string document(ControllerFrameCodec::maximumFrameLength, 'x');
  auto atLimit = ControllerFrameCodec::frame(document);
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->size(), 41'943'044u);

  document.push_back('x');
  auto over = ControllerFrameCodec::frame(document);
  ASSERT_FALSE(over);
  EXPECT_TRUE(isFrameTooLarge(over.error()));
  EXPECT_EQ(message(over.error()), "The frame is longer than the link allows");
}

core::Uuid uuidNumber(std::uint32_t n) {
  core::Uuid id;
  id.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  id.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  id.bytes[15] = static_cast<std::uint8_t>(n);
  return id;
}

TEST(MessageIDDeduplicator, CapacityBelowOneActsAsOne) {
  for (std::int64_t capacity : {std::int64_t{0}, std::int64_t{-5}}) {
    MessageIDDeduplicator window(capacity);
    EXPECT_EQ(window.capacity(), 1);
    EXPECT_TRUE(window.insert(uuidNumber(1)));
    EXPECT_TRUE(window.insert(uuidNumber(2)));
    EXPECT_TRUE(window.insert(uuidNumber(1))) << "capacity " << capacity;
  }
}

TEST(MessageIDDeduplicator, SessionWindowDropsRepeatsUntilFiveHundredTwelveOthersArrive) {
  MessageIDDeduplicator window(512);
  const core::Uuid repeated = uuidNumber(0);
  EXPECT_TRUE(window.insert(repeated));
  EXPECT_FALSE(window.insert(repeated));
  for (std::uint32_t n = 1; n < 512; ++n)
    ASSERT_TRUE(window.insert(uuidNumber(n)));
  EXPECT_FALSE(window.insert(repeated)) << "511 others still leave it in the window";
  EXPECT_TRUE(window.insert(uuidNumber(512)));
  EXPECT_TRUE(window.insert(repeated)) << "forgotten after 512 others";
}

TEST(MessageIDDeduplicator, RepeatDoesNotRefreshAnIdsPlace) {
  MessageIDDeduplicator window(2);
  EXPECT_TRUE(window.insert(uuidNumber(1)));
  EXPECT_TRUE(window.insert(uuidNumber(2)));
  EXPECT_FALSE(window.insert(uuidNumber(1)));
  EXPECT_TRUE(window.insert(uuidNumber(3))); // evicts 1, the oldest, despite its repeat
  EXPECT_TRUE(window.insert(uuidNumber(1)));
  EXPECT_FALSE(window.insert(uuidNumber(3)));
}

} // namespace
} // namespace vesk::wire
