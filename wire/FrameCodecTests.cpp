/*
 * Checks how envelopes become length-prefixed frames and come back, and how repeated message ids
 * are recognised. The frame tests build a byte buffer with the small helpers, pass it to
 * decodeFrames and then inspect two things: the envelopes returned and the bytes left in the
 * buffer, because the decoder consumes from the caller's buffer and a later call continues from
 * what remains. The id tests feed numbered ids to a window and check which of them count as new,
 * ending with a long comparison against a simple queue and set.
 */
#include "wire/ControllerFrameCodec.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>

#include "core/JsonCoding.h"
#include "wire/ControllerWireEnvelope.h"
#include "wire/MessageIDDeduplicator.h"
#include "wire/testing/WireTestSupport.h"

namespace vesk::wire {
namespace {

bool isFrameTooLarge(const ControllerFrameCodecError &error) {
  const auto *frameError = std::get_if<core::Error<ControllerFrameError>>(&error);
  return frameError && frameError->kind == ControllerFrameError::frameTooLarge;
}

// 300 is 0x012C, so the header reads 00 00 01 2C, and the frame is 4 header bytes plus 300
// document bytes. The length does not count the header itself.
TEST(ControllerFrameCodec, HeaderIsTheDocumentLengthBigEndian) {
  auto bytes = ControllerFrameCodec::frame(std::string(300, 'x'));
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 304u);
  EXPECT_EQ((FrameBytes{bytes->begin(), bytes->begin() + 4}), (FrameBytes{0x00, 0x00, 0x01, 0x2C}));
  EXPECT_EQ(
      ControllerFrameCodec::announcedLength(std::span<const std::uint8_t, 4>(bytes->data(), 4)),
      300u);
}

// The limit applies to the document alone: 41,943,040 bytes pass and give a frame of 41,943,044
// with the header. The text need not be JSON, since frame() does not parse it.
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

using testing::envelopeWith;

ControllerWirePayload ping(std::uint8_t n) {
  return ControllerWirePayload::Ping{testing::sampleID(n)};
}

// Encodes an envelope that is expected to fit. A failure is recorded with its message and an empty
// buffer is returned, so the calling test goes on instead of dereferencing an error.
FrameBytes framed(const ControllerWireEnvelope &envelope) {
  auto bytes = ControllerFrameCodec::encode(envelope);
  EXPECT_TRUE(bytes) << (bytes ? "" : message(bytes.error()));
  return bytes ? *bytes : FrameBytes{};
}

// Frames raw text without going through the envelope encoder, which lets a test send documents
// that no envelope would produce. The result is dereferenced unchecked, so the text must be within
// the frame limit.
FrameBytes framedDocument(std::string_view document) {
  return *ControllerFrameCodec::frame(document);
}

void append(FrameBytes &buffer, const FrameBytes &bytes) {
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

// The codec's error is a variant, so this is false both for another coding failure and for an
// error of a different type, such as a frame that is too large.
bool isCodingFailure(const ControllerFrameCodecError &error, json::CodingFailure kind) {
  const auto *coding = std::get_if<json::CodingError>(&error);
  return coding && coding->kind == kind;
}

// Runs through 0, 1, 2 and 3 bytes, the lengths at which the header cannot be read yet. Too few
// bytes is a success with no envelopes, not an error, and the bytes must stay for the next call.
TEST(ControllerFrameCodec, BufferShorterThanAHeaderYieldsNothingAndStays) {
  const FrameBytes frame = framed(envelopeWith(ping(1)));
  for (std::size_t length = 0; length < 4; ++length) {
    FrameBytes buffer(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length));
    auto envelopes = ControllerFrameCodec::decodeFrames(buffer);
    ASSERT_TRUE(envelopes);
    EXPECT_TRUE(envelopes->empty());
    EXPECT_EQ(buffer,
              FrameBytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length)));
  }
}

