#include "dictation/UnavailableLocalTranscriptionService.h"

#include <gtest/gtest.h>

#include "dictation/testing/FakeLocalTranscriptionService.h"

namespace vesk::dictation {
namespace {

// Runs a task to its end on a manual executor.
template <class T>
T finish(core::Task<T> task) {
  core::ManualExecutor executor;
  std::optional<core::TaskResult<T>> outcome;
  core::start(executor, std::move(task), [&](core::TaskResult<T> result) { outcome = std::move(result); });
  executor.runUntilIdle();
  EXPECT_TRUE(outcome && *outcome);
  return std::move(**outcome);
}

TEST(UnavailableLocalTranscription, KeepsTheInitialStateAndRefusesEveryRecording) {
  UnavailableLocalTranscriptionService engine;
  int reports = 0;
  engine.setOnStateChange([&](const auto &) { ++reports; });
  engine.setState(domain::TranscriptionPhase::recording, "text", "detail");
  engine.selectProvider(domain::TranscriptionProviderID::appleSpeech);
  engine.refreshReadiness();
  EXPECT_EQ(engine.state(), domain::TranscriptionStateSnapshot::initial());
  EXPECT_EQ(reports, 0);

  auto failureOf = [](const auto &result) {
    EXPECT_FALSE(result);
    const auto *own = result ? nullptr : localTranscriptionError(result.error());
    EXPECT_TRUE(own);
    return own ? own->kind : LocalTranscriptionFailure::alreadyRecording;
  };
  EXPECT_EQ(failureOf(finish(engine.startRecording())), LocalTranscriptionFailure::runtimeMissing);
  EXPECT_EQ(failureOf(finish(engine.finishRecording())), LocalTranscriptionFailure::runtimeMissing);
  EXPECT_EQ(failureOf(engine.beginControllerRecording()), LocalTranscriptionFailure::runtimeMissing);
  EXPECT_EQ(failureOf(finish(engine.transcribeControllerAudio(core::Data({1, 2}), "m4a"))),
            LocalTranscriptionFailure::runtimeMissing);
  auto device = engine.selectInputDevice("mic-2");
  EXPECT_EQ(failureOf(device), LocalTranscriptionFailure::inputUnavailable);
  EXPECT_EQ(userText(device.error()), "The selected microphone is unavailable: mic-2");
  EXPECT_FALSE(engine.startModelDownload("tiny"));
  EXPECT_TRUE(engine.removeModel("tiny"));
}

TEST(FakeLocalTranscription, AnswersFromItsScriptInOrderAndReportsStates) {
  testing::FakeLocalTranscriptionService engine;
  std::vector<domain::TranscriptionPhase> phases;
  engine.setOnStateChange([&](const auto &state) { phases.push_back(state.phase); });
  engine.startAnswers.push_back(core::Unexpected(LocalTranscriptionError(LocalTranscriptionFailure::permissionDenied)));
  engine.finishAnswers.push_back(std::string("hello"));

  EXPECT_EQ(finish(engine.startRecording()).error(),
            TranscriptionEngineError(LocalTranscriptionError(LocalTranscriptionFailure::permissionDenied)));
  EXPECT_TRUE(finish(engine.startRecording())) << "answers run out into success";
  EXPECT_EQ(*finish(engine.finishRecording()), "hello");
  engine.setState(domain::TranscriptionPhase::ready, "hello", "Ready");
  EXPECT_EQ(engine.state().pendingText, "hello");
  EXPECT_EQ(phases, std::vector<domain::TranscriptionPhase>{domain::TranscriptionPhase::ready});
  EXPECT_EQ(engine.calls(), (std::vector<std::string>{"startRecording", "startRecording", "finishRecording", "setState"}));
}

} // namespace
} // namespace vesk::dictation
