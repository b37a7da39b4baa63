/*
 * Runs a real audio conversion through both engines as the program builds them, with a test
 * executable in place of Whisper and one second of generated silence as the upload. The settings
 * and files are prepared first, then each engine transcribes the same data, and at the end no
 * temporary file may remain.
 */
#include "VESK_Nimbo_Helper/HostDictationEngines.h"

#include <gtest/gtest.h>

#include "dictation/engines/testing/DictationEngineTestSupport.h"
#include "platform/simulated/SimulatedAudioInput.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "platform/speech/SpeechRecognition.h"

namespace vesk::host {
namespace {

using dictation::testing::shown;

// The program's engines on the converter beside it (the build copies the
// converter beside this test binary too).
TEST(HostDictationEngines, BothEnginesConvertWithTheConverterBesideTheProgram) {
  VESK_REQUIRE_TOOLS(dictation::testing::ffmpeg, dictation::testing::sox, dictation::testing::soxi,
                     "/usr/bin/pocketsphinx_continuous");
  if (!dictation::PocketSphinxInstallation{}.hasModel())
    GTEST_SKIP() << "pocketsphinx-en-us is not installed (scripts/setup installs it)";
  dictation::testing::EngineScratch scratch;
  automation::testing::PumpedExecutor main;
  platform::MemoryUserDefaults defaults;
  platform::SimulatedAudioInput input(main);
  dictation::testing::WhisperStandIn whisper(scratch / "whisper");
  auto model = scratch / "ggml-tiny.bin";
  // The model is a sparse file with the size the catalogue gives for "tiny", so no real model is
  // needed.
  dictation::testing::sparseFile(model, dictation::WhisperModelCatalog::entry("tiny")->sizeBytes);
  defaults.setString("transcription.localWhisper.selectedModelID", "tiny");
  defaults.setString("transcription.localWhisper.executablePath", whisper.executable().string());
  defaults.setString("transcription.localWhisper.modelPath", model.string());
  // The input is stereo at 22,050 Hz on purpose: it differs from the 16,000 Hz expected below, so
  // an upload passed on unconverted would fail the test.
  ASSERT_TRUE(dictation::testing::commandOutput(std::string(dictation::testing::sox) + " -n -r 22050 -c 2 -b 16 " +
                                                dictation::testing::quoted(scratch / "silence.wav") + " trim 0 1"));
  auto silence = core::Data::fromString(automation::testing::readWholeFile(scratch / "silence.wav"));

  auto engines = makeHostDictationEngines(main, defaults, input);
  EXPECT_EQ(hostAudioConverter().filename(), "afconvert");
  EXPECT_TRUE(dictation::isExecutableFile(hostAudioConverter()));

  EXPECT_EQ(engines.whisper->availability(), dictation::TranscriptionAvailability::ready);
  EXPECT_EQ(shown(dictation::testing::runToEnd(main, engines.whisper->transcribeUpload(silence, "wav"))),
            "ok: transcript");
  EXPECT_EQ(dictation::testing::measure(whisper.inputCopy()).sampleRate, 16'000);

  // The locale depends on the machine, so both outcomes are covered: an English one reaches the
  // recogniser, which hears nothing in silence, and any other must report the engine as
  // unavailable and fail with the other message.
  const bool english = platform::isEnglishLocale(engines.platformSpeech->locale());
  EXPECT_EQ(engines.platformSpeech->isUnavailable(), !english);
  EXPECT_EQ(shown(dictation::testing::runToEnd(main, engines.platformSpeech->transcribeUpload(silence, "wav"))),
            english ? "Whisper did not detect speech" : "Local whisper.cpp is not installed");
  EXPECT_EQ(scratch.temporaryFiles(), std::vector<std::string>{});
}

} // namespace
} // namespace vesk::host
