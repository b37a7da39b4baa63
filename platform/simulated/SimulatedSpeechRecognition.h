#pragma once

// The simulated speech recogniser: recognisers scripted per locale (absent
// or unavailable ones too), a scripted authorisation and answer, the
// on-device flag, and recognitions whose handler receives the scripted
// updates, in order, from a thread of its own: final and partial results,
// errors, and more calls after the final one.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Executor.h"
#include "platform/speech/SpeechRecognition.h"

namespace vesk::platform {

struct SimulatedRecognizerScript {
  bool isAvailable = true;
  bool supportsOnDeviceRecognition = true;
  // What each recognition's handler is called with, one call per update.
  std::vector<SpeechRecognitionUpdate> updates{{SpeechRecognitionResult{"simulated transcript", true}, std::nullopt}};
};

class SimulatedSpeechRecognition : public SpeechRecognition {
public:
  // One recognition asked for: its file and options, and the file's bytes
  // when it was asked (none when it could not be read).
  struct Request {
    std::filesystem::path file;
    SpeechRecognitionOptions options;
    std::optional<std::string> audio;
  };

  explicit SimulatedSpeechRecognition(core::Executor &mainExecutor) : main_(mainExecutor) {}
  // Waits for the recognitions' threads.
  ~SimulatedSpeechRecognition() override;
  SimulatedSpeechRecognition(const SimulatedSpeechRecognition &) = delete;
  SimulatedSpeechRecognition &operator=(const SimulatedSpeechRecognition &) = delete;

  // The script. A locale without a recogniser has none.
  void setRecognizer(const std::string &localeIdentifier, SimulatedRecognizerScript script);
  void removeRecognizer(const std::string &localeIdentifier);
  void setSpeechAuthorization(SpeechAuthorization status) { authorization_ = status; }
  // The user's answer to the next request; it also becomes the status.
  void setSpeechAuthorizationAnswer(SpeechAuthorization answer) { answer_ = answer; }
  int speechAuthorizationRequests() const { return authorizationRequests_; }
  int recognizersMade() const { return recognizersMade_; }
  std::vector<Request> recognitionRequests() const;
  // Waits until every recognition so far has called its handler for the
  // last time.
  void waitForRecognitions();

  std::shared_ptr<SpeechRecognizer> recognizer(std::string_view localeIdentifier) override;
  SpeechAuthorization authorizationStatus() override { return authorization_; }
  void requestAuthorization(std::function<void(SpeechAuthorization)> answer) override;

private:
  class Recognizer;
  struct Shared {
    mutable std::mutex mutex;
    std::vector<Request> requests;
    std::vector<std::jthread> running;
  };

  core::Executor &main_;
  std::map<std::string, SimulatedRecognizerScript, std::less<>> scripts_;
  SpeechAuthorization authorization_ = SpeechAuthorization::authorized;
  SpeechAuthorization answer_ = SpeechAuthorization::authorized;
  int authorizationRequests_ = 0;
  int recognizersMade_ = 0;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

} // namespace vesk::platform