TEST(ControllerFrameCodec, WholeFramesComeOutInOrderAndAHalfFrameStaysUntilItsRestArrives) {
  const auto first = envelopeWith(ping(1), 1);
  const auto second = envelopeWith(ControllerWirePayload::ClientCatalogRequest{}, 2);
  const auto third = envelopeWith(ping(3), 3);
  const FrameBytes thirdFrame = framed(third);
  // 20 bytes are the 4-byte header and the first 16 bytes of the document, so the decoder knows
  // the length but cannot finish the frame.
  const FrameBytes thirdHead(thirdFrame.begin(), thirdFrame.begin() + 20);

  FrameBytes buffer = framed(first);
  append(buffer, framed(second));
  append(buffer, thirdHead);
  auto envelopes = ControllerFrameCodec::decodeFrames(buffer);
  ASSERT_TRUE(envelopes);
  EXPECT_EQ(*envelopes, (std::vector{first, second}));
  EXPECT_EQ(buffer, thirdHead);

  // Just the missing bytes are added, behind the head that the earlier call left in place. Had
  // that call dropped or moved anything, the third envelope could not be read here.
  buffer.insert(buffer.end(), thirdFrame.begin() + 20, thirdFrame.end());
  envelopes = ControllerFrameCodec::decodeFrames(buffer);
  ASSERT_TRUE(envelopes);
  EXPECT_EQ(*envelopes, std::vector{third});
  EXPECT_TRUE(buffer.empty());
}

// Decoding after each byte puts the end of the buffer at every possible place, inside headers and
// inside documents. Each of those calls must succeed, and together they must yield each envelope
// once.
TEST(ControllerFrameCodec, ByteByByteArrivalGivesTheSameEnvelopes) {
  const std::vector expected{envelopeWith(ping(1), 1), envelopeWith(ping(2), 2)};
  FrameBytes stream = framed(expected[0]);
  append(stream, framed(expected[1]));
  FrameBytes buffer;
  std::vector<ControllerWireEnvelope> received;
  for (std::uint8_t byte : stream) {
    buffer.push_back(byte);
    auto envelopes = ControllerFrameCodec::decodeFrames(buffer);
    ASSERT_TRUE(envelopes);
    received.insert(received.end(), envelopes->begin(), envelopes->end());
  }
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(buffer.empty());
}

// A length of zero announces an empty document, which is not JSON. The braces behind the header
// are there to show that the decoder does not borrow bytes from beyond the announced length, and
// the failed frame is left unconsumed.
TEST(ControllerFrameCodec, ZeroLengthFrameFailsAsInvalidJSON) {
  FrameBytes buffer{0, 0, 0, 0, '{', '}'};
  auto envelopes = ControllerFrameCodec::decodeFrames(buffer);
  ASSERT_FALSE(envelopes);
  EXPECT_TRUE(isCodingFailure(envelopes.error(), json::CodingFailure::invalidJSON))
      << message(envelopes.error());
  EXPECT_EQ(buffer, (FrameBytes{0, 0, 0, 0, '{', '}'}));
}

// The buffer holds good, bad, good. The call returns just the error, so the first envelope is lost
// to the caller although its bytes are gone, and the buffer then starts at the bad frame. Decoding
// the same buffer again would therefore meet that frame first.
TEST(ControllerFrameCodec, FailingFrameStaysWhileFramesBeforeItAreConsumedAndDropped) {
  const FrameBytes bad = framedDocument(R"({"payload":{"type":"ping"}})");
  FrameBytes buffer = framed(envelopeWith(ping(1)));
  append(buffer, bad);
  append(buffer, framed(envelopeWith(ping(2))));
  auto envelopes = ControllerFrameCodec::decodeFrames(buffer);
  ASSERT_FALSE(envelopes);
  EXPECT_TRUE(isCodingFailure(envelopes.error(), json::CodingFailure::keyNotFound))
      << message(envelopes.error());
  FrameBytes expected = bad;
  append(expected, framed(envelopeWith(ping(2))));
  EXPECT_EQ(buffer, expected);
}

