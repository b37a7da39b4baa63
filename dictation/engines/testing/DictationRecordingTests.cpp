/*
 * Covers a dictation's path once the microphone stops: the recorder's end handed to a waiting
 * coroutine, the length worked out from a WAVE file, and the cleaning of the recognised text. The
 * WAVE cases are assembled from bytes, with format() and chunk() making the parts and riff()
 * wrapping them, so that each case can spoil a single field.
 */
#include "dictation/engines/AudioFileRecordingDelegate.h"
#include "dictation/engines/WaveAudioFile.h"
#include "dictation/engines/WhisperTranscript.h"

#include <gtest/gtest.h>

#include <thread>

#include "dictation/engines/testing/DictationEngineTestSupport.h"
#include "platform/simulated/SimulatedAudioInput.h"

namespace vesk::dictation {
namespace {

using testing::runToEnd;

// The recording's end from another thread, before or after the stop begins
// to wait: the waiter resumes once, with the outcome, on its own executor.
TEST(RecordingHandOver, TheWaiterResumesOnceWhicheverSideComesSecond) {
  // Two orders and two outcomes, four runs, each with a fresh delegate.
  for (bool finishFirst : {true, false}) {
    for (std::optional<std::string> error : {std::optional<std::string>(), std::optional<std::string>("Disk full")}) {
      SCOPED_TRACE(std::string(finishFirst ? "finished first" : "waited first") + (error ? ", failed" : ""));
      automation::testing::PumpedExecutor main;
      AudioFileRecordingDelegate delegate;
      // Declared after the delegate, so that it is joined before the delegate is destroyed, even
      // when an assertion leaves the test early.
      std::jthread recorder;
      if (finishFirst) {
        // Joined at once, so the end is already stored when the waiter first asks.
        std::jthread([&] { delegate.finish(error); }).join();
      }
      int resumptions = 0;
      std::optional<std::thread::id> resumedOn;
      std::optional<AudioFileRecordingDelegate::Outcome> outcome;
      // Captures nothing and takes references as parameters, because a coroutine keeps its
      // parameters in its own frame while captures stay in the lambda object.
      auto wait = [](AudioFileRecordingDelegate &awaited, int &count, std::optional<std::thread::id> &thread)
          -> core::Task<AudioFileRecordingDelegate::Outcome> {
        auto result = co_await awaited.waitUntilFinished();
        ++count;
        thread = std::this_thread::get_id();
        // A wait that ends without an outcome becomes the error "abandoned", which matches neither
        // expected result and so fails the test.
        co_return result ? std::move(*result)
                         : AudioFileRecordingDelegate::Outcome(core::Unexpected(std::string("abandoned")));
      };
      core::start(main, wait(delegate, resumptions, resumedOn), [&](auto result) { outcome = std::move(*result); });
      // Brings the waiter to its co_await. In the second order it must be suspended there before
      // the recorder thread finishes.
      main.runUntilIdle();
      if (!finishFirst) {
        EXPECT_FALSE(outcome);
        recorder = std::jthread([&] { delegate.finish(error); });
      }
      ASSERT_TRUE(main.pumpUntil([&] { return outcome.has_value(); }));
      // Assigning an empty jthread joins the old one. The drain after it gives a wrong second
      // resumption the chance to be counted.
      recorder = {};
      main.runUntilIdle();
      EXPECT_EQ(resumptions, 1);
      // main is pumped by this thread, so a waiter resumed directly inside finish() on the
      // recorder's thread would show here.
      EXPECT_EQ(resumedOn, std::this_thread::get_id());
      if (error) {
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error(), *error);
      } else {
        EXPECT_TRUE(*outcome);
      }
    }
  }
}

// Lowest byte first, as RIFF stores numbers: 16'000 is 0x3E80 and gives 80 3E 00 00.
std::string little32(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}
// size replaces the true length in the header, for chunks that lie about it. An odd body gets a
// padding byte that the size leaves out: "abc" is declared as 3 but takes 4 bytes.
std::string chunk(const std::string &id, const std::string &body, std::optional<std::uint32_t> size = {}) {
  std::string bytes = id + little32(size.value_or(static_cast<std::uint32_t>(body.size()))) + body;
  if (body.size() % 2 == 1)
    bytes += '\0';
  return bytes;
}
// PCM format: channels, rate and 16-bit samples.
std::string format(std::uint16_t channels, std::uint32_t rate, std::uint16_t blockAlign) {
  // Sixteen bytes in all. The literals with a zero byte need their explicit length, or the string
  // would end at the zero. channels and blockAlign fill only their low byte, so they must stay
  // below 256.
  std::string body = std::string("\x01\x00", 2) + std::string(1, static_cast<char>(channels)) + '\0' +
                     little32(rate) + little32(rate * blockAlign) + std::string(1, static_cast<char>(blockAlign)) +
                     '\0' + std::string("\x10\x00", 2);
  return chunk("fmt ", body);
}
// The outer size counts "WAVE" and the chunks but not the eight bytes before them, so no chunks at
// all gives 4.
std::string riff(const std::string &chunks) { return "RIFF" + little32(4 + static_cast<std::uint32_t>(chunks.size())) + "WAVE" + chunks; }

TEST(WaveAudioFile, TheLengthComesFromTheFormatAndDataChunks) {
  struct Case {
    const char *name;
    std::string bytes;
    std::optional<std::uint64_t> frames; // none: refused
    std::uint32_t rate = 16'000;
  };
  const std::string samples(8'000, '\0');
  // Frames are data bytes divided by the block size: 8'000 / 2 = 4'000 in mono, 8'000 / 4 = 2'000
  // in stereo. A declared size larger than the file is cut to the bytes present. The chunks may
  // come in either order, so "abcd" before the format still gives 4 / 2 = 2.
  const std::vector<Case> cases = {
      {"mono 16-bit", riff(format(1, 16'000, 2) + chunk("data", samples)), 4'000},
      {"stereo 44.1 kHz", riff(format(2, 44'100, 4) + chunk("data", samples)), 2'000, 44'100},
      {"metadata chunks, odd-sized, before the data",
       riff(format(1, 16'000, 2) + chunk("LIST", "INFOISFT") + chunk("junk", "abc") + chunk("data", samples)), 4'000},
      {"a streaming writer's unknown data size counts what the file holds",
       riff(format(1, 16'000, 2) + chunk("data", samples, 0xFFFF'FFFF)), 4'000},
      {"a data size past the file's end counts what it holds",
       riff(format(1, 16'000, 2) + chunk("data", samples, 1'000'000)), 4'000},
      {"the data before the format", riff(chunk("data", "abcd") + format(1, 16'000, 2)), 2},
      {"not RIFF", "RIFX" + little32(4) + "WAVE", std::nullopt},
      {"not WAVE", riff("").replace(8, 4, "AVI "), std::nullopt},
      {"too short", "RIFF", std::nullopt},
      {"no format", riff(chunk("data", samples)), std::nullopt},
      {"no data", riff(format(1, 16'000, 2)), std::nullopt},
      {"a format of no channels", riff(format(0, 16'000, 2) + chunk("data", samples)), std::nullopt},
      {"a format of rate 0", riff(format(1, 0, 2) + chunk("data", samples)), std::nullopt},
      {"a format of no block size", riff(format(1, 16'000, 0) + chunk("data", samples)), std::nullopt},
      {"a short format chunk", riff(chunk("fmt ", "\x01\x00") + chunk("data", samples)), std::nullopt},
      {"a chunk that claims to be huge", riff(chunk("LIST", "x", 0xFFFF'FFF0) + format(1, 16'000, 2)), std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The file's size is passed apart from the bytes, which lets a caller hold only the head of a
    // long recording.
    auto parsed = parseWaveHeader(c.bytes, c.bytes.size());
    if (!c.frames) {
      EXPECT_FALSE(parsed);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->frames, *c.frames);
    EXPECT_EQ(parsed->sampleRate, c.rate);
  }
}

TEST(WaveAudioFile, OnDiskOnlyTheHeadIsReadAndTheSystemsErrorsPassThrough) {
  testing::EngineScratch scratch;
  auto file = scratch / "a.wav";
  ASSERT_TRUE(platform::SimulatedAudioInput::writeSilence(file, {4'000, 16'000}));
  auto read = readWaveAudioFile(file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->frames, 4'000u);
  EXPECT_DOUBLE_EQ(read->durationSeconds(), 0.25);
  // A long recording: the samples are measured, not read.
  std::filesystem::resize_file(file, 44 + 200'000'000);
  // The header declares 200'000'000 bytes with no body, and the resize then extends the file to
  // match. At 2 bytes a frame that makes 100'000'000 frames.
  auto header = riff(format(1, 16'000, 2) + chunk("data", "", 200'000'000));
  automation::testing::writeFile(file, header);
  std::filesystem::resize_file(file, header.size() + 200'000'000);
  read = readWaveAudioFile(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->frames, 100'000'000u);

  auto missing = readWaveAudioFile(scratch / "gone.wav");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
  // A folder is refused as well, although the path exists.
  EXPECT_FALSE(readWaveAudioFile(scratch.root()));
}

TEST(WhisperTranscriptCleaning, MarkersBecomeSpacesAndWhiteSpaceRunsOneSpace) {
  // Each marker becomes a space before runs are collapsed, so "it (blank) now" keeps its words
  // apart and a text of markers alone ends up empty. The no-break space and the line separator
  // U+2028 count as white space too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[BLANK_AUDIO]", ""},
      {"[blank_audio]", ""},
      {"(silence)", ""},
      {" ( Silence ) ", ""},
      {"(no speech detected)", ""},
      {"(inaudible mumbling)", ""},
      {"hello\n\nworld", "hello world"},
      {"a\u00A0\u00A0b\t\u2028c", "a b c"},
      {"  [MUSIC] Send it (blank) now ", "Send it now"},
      {"[Music playing]", ""},
      // Kept: digits in brackets, and parentheses without those words.
      {"Call [1] (maybe later)", "Call [1] (maybe later)"},
      {"(laughs) ok", "(laughs) ok"},
  };
  for (const auto &[text, expected] : cases) {
    SCOPED_TRACE(text);
    auto cleaned = cleanedWhisperTranscript(text);
    ASSERT_TRUE(cleaned);
    EXPECT_EQ(*cleaned, expected);
  }
}

} // namespace
} // namespace vesk::dictation
