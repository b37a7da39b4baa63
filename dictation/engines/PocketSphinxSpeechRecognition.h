#pragma once

// The platform speech recogniser on this system: CMU PocketSphinx's
// continuous recogniser with its US English model, run as a tool. English
// locales have a recogniser while the model is installed; recognition
// needs no permission here and never leaves the computer.
//
// A recognition converts the file to 16 kHz mono 16-bit WAVE with the same
// converter as the Whisper engine, into "vesk-nimbo-speech-input-<UUID>.wav"
// in the private temporary folder, runs the recogniser on it (each run one
// `runDictationTool`: no environment, 30 s and 1 MiB of output at most),
// removes it, and calls the handler once, from the backend's own queue: the
// recogniser's lines joined by one space as a final result, or an error
// with the run's text.

#include <filesystem>
#include <memory>

#include "core/Executor.h"
#include "core/QueueFactory.h"
#include "platform/speech/SpeechRecognition.h"

namespace vesk::dictation {

// Where Debian's pocketsphinx and pocketsphinx-en-us packages install.
struct PocketSphinxInstallation {
  std::filesystem::path program = "/usr/bin/pocketsphinx_continuous";
  std::filesystem::path acousticModel = "/usr/share/pocketsphinx/model/en-us/en-us";
  std::filesystem::path languageModel = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin";
  std::filesystem::path dictionary = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";

  // Whether the model's three parts are there.
  bool hasModel() const;
};

class PocketSphinxSpeechRecognition final : public platform::SpeechRecognition {
public:
  struct Environment {
    // Where authorisation answers are given.
    core::Executor &main;
    // The converter beside the program (see LocalWhisperProvider).
    std::filesystem::path converter;
    PocketSphinxInstallation installation{};
    // The tools' time limits follow this executor (tests: virtual time);
    // none: each runner's own clock.
    core::Executor *toolDeadlines = nullptr;
    // Makes the queue recognitions run on, at the first one: a thread the
    // system refuses fails that recognition, in words.
    core::QueueFactory makeQueue = core::systemQueues();
  };

  // Must outlive the recognitions it starts.
  explicit PocketSphinxSpeechRecognition(Environment environment);
  ~PocketSphinxSpeechRecognition() override;

  std::shared_ptr<platform::SpeechRecognizer> recognizer(std::string_view localeIdentifier) override;
  platform::SpeechAuthorization authorizationStatus() override { return platform::SpeechAuthorization::authorized; }
  // Never needed, since the status is always authorised; answers so.
  void requestAuthorization(std::function<void(platform::SpeechAuthorization)> answer) override;

private:
  class Recognizer;

  Environment environment_;
  core::QueueOnDemand queue_;
};

} // namespace vesk::dictation