// Four header bytes, highest first, with no document behind them. The casts keep the low 8 bits of
// each shifted value.
FrameBytes headerAnnouncing(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// 41,943,041 is one byte over the limit. The refusal has to come from the header alone, since
// waiting for the document would let a peer make the buffer grow past the limit.
TEST(ControllerFrameCodec, OversizedHeaderFailsBeforeItsDocumentArrives) {
  FrameBytes buffer = framed(envelopeWith(ping(1)));
  append(buffer, headerAnnouncing(41'943'041));
  auto envelopes = ControllerFrameCodec::decodeFrames(buffer);
  ASSERT_FALSE(envelopes);
  EXPECT_TRUE(isFrameTooLarge(envelopes.error()));
  EXPECT_EQ(buffer, headerAnnouncing(41'943'041)) << "the good frame before it is consumed";

  // These lengths catch narrow arithmetic: both are negative when read as signed 32-bit numbers,
  // and 0xFFFFFFFF plus the 4 header bytes would wrap to 3 in 32 bits and look like a small frame.
  for (std::uint32_t length : {0x80000000u, 0xFFFFFFFFu}) {
    FrameBytes huge = headerAnnouncing(length);
    auto result = ControllerFrameCodec::decodeFrames(huge);
    ASSERT_FALSE(result);
    EXPECT_TRUE(isFrameTooLarge(result.error()));
  }
}

// The limit itself is allowed, so a header announcing 41,943,040 with 1000 bytes behind it is an
// unfinished frame: no error, no envelope, and nothing taken from the buffer.
TEST(ControllerFrameCodec, HeaderAtTheLimitWaitsForItsDocument) {
  FrameBytes buffer = headerAnnouncing(41'943'040);
  buffer.resize(buffer.size() + 1000, ' ');
  const FrameBytes before = buffer;
  auto envelopes = ControllerFrameCodec::decodeFrames(buffer);
  ASSERT_TRUE(envelopes);
  EXPECT_TRUE(envelopes->empty());
  EXPECT_EQ(buffer, before);
}

// The frame is 1,048,594 bytes: 4 for the header, 14 of JSON around the padding, and 1,048,576 of
// padding. With 64 bytes present the capacity must stay below half of that; at exactly half,
// 524,297 bytes, the decoder reserves room for the whole frame, so the rest arrives without
// regrowing the buffer.
TEST(ControllerFrameCodec, LargeFrameIsReservedOnlyOnceHalfOfItHasArrived) {
  const FrameBytes frame = framedDocument(R"({"padding":")" + std::string(1 << 20, 'p') + R"("})");
  FrameBytes buffer;
  buffer.reserve(64);
  buffer.insert(buffer.end(), frame.begin(), frame.begin() + 64);
  ASSERT_TRUE(ControllerFrameCodec::decodeFrames(buffer));
  EXPECT_LT(buffer.capacity(), frame.size() / 2) << "a header alone claims no memory";

  const auto half = static_cast<std::ptrdiff_t>(frame.size() / 2);
  buffer.insert(buffer.end(), frame.begin() + 64, frame.begin() + half);
  ASSERT_TRUE(ControllerFrameCodec::decodeFrames(buffer));
  EXPECT_EQ(buffer.capacity(), frame.size());
  EXPECT_EQ(buffer, FrameBytes(frame.begin(), frame.begin() + half));
}

// An envelope whose document is exactly `size` bytes: the unknown type's
// text is padded, one byte per character.
ControllerWireEnvelope envelopeOfDocumentSize(std::size_t size) {
  auto envelope = envelopeWith(ControllerWirePayload::Unknown{""});
  // Measures the document with an empty type text, then fills the difference. An 'x' needs no
  // escaping in JSON, so each adds one byte. `size` must be at least the overhead, because the
  // subtraction is unsigned and would wrap.
  std::size_t overhead = json::encode(envelope, json::Style::wire)->size();
  envelope.payload = ControllerWirePayload::Unknown{std::string(size - overhead, 'x')};
  return envelope;
}

// Repeats the limit check through encode(), with real envelopes. Sizes of 41,943,040 and
// 41,943,041 lie on either side of it, and the header must announce the first exactly.
TEST(ControllerFrameCodec, EncodingRefusesADocumentOverTheLimit) {
  auto atLimit = ControllerFrameCodec::encode(envelopeOfDocumentSize(41'943'040));
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->size(), 41'943'044u);
  EXPECT_EQ((FrameBytes{atLimit->begin(), atLimit->begin() + 4}), headerAnnouncing(41'943'040));

  auto over = ControllerFrameCodec::encode(envelopeOfDocumentSize(41'943'041));
  ASSERT_FALSE(over);
  EXPECT_TRUE(isFrameTooLarge(over.error()));
}

