#pragma once

// A dictation engine for the transcription service's tests, driven by its
// script: its identity, model, readiness, microphones and input name, the
// answers its recordings and transcriptions give (in order), and a record
// of every call. A capture is "running" from a successful start until a
// stop or a cancel, as a real engine's is; a stop without one fails with
// `notRecording`, and a transcription may be held until the test releases
// it.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/Task.h"
#include "dictation/engines/DictationRecorder.h"
#include "dictation/engines/TranscriptionProvider.h"

namespace vesk::dictation::testing {

class ScriptedTranscriptionProvider final : public TranscriptionProvider {
public:
  ScriptedTranscriptionProvider(domain::TranscriptionProviderID id, domain::TranscriptionModelDescriptor model)
      : id_(id), model_(std::move(model)) {}

  // The script.
  TranscriptionAvailability scriptedAvailability = TranscriptionAvailability::ready;
  std::vector<std::string> scriptedReasons;
  // Taken as the input name when a recording starts.
  std::optional<std::string> microphoneName = "Studio Mic";
  std::vector<domain::TranscriptionInputDeviceDescriptor> devices{
      {"system-default", "System Default", true, true}, {"mic-2", "Studio Mic", true, false}};
  std::deque<LocalTranscriptionResult<void>> startAnswers;
  // With none left, a stop gives "spoken words" and an upload "uploaded words".
  std::deque<LocalTranscriptionResult<std::string>> transcriptAnswers;
  // Set: a stop or upload waits until `release` is called.
  bool holdTranscription = false;

  bool isCapturing() const { return capturing_; }
  const std::vector<std::string> &calls() const { return calls_; }
  bool isHeld() const { return static_cast<bool>(release_); }
  void release() {
    if (auto resume = std::move(release_)) {
      release_ = nullptr;
      resume(true);
    }
  }

  domain::TranscriptionProviderID id() const override { return id_; }
  domain::TranscriptionModelDescriptor model() const override { return model_; }
  TranscriptionAvailability availability() const override { return scriptedAvailability; }
  std::vector<std::string> readinessReasons() const override { return scriptedReasons; }
  std::optional<std::string> inputSourceName() const override { return inputName_; }
  std::vector<domain::TranscriptionInputDeviceDescriptor> inputDevices() const override { return devices; }
  std::string selectedInputDeviceID() const override { return selected_; }

  LocalTranscriptionResult<void> selectInputDevice(std::string deviceID) override {
    calls_.push_back("selectInputDevice:" + deviceID);
    if (capturing_)
      return engineFailure(LocalTranscriptionFailure::alreadyRecording);
    selected_ = deviceID;
    return {};
  }
  core::Task<LocalTranscriptionResult<void>> startRecording() override {
    calls_.push_back("startRecording");
    if (capturing_)
      co_return engineFailure(LocalTranscriptionFailure::alreadyRecording);
    auto answer = next(startAnswers, LocalTranscriptionResult<void>());
    if (answer) {
      capturing_ = true;
      inputName_ = microphoneName;
    }
    co_return answer;
  }
  core::Task<LocalTranscriptionResult<std::string>> stopAndTranscribe() override {
    calls_.push_back("stopAndTranscribe");
    if (!capturing_)
      co_return engineFailure(LocalTranscriptionFailure::notRecording);
    capturing_ = false;
    (void)co_await waitIfHeld();
    co_return next(transcriptAnswers, LocalTranscriptionResult<std::string>(std::string("spoken words")));
  }
  core::Task<LocalTranscriptionResult<std::string>> transcribeUpload(core::Data audio,
                                                                    std::string fileExtension) override {
    calls_.push_back("transcribeUpload:" + fileExtension + ":" + std::to_string(audio.bytes.size()));
    (void)co_await waitIfHeld();
    co_return next(transcriptAnswers, LocalTranscriptionResult<std::string>(std::string("uploaded words")));
  }
  void cancelRecording() override {
    calls_.push_back("cancelRecording");
    capturing_ = false;
  }

private:
  core::Task<void> waitIfHeld() {
    if (!holdTranscription)
      co_return;
    std::function<void(std::function<void(bool)>)> begin = [this](std::function<void(bool)> resume) {
      release_ = std::move(resume);
    };
    (void)co_await core::awaitCallback<bool>(std::move(begin));
  }

  template <class T>
  static T next(std::deque<T> &answers, T otherwise) {
    if (answers.empty())
      return otherwise;
    T answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }

  domain::TranscriptionProviderID id_;
  domain::TranscriptionModelDescriptor model_;
  std::optional<std::string> inputName_;
  std::string selected_ = "system-default";
  bool capturing_ = false;
  std::vector<std::string> calls_;
  std::function<void(bool)> release_;
};

} // namespace vesk::dictation::testing
