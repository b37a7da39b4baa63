#pragma once

// A transcription engine for tests, driven by its script: the state it
// reports, the answers its recordings and transcriptions give, in order,
// and a record of every call it received. It runs on the caller's
// executor and never waits. With `movesPhases` set, its recordings move
// the published phase as the real engine does (recording; processing, then
// ready with the transcript or failed with the error's text).

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dictation/LocalTranscriptionService.h"

namespace vesk::dictation::testing {

class FakeLocalTranscriptionService final : public LocalTranscriptionService {
public:
  FakeLocalTranscriptionService() { state_ = domain::TranscriptionStateSnapshot::initial(); }

  // The script.
  // Replaces the state and reports it, as the engine does on its own.
  void publish(domain::TranscriptionStateSnapshot state) {
    state_ = std::move(state);
    if (handler_)
      handler_(state_);
  }
  void setExternalInputSourceName(std::optional<std::string> name) { externalName_ = std::move(name); }
  // The next answers, taken in order; with none left, recording succeeds
  // and a transcription gives "transcript".
  std::deque<LocalTranscriptionResult<void>> startAnswers;
  std::deque<LocalTranscriptionResult<std::string>> finishAnswers;
  std::deque<LocalTranscriptionResult<void>> controllerRecordingAnswers;
  std::deque<LocalTranscriptionResult<std::string>> controllerAudioAnswers;
  std::deque<LocalTranscriptionResult<std::string>> inputDeviceAnswers;
  std::deque<core::Expected<void, platform::FileError>> removeAnswers;
  // Whether each download begins; with none left, it begins.
  std::deque<bool> downloadAnswers;
  bool movesPhases = false;

  // What it was asked, one name per call ("startRecording",
  // "selectInputDevice:mic-2", ...).
  const std::vector<std::string> &calls() const { return calls_; }
  bool hasStateHandler() const { return static_cast<bool>(handler_); }

  domain::TranscriptionStateSnapshot state() const override { return state_; }
  void setOnStateChange(StateHandler handler) override { handler_ = std::move(handler); }
  std::optional<std::string> externalInputSourceName() const override { return externalName_; }
  void clearExternalInputSourceName() override {
    calls_.push_back("clearExternalInputSourceName");
    externalName_.reset();
  }

  void setState(domain::TranscriptionPhase phase, std::optional<std::string> pendingText,
                std::string detail) override {
    calls_.push_back("setState");
    auto next = state_;
    next.phase = phase;
    next.pendingText = std::move(pendingText);
    next.detail = std::move(detail);
    publish(std::move(next));
  }
  void refreshInputDevices() override { calls_.push_back("refreshInputDevices"); }
  void refreshReadiness() override { calls_.push_back("refreshReadiness"); }
  LocalTranscriptionResult<std::string> selectInputDevice(std::string deviceID) override {
    calls_.push_back("selectInputDevice:" + deviceID);
    return next(inputDeviceAnswers, LocalTranscriptionResult<std::string>(deviceID));
  }
  void selectProvider(domain::TranscriptionProviderID provider) override {
    calls_.push_back(provider == domain::TranscriptionProviderID::localWhisper ? "selectProvider:localWhisper"
                                                                               : "selectProvider:appleSpeech");
  }
  void selectModel(std::string modelID) override { calls_.push_back("selectModel:" + modelID); }
  bool startModelDownload(std::string modelID) override {
    calls_.push_back("startModelDownload:" + modelID);
    return next(downloadAnswers, true);
  }
  core::Expected<void, platform::FileError> removeModel(std::string modelID) override {
    calls_.push_back("removeModel:" + modelID);
    return next(removeAnswers, core::Expected<void, platform::FileError>());
  }

  core::Task<LocalTranscriptionResult<void>> startRecording() override {
    calls_.push_back("startRecording");
    auto answer = next(startAnswers, LocalTranscriptionResult<void>());
    if (answer && movesPhases)
      moveTo(domain::TranscriptionPhase::recording, std::nullopt, "Listening on Studio Mic");
    co_return answer;
  }
  core::Task<LocalTranscriptionResult<std::string>> finishRecording() override {
    calls_.push_back("finishRecording");
    co_return transcribed(next(finishAnswers, LocalTranscriptionResult<std::string>(std::string("transcript"))));
  }
  void cancelRecording() override { calls_.push_back("cancelRecording"); }
  LocalTranscriptionResult<void> beginControllerRecording() override {
    calls_.push_back("beginControllerRecording");
    auto answer = next(controllerRecordingAnswers, LocalTranscriptionResult<void>());
    if (answer && movesPhases) {
      externalName_ = "This iPhone";
      moveTo(domain::TranscriptionPhase::recording, std::nullopt, "Listening on This iPhone");
    }
    return answer;
  }
  core::Task<LocalTranscriptionResult<std::string>> transcribeControllerAudio(core::Data audio,
                                                                             std::string fileExtension) override {
    calls_.push_back("transcribeControllerAudio:" + fileExtension + ":" + std::to_string(audio.bytes.size()));
    co_return transcribed(
        next(controllerAudioAnswers, LocalTranscriptionResult<std::string>(std::string("transcript"))));
  }

private:
  void moveTo(domain::TranscriptionPhase phase, std::optional<std::string> pendingText, std::string detail) {
    auto state = state_;
    state.phase = phase;
    state.pendingText = std::move(pendingText);
    state.detail = std::move(detail);
    publish(std::move(state));
  }
  LocalTranscriptionResult<std::string> transcribed(LocalTranscriptionResult<std::string> answer) {
    if (!movesPhases)
      return answer;
    moveTo(domain::TranscriptionPhase::processing, std::nullopt, "Transcribing locally");
    if (answer)
      moveTo(domain::TranscriptionPhase::ready, *answer, "Transcript ready to send");
    else
      moveTo(domain::TranscriptionPhase::failed, std::nullopt, userText(answer.error()));
    return answer;
  }

  template <class T>
  static T next(std::deque<T> &answers, T otherwise) {
    if (answers.empty())
      return otherwise;
    T answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }

  domain::TranscriptionStateSnapshot state_;
  StateHandler handler_;
  std::optional<std::string> externalName_;
  std::vector<std::string> calls_;
};

} // namespace vesk::dictation::testing