// The byte 0xFF cannot occur in UTF-8, so the id cannot be written as a JSON string. The codec
// must hand back the coding error itself and not turn it into a framing error.
TEST(ControllerFrameCodec, EncodingPassesTheJSONEncodersErrorOn) {
  auto envelope = envelopeWith(ControllerWirePayload::ClientRefresh{domain::ClientID("bad\xff")});
  auto bytes = ControllerFrameCodec::encode(envelope);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(isCodingFailure(bytes.error(), json::CodingFailure::invalidValue))
      << message(bytes.error());
}

// Writes the number into the last four bytes, highest first, so different numbers give different
// ids that agree in the other twelve bytes.
core::Uuid uuidNumber(std::uint32_t n) {
  core::Uuid id;
  id.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  id.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  id.bytes[15] = static_cast<std::uint8_t>(n);
  return id;
}

// With room for one id, inserting 2 pushes out 1, which is why 1 counts as new again on the third
// call. A capacity left at 0 would instead give the ring no place to store an id.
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
  // Together with id 0 these 511 ids fill the 512 places exactly, so nothing has been evicted yet.
  // The next new id, 512, takes the place of id 0.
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
  // The window goes from {1, 2} to {2, 3} here. Inserting 1 again then evicts 2 and leaves {3, 1},
  // so 3 is still a repeat at the end.
  EXPECT_TRUE(window.insert(uuidNumber(3))); // evicts 1, the oldest, despite its repeat
  EXPECT_TRUE(window.insert(uuidNumber(1)));
  EXPECT_FALSE(window.insert(uuidNumber(3)));
}

// The ring and its table against the plainest model of the window, through
// long churn with many repeats and ids that share most of their bytes (so
// that they crowd the same slots of the table).
TEST(MessageIDDeduplicator, AgreesWithAPlainWindowThroughLongChurn) {
  // The table gets 2, 8, 128 and 1024 slots for these capacities. The small ones make probes wrap
  // past the end of the table often, which exercises the cyclic test in erase().
  for (std::int64_t capacity : {std::int64_t{1}, std::int64_t{3}, std::int64_t{64}, std::int64_t{512}}) {
    MessageIDDeduplicator window(capacity);
    std::deque<core::Uuid> order;
    std::set<core::Uuid> seen;
    // A fixed starting value makes the sequence the same on each run, so the capacity and step in
    // a failure message are enough to reproduce it.
    std::uint64_t state = 12345;
    for (int step = 0; step < 20'000; ++step) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // Draws from 3 * capacity + 2 ids, for example 11 ids for a capacity of 3, so roughly a
      // third of the draws are repeats once the window is full. The shift takes the generator's
      // high bits, because the low bits of such a generator repeat after short periods.
      auto id = uuidNumber(static_cast<std::uint32_t>((state >> 33) % static_cast<std::uint64_t>(capacity * 3 + 2)));
      bool fresh = !seen.contains(id);
      if (fresh) {
        seen.insert(id);
        order.push_back(id);
        if (static_cast<std::int64_t>(order.size()) > capacity) {
          seen.erase(order.front());
          order.pop_front();
        }
      }
      ASSERT_EQ(window.insert(id), fresh) << "capacity " << capacity << " step " << step;
    }
  }
}

} // namespace
} // namespace vesk::wire
