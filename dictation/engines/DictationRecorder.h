#pragma once

// What both dictation engines do alike: the microphone choice (kept under
// "transcription.inputDeviceID" and "transcription.inputDeviceName"), the
// Mac recording into a temporary WAVE file with its completion, the checks
// and writing of a controller's upload, and file work off the main
// executor. The recorder belongs to its engine, on the main executor.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Base64.h"
#include "core/Executor.h"
#include "core/Task.h"
#include "dictation/LocalTranscriptionService.h"
#include "dictation/engines/AudioFileRecordingDelegate.h"
#include "dictation/engines/DictationInputDevices.h"
#include "platform/audio/AudioInput.h"
#include "platform/settings/UserDefaults.h"

namespace vesk::dictation {

class DictationRecorder {
public:
  // The selected microphone is the one stored, else "system-default".
  DictationRecorder(platform::UserDefaults &defaults, platform::AudioInput &input);
  // Drops a running capture (its file is then left to the caller's cancel).
  ~DictationRecorder();
  DictationRecorder(const DictationRecorder &) = delete;
  DictationRecorder &operator=(const DictationRecorder &) = delete;

  bool isRecording() const { return capture_ != nullptr; }
  platform::AudioInput &audioInput() { return input_; }
  // The microphone list of the engines, built anew.
  std::vector<domain::TranscriptionInputDeviceDescriptor> inputDevices() const;
  const std::string &selectedInputDeviceID() const { return selectedID_; }
  const std::optional<std::string> &inputSourceName() const { return inputSourceName_; }
  void clearInputSourceName() { inputSourceName_.reset(); }

  // Fails with `alreadyRecording` while recording, and with
  // `inputUnavailable` (the id) for an id the list lacks or shows
  // unavailable; else stores the choice and clears the input name.
  LocalTranscriptionResult<void> selectInputDevice(const std::string &deviceID);

  // Starts recording the selected microphone into a new file, prefix +
  // UUID + ".wav", once the engine's own checks have passed. Fails with
  // `inputUnavailable` (the microphone's listed name, else its id) when no
  // device records for it; the name of the device is kept as the input
  // name from then on, whatever follows.
  LocalTranscriptionResult<void> begin(std::string_view filePrefix);
  // Ends the recording and waits until its file is finished; the recorder
  // is then idle and the file is the caller's. Fails with `notRecording`,
  // or, when the recording reported an error, with that text as a service
  // error, after the file is removed.
  core::Task<LocalTranscriptionResult<std::filesystem::path>> stop();
  // Stops any capture and removes its file, also when the capture finishes
  // writing it later. Never fails.
  void cancel();

private:
  struct Recording;

  platform::UserDefaults &defaults_;
  platform::AudioInput &input_;
  std::string selectedID_;
  std::optional<std::string> inputSourceName_;
  std::shared_ptr<platform::AudioCapture> capture_;
  std::shared_ptr<AudioFileRecordingDelegate> delegate_;
  std::shared_ptr<Recording> recording_;
  std::optional<std::filesystem::path> recordingURL_;
};

// The converter's arguments: write `output` as WAVE of 16-bit little-endian
// samples at 16,000 Hz, one channel.
std::vector<std::string> dictationConversionArguments(const std::filesystem::path &input,
                                                      const std::filesystem::path &output);

// Uploads of a controller's recording are at most 24 MiB.
inline constexpr std::size_t maximumDictationUploadBytes = 25'165'824;

// The upload's extension, lower-cased, when the audio is 1 to 24 MiB long
// and the extension is m4a, wav or caf; else `invalidUpload`.
LocalTranscriptionResult<std::string> checkedDictationUpload(const core::Data &audio, std::string_view extension);

// Writes the bytes into a new file of this user alone (created exclusively,
// mode 0600); the system's error passes through.
LocalTranscriptionResult<void> writeNewPrivateFile(const std::filesystem::path &file, std::string_view bytes);

// Removes a file, ignoring every failure.
void removeDictationFile(const std::filesystem::path &file);

// A working file removed when the operation that made it ends, however it
// ends (a failure, a cancelled task's frame going away).
class ScopedDictationFile {
public:
  explicit ScopedDictationFile(std::filesystem::path file) : file_(std::move(file)) {}
  ~ScopedDictationFile() { removeDictationFile(file_); }
  ScopedDictationFile(const ScopedDictationFile &) = delete;
  ScopedDictationFile &operator=(const ScopedDictationFile &) = delete;
  const std::filesystem::path &path() const { return file_; }

private:
  std::filesystem::path file_;
};

// A failure of a service the engine used, with its own text.
inline TranscriptionEngineError serviceError(std::string description) {
  return TranscriptionServiceError{std::move(description)};
}
inline TranscriptionEngineError engineError(LocalTranscriptionFailure failure, std::string detail = {}) {
  return LocalTranscriptionError(failure, std::move(detail));
}
inline core::Unexpected<TranscriptionEngineError> engineFailure(LocalTranscriptionFailure failure,
                                                               std::string detail = {}) {
  return core::Unexpected(engineError(failure, std::move(detail)));
}

// The microphone may not be recorded: the input's reason when it gives one,
// told as every service that cannot act is ("Microphones are not
// available: no sound server"); else the failure's own sentence.
inline core::Unexpected<TranscriptionEngineError> microphoneRefused(const platform::AudioInput &input) {
  auto why = input.unavailableReason();
  return engineFailure(LocalTranscriptionFailure::permissionDenied,
                       why ? core::notAvailableSentence("Microphones", *why) : std::string());
}

// An awaited engine operation's result; a task that ended early
// (cancelled, failed) is a service error with its text.
template <class T>
LocalTranscriptionResult<T> flattened(core::TaskResult<LocalTranscriptionResult<T>> result) {
  if (!result)
    return core::Unexpected(serviceError(result.error().message()));
  return std::move(*result);
}

// A tool run's output, or the text of why there is none: the runner's
// failure (its time-out, its output limit) or the task's.
core::Expected<DictationToolOutput, std::string>
toolOutcome(core::TaskResult<core::Expected<DictationToolOutput, automation::AutomationError>> result);

// The start of file work on `queue` (off the main executor) for
// core::awaitCallback<T>, which continues with its result on the caller's
// executor.
template <class T>
std::function<void(std::function<void(T)>)> onQueue(core::Executor &queue, std::function<T()> work) {
  return [&queue, work = std::move(work)](std::function<void(T)> done) mutable {
    queue.post([work = std::move(work), done = std::move(done)] { done(work()); });
  };
}

} // namespace vesk::dictation
