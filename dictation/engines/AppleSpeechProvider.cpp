/*
 * Turns recorded or uploaded speech into text through the platform's recogniser. Both routes end
 * in transcribe(): stopAndTranscribe() passes on the file the recorder finished, and
 * transcribeUpload() first writes the bytes to a new file on the queue from files_. Each route
 * holds its file in a ScopedDictationFile, so the file lasts through the recognition and goes when
 * the coroutine ends. startRecording() settles both permissions before the capture starts.
 * Callback services are awaited through core::awaitCallback, and flattened() turns a task that
 * ended early into a service error.
 */
#include "dictation/engines/AppleSpeechProvider.h"

#include <atomic>

#include "core/Unicode.h"
#include "dictation/engines/DictationInputDevices.h"

namespace vesk::dictation {

std::shared_ptr<AppleSpeechProvider> AppleSpeechProvider::make(Environment environment) {
  return std::shared_ptr<AppleSpeechProvider>(new AppleSpeechProvider(std::move(environment)));
}

// The other members are built from environment_, not from the parameter, which has been moved from
// by then. This needs environment_ to stay declared first in the class.
AppleSpeechProvider::AppleSpeechProvider(Environment environment)
    : environment_(std::move(environment)), recorder_(environment_.defaults, environment_.audioInput),
      files_("com.tarnel.vesknimbo.dictation.speech-files", environment_.makeQueue) {}

AppleSpeechProvider::~AppleSpeechProvider() = default;

domain::TranscriptionModelDescriptor AppleSpeechProvider::fixedModel() {
  return {"apple-speech", "PocketSphinx", "", 0, true};
}

bool AppleSpeechProvider::isUnavailable() const {
  auto recognizer = environment_.speech.recognizer(environment_.locale);
  return !recognizer || !recognizer->isAvailable();
}

LocalTranscriptionResult<void> AppleSpeechProvider::selectInputDevice(std::string deviceID) {
  return recorder_.selectInputDevice(deviceID);
}

core::Task<bool> AppleSpeechProvider::requestSpeechAccess() {
  switch (environment_.speech.authorizationStatus()) {
  case platform::SpeechAuthorization::authorized:
    co_return true;
  case platform::SpeechAuthorization::denied:
  case platform::SpeechAuthorization::restricted:
    co_return false;
  case platform::SpeechAuthorization::notDetermined:
    break;
  }
  // The capture binds to the speech service itself, not to this provider, so the service has to
  // outlive the question.
  std::function<void(std::function<void(platform::SpeechAuthorization)>)> ask =
      [&speech = environment_.speech](std::function<void(platform::SpeechAuthorization)> answer) {
        speech.requestAuthorization(std::move(answer));
      };
  auto answer = co_await core::awaitCallback<platform::SpeechAuthorization>(std::move(ask));
  co_return answer == platform::SpeechAuthorization::authorized;
}

core::Task<LocalTranscriptionResult<void>> AppleSpeechProvider::startRecording() {
  // begin() replaces the capture fields without looking at them, so a running recording is turned
  // away here, before the user is asked anything.
  if (recorder_.isRecording())
    co_return engineFailure(LocalTranscriptionFailure::alreadyRecording);
  auto microphone = co_await requestMicrophoneAccess(recorder_.audioInput());
  // The first test catches a permission task that ended early, the second a refusal.
  if (!microphone || !*microphone)
    co_return microphoneRefused(recorder_.audioInput());
  // A refused speech permission reads as the microphone's.
  auto speech = co_await requestSpeechAccess();
  if (!speech || !*speech)
    co_return engineFailure(LocalTranscriptionFailure::permissionDenied);
  co_return recorder_.begin("vesk-nimbo-apple-dictation-");
}

core::Task<LocalTranscriptionResult<std::string>> AppleSpeechProvider::stopAndTranscribe() {
  auto stopped = flattened(co_await recorder_.stop());
  // A stop with nothing running gives a LocalTranscriptionError and keeps the input name; an error
  // reported by the capture arrives as a TranscriptionServiceError and clears it.
  if (!stopped) {
    // The recorder is idle and the file gone; the rest of a cancel.
    if (std::holds_alternative<TranscriptionServiceError>(stopped.error()))
      recorder_.clearInputSourceName();
    co_return core::Unexpected(std::move(stopped).error());
  }
  ScopedDictationFile recording(*stopped);
  co_return flattened(co_await transcribe(recording.path()));
}

core::Task<LocalTranscriptionResult<std::string>> AppleSpeechProvider::transcribeUpload(core::Data audio,
                                                                                       std::string fileExtension) {
  auto extension = checkedDictationUpload(audio, fileExtension);
  if (!extension)
    co_return core::Unexpected(std::move(extension).error());
  // The checked extension has no dot, so it is added here: "wav" makes a name ending in ".wav".
  auto file = dictationTemporaryFile("vesk-nimbo-apple-upload-", "." + *extension);
  if (!file)
    co_return core::Unexpected(serviceError(file.error().message()));
  // The name is fresh, so whatever lies there is the upload's.
  ScopedDictationFile upload(*file);
  // The job owns its path and the audio, so the queue's thread reads nothing from this coroutine's
  // frame. The audio parameter is empty from here on.
  std::function<LocalTranscriptionResult<void>()> write = [path = *file, audio = std::move(audio)] {
    return writeNewPrivateFile(path, audio.view());
  };
  auto files = files_.get();
  if (!files)
    co_return core::Unexpected(serviceError("The upload could not be written: " + files.error().message()));
  // onQueue() keeps only a reference to the queue, which has to outlive the write.
  auto writing = onQueue(**files, std::move(write));
  auto written = co_await core::awaitCallback<LocalTranscriptionResult<void>>(std::move(writing));
  if (!written)
    co_return core::Unexpected(std::move(written).error());
  co_return flattened(co_await transcribe(upload.path()));
}

void AppleSpeechProvider::cancelRecording() {
  recorder_.cancel();
  // The recorder's cancel() leaves the input name as it was.
  recorder_.clearInputSourceName();
}

core::Task<LocalTranscriptionResult<std::string>> AppleSpeechProvider::transcribe(std::filesystem::path file) {
  auto recognizer = environment_.speech.recognizer(environment_.locale);
  // Asked again at the time of use, since the answer behind availability() may have changed since.
  if (!recognizer || !recognizer->isAvailable())
    co_return engineFailure(LocalTranscriptionFailure::runtimeMissing);
  platform::SpeechRecognitionOptions options;
  options.reportsPartialResults = false;
  options.requiresOnDeviceRecognition = recognizer->supportsOnDeviceRecognition();

  // The transcript, or the recogniser's error. The handler runs on the
  // recogniser's thread and acts once: the flag is set before it resumes
  // the wait, and every later call finds it set.
  using Outcome = core::Expected<std::string, std::string>;
  // Shared, because std::function may copy the handler and all copies have to see one flag.
  auto acted = std::make_shared<std::atomic<bool>>(false);
  std::function<void(std::function<void(Outcome)>)> begin = [recognizer, file, options,
                                                             acted](std::function<void(Outcome)> resume) {
    recognizer->recognize(file, options, [acted, resume](platform::SpeechRecognitionUpdate update) {
      // Only an error or a final result ends the wait; an update with neither is passed over.
      bool final = update.result && update.result->isFinal;
      if (!update.error && !final)
        return;
      // exchange() sets the flag and returns its old value in one step, so of two updates arriving
      // together only one reads false and goes on.
      if (acted->exchange(true))
        return;
      // An error wins over a final result in the same update. Without an error, the test above has
      // shown that the result is present.
      if (update.error)
        resume(core::Unexpected(std::move(*update.error)));
      else
        resume(std::move(update.result->text));
    });
  };
  auto outcome = co_await core::awaitCallback<Outcome>(std::move(begin));
  if (!outcome)
    co_return engineFailure(LocalTranscriptionFailure::processFailed, outcome.error());
  // A transcript of nothing but blanks trims to an empty string and is reported as a failure, not
  // returned.
  auto text = core::unicode::trimmed(*outcome);
  if (text.empty())
    co_return engineFailure(LocalTranscriptionFailure::emptyTranscript);
  co_return text;
}

} // namespace vesk::dictation
