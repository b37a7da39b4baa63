/*
 * Checks the locale functions and the simulated recogniser that stands in for the system's. The
 * locale test runs itself again in child processes, one per environment, and an environment
 * variable tells the child which identifier to expect. The simulated test goes from script to
 * recogniser to handler calls, then through an authorisation request whose answer waits on a
 * manually run executor.
 */
#include "platform/speech/SpeechRecognition.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "core/Executor.h"
#include "platform/simulated/SimulatedSpeechRecognition.h"
#include "test_support/ChildTestRun.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::platform {
namespace {

// ICU reads the locale once per process, so each case runs in a child
// started with its own environment.
TEST(CurrentLocale, IsICUsDefaultWithAnUnsetOrCLocaleReadAsEnglishPOSIX) {
  // Set only for the children: they compare and return here, where going on would start children
  // of their own without end.
  if (const char *expected = std::getenv("VESK_LOCALE_CHILD_EXPECTS")) {
    EXPECT_EQ(currentLocaleIdentifier(), expected);
    return;
  }
  const std::string self = "CurrentLocale.IsICUsDefaultWithAnUnsetOrCLocaleReadAsEnglishPOSIX";
  // LC_ALL and LC_MESSAGES take precedence over LANG, so values inherited from the developer's
  // shell would hide the LANG under test.
  const std::string clear = "-u LC_ALL -u LC_MESSAGES -u LC_CTYPE -u LANGUAGE ";
  vesk::testing::expectTestPassesInChild(clear + "-u LANG VESK_LOCALE_CHILD_EXPECTS=en_US_POSIX", self);
  vesk::testing::expectTestPassesInChild(clear + "LANG=C VESK_LOCALE_CHILD_EXPECTS=en_US_POSIX", self);
  vesk::testing::expectTestPassesInChild(clear + "LANG=de_DE.UTF-8 VESK_LOCALE_CHILD_EXPECTS=de_DE", self);
}

TEST(CurrentLocale, EnglishIsTheLanguageEnWhateverTheRegion) {
  for (const char *english : {"en", "en_US", "en-GB", "en_US_POSIX"})
    EXPECT_TRUE(isEnglishLocale(english)) << english;
  // "eng" and "enx_US" pass the prefix test and fail on their third character; "" and "e" fail the
  // prefix.
  for (const char *other : {"", "e", "de_DE", "eng", "enx_US", "fr-CA"})
    EXPECT_FALSE(isEnglishLocale(other)) << other;
}

TEST(SimulatedSpeechRecognition, RecognisersFollowTheScriptAndHandlersRunOnAnotherThread) {
  vesk::testing::TemporaryDirectory directory;
  core::ManualExecutor main;
  SimulatedSpeechRecognition speech(main);
  EXPECT_EQ(speech.recognizer("en_US"), nullptr);

  SimulatedRecognizerScript script;
  script.supportsOnDeviceRecognition = false;
  script.updates = {{SpeechRecognitionResult{"hel", false}, std::nullopt},
                    {SpeechRecognitionResult{"hello", true}, std::nullopt},
                    {std::nullopt, std::string("late error")}};
  speech.setRecognizer("en_US", script);
  auto recognizer = speech.recognizer("en_US");
  ASSERT_NE(recognizer, nullptr);
  EXPECT_TRUE(recognizer->isAvailable());
  EXPECT_FALSE(recognizer->supportsOnDeviceRecognition());
  // The earlier request that returned null counts too.
  EXPECT_EQ(speech.recognizersMade(), 2);

  std::ofstream(directory / "a.wav") << "RIFF";
  std::vector<std::pair<SpeechRecognitionUpdate, std::thread::id>> calls;
  std::mutex mutex;
  // The options ask for no partial results and for on-device work, yet all three scripted updates
  // arrive, "hel" included: the script decides, and the options are only recorded.
  recognizer->recognize(directory / "a.wav", {false, true}, [&](SpeechRecognitionUpdate update) {
    std::lock_guard lock(mutex);
    calls.emplace_back(std::move(update), std::this_thread::get_id());
  });
  // The reads of `calls` below take no lock, so they must come after this wait.
  speech.waitForRecognitions();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].first.result, (SpeechRecognitionResult{"hel", false}));
  EXPECT_EQ(calls[1].first.result, (SpeechRecognitionResult{"hello", true}));
  EXPECT_EQ(calls[2].first.error, "late error");
  EXPECT_NE(calls[0].second, std::this_thread::get_id());
  auto requests = speech.recognitionRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].options, (SpeechRecognitionOptions{false, true}));
  EXPECT_EQ(requests[0].audio, "RIFF");

  speech.setSpeechAuthorization(SpeechAuthorization::notDetermined);
  speech.setSpeechAuthorizationAnswer(SpeechAuthorization::denied);
  std::optional<SpeechAuthorization> answer;
  speech.requestAuthorization([&](SpeechAuthorization given) { answer = given; });
  // The answer is posted to `main`, not given inside the request, so nothing arrives until that
  // executor runs.
  EXPECT_FALSE(answer);
  main.runUntilIdle();
  EXPECT_EQ(answer, SpeechAuthorization::denied);
  EXPECT_EQ(speech.authorizationStatus(), SpeechAuthorization::denied);
  EXPECT_EQ(speech.speechAuthorizationRequests(), 1);
}

} // namespace
} // namespace vesk::platform
