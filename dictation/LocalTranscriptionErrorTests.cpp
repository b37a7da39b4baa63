#include <gtest/gtest.h>

#include "dictation/LocalTranscriptionService.h"
#include "dictation/WhisperModelCatalog.h"

namespace vesk::dictation {
namespace {

using Failure = LocalTranscriptionFailure;

TEST(LocalTranscriptionError, EachCaseShowsItsOwnTextWhicheverEngineMadeIt) {
  struct Case {
    LocalTranscriptionError error;
    std::string text;
  };
  const Case cases[] = {
      {{Failure::audioConversionFailed, "afconvert: bad header"}, "afconvert: bad header"},
      {{Failure::audioConversionFailed}, "The microphone recording could not be prepared for Whisper"},
      {{Failure::inputUnavailable, "USB Mic is unplugged"}, "The selected microphone is unavailable: USB Mic is unplugged"},
      {{Failure::processFailed, "whisper-cli crashed"}, "whisper-cli crashed"},
      {{Failure::processFailed}, "Local Whisper could not transcribe the recording"},
      {{Failure::runtimeMissing}, "Local whisper.cpp is not installed"},
      {{Failure::modelMissing}, "The local Whisper model is not installed"},
      {{Failure::permissionDenied}, "Allow VESK Nimbo Host to use the microphone"},
      {{Failure::alreadyRecording}, "Dictation is already recording"},
      {{Failure::notRecording}, "Dictation is not recording"},
      {{Failure::recordingTooShort}, "Hold the Mic key a little longer"},
      {{Failure::emptyTranscript}, "Whisper did not detect speech"},
      {{Failure::invalidUpload}, "The iPhone recording could not be read"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(userText(c.error), c.text) << c.text;
    EXPECT_EQ(userText(TranscriptionEngineError(c.error)), c.text);
  }
  // A service's error passes through with its own text.
  EXPECT_EQ(userText(TranscriptionEngineError(TranscriptionServiceError{"The command timed out"})),
            "The command timed out");
  EXPECT_EQ(localTranscriptionError(TranscriptionServiceError{"x"}), nullptr);
}

TEST(WhisperModelCatalog, FindsTheFirstEntryOfAnIdAndNothingForAnUnknownOne) {
  EXPECT_FALSE(WhisperModelCatalog::entry("medium"));
  auto tiny = WhisperModelCatalog::entry("tiny");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, WhisperModelCatalog::entries[0]);
  EXPECT_EQ(tiny->fileName, "ggml-tiny.bin");
  EXPECT_EQ(tiny->sizeBytes, 77'691'713u);
  auto turbo = WhisperModelCatalog::entry(WhisperModelCatalog::defaultModelID);
  ASSERT_TRUE(turbo);
  EXPECT_EQ(turbo->displayName, "Large v3 Turbo");
  EXPECT_EQ(WhisperModelCatalog::descriptor(*turbo, true),
            (domain::TranscriptionModelDescriptor{"large-v3-turbo-q5_0", "Large v3 Turbo",
                                                  "ggml-large-v3-turbo-q5_0.bin", 574'041'195, true}));
}

} // namespace
} // namespace vesk::dictation
