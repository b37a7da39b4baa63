/*
 * Plays scripted recognitions back on threads of their own. recognizer() gives a Recognizer with
 * its own copy of the locale's script, so later script changes don't reach it. Its recognize()
 * logs the request, then starts a thread that feeds the updates to the handler. The lists of
 * requests and threads sit in Shared, which every Recognizer co-owns and whose mutex guards them.
 */
#include "platform/simulated/SimulatedSpeechRecognition.h"

#include <fstream>
#include <iterator>

#include "core/Threads.h"

namespace vesk::platform {

class SimulatedSpeechRecognition::Recognizer final : public SpeechRecognizer {
public:
  Recognizer(std::shared_ptr<Shared> shared, SimulatedRecognizerScript script)
      : shared_(std::move(shared)), script_(std::move(script)) {}

  bool isAvailable() override { return script_.isAvailable; }
  bool supportsOnDeviceRecognition() override { return script_.supportsOnDeviceRecognition; }

  void recognize(const std::filesystem::path &file, SpeechRecognitionOptions options, Handler handler) override {
    Request request{file, options, std::nullopt};
    if (std::ifstream in{file, std::ios::binary})
      request.audio = std::string(std::istreambuf_iterator<char>(in), {});
    {
      std::lock_guard lock(shared_->mutex);
      shared_->requests.push_back(std::move(request));
    }
    // The handler keeps its own copy: a thread the system refuses leaves
    // the one passed in unmoved, to be told why.
    auto thread = core::makeJThread([updates = script_.updates, handler]() {
      for (const auto &update : updates)
        handler(update);
    });
    if (!thread) {
      // Without a thread, the handler hears only this error, on the caller's thread and before
      // recognize returns.
      handler(SpeechRecognitionUpdate{std::nullopt, thread.error().message()});
      return;
    }
    std::lock_guard lock(shared_->mutex);
    // A jthread joins when destroyed, so letting it go here would make recognize wait for its
    // handler.
    shared_->running.push_back(std::move(*thread));
  }

private:
  std::shared_ptr<Shared> shared_;
  SimulatedRecognizerScript script_;
};

SimulatedSpeechRecognition::~SimulatedSpeechRecognition() { waitForRecognitions(); }

void SimulatedSpeechRecognition::setRecognizer(const std::string &localeIdentifier,
                                               SimulatedRecognizerScript script) {
  scripts_[localeIdentifier] = std::move(script);
}

void SimulatedSpeechRecognition::removeRecognizer(const std::string &localeIdentifier) {
  scripts_.erase(localeIdentifier);
}

std::vector<SimulatedSpeechRecognition::Request> SimulatedSpeechRecognition::recognitionRequests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

void SimulatedSpeechRecognition::waitForRecognitions() {
  // Swapped out under the lock but joined after it: a handler that calls recognitionRequests()
  // needs the same mutex.
  std::vector<std::jthread> running;
  {
    std::lock_guard lock(shared_->mutex);
    running.swap(shared_->running);
  }
  // Joined here, as the threads go.
}

std::shared_ptr<SpeechRecognizer> SimulatedSpeechRecognition::recognizer(std::string_view localeIdentifier) {
  // Counted even when the locale has no script and the result is null.
  ++recognizersMade_;
  auto script = scripts_.find(localeIdentifier);
  if (script == scripts_.end())
    return nullptr;
  return std::make_shared<Recognizer>(shared_, script->second);
}

void SimulatedSpeechRecognition::requestAuthorization(std::function<void(SpeechAuthorization)> answer) {
  ++authorizationRequests_;
  // The status changes at once, the answer comes later. It carries the value given now, so a new
  // scripted answer affects only later requests.
  authorization_ = answer_;
  main_.post([answer = std::move(answer), given = answer_] { answer(given); });
}

} // namespace vesk::platform
