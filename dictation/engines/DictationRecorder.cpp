/*
 * Records the selected microphone into a temporary file and supplies the file and result helpers
 * used around it. begin() fills capture_, delegate_, recording_ and recordingURL_ together, and
 * stop() and cancel() empty them together. The capture's end handler holds its own shared pointers
 * to the delegate and the Recording and uses nothing of the recorder, so a capture may finish
 * after cancel() or a new begin() and still reach the right objects. A recording that ends with an
 * error has its file removed here.
 */
#include "dictation/engines/DictationRecorder.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "core/Error.h"
#include "dictation/DictationAudioUpload.h"
#include "dictation/engines/DictationInputDevices.h"

namespace vesk::dictation {

// What the capture's end handler shares with the recorder: whether the
// recording was cancelled, so that a file finished after the cancel is
// removed too.
struct DictationRecorder::Recording {
  std::filesystem::path file;
  // Atomic, because cancel() sets it while the end handler may be reading it on the capture's
  // thread.
  std::atomic<bool> discarded{false};
};

DictationRecorder::DictationRecorder(platform::UserDefaults &defaults, platform::AudioInput &input)
    : defaults_(defaults), input_(input),
      selectedID_(defaults.string(inputDeviceIDKey).value_or(std::string(platform::AudioInput::systemDefaultID))) {}

DictationRecorder::~DictationRecorder() = default;

std::vector<domain::TranscriptionInputDeviceDescriptor> DictationRecorder::inputDevices() const {
  return MacAudioInputDevice::inputDevices(input_, selectedID_, defaults_.string(inputDeviceNameKey),
                                           MacAudioInputDevice::controllerMicrophoneName(defaults_));
}

LocalTranscriptionResult<void> DictationRecorder::selectInputDevice(const std::string &deviceID) {
  if (isRecording())
    return core::Unexpected(engineError(LocalTranscriptionFailure::alreadyRecording));
  for (const auto &entry : inputDevices()) {
    if (entry.id != deviceID)
      continue;
    // The id is listed but cannot be used, so it ends in the same failure as an id that is not
    // listed.
    if (!entry.isAvailable)
      break;
    selectedID_ = deviceID;
    defaults_.setString(inputDeviceIDKey, deviceID);
    // Stored beside the id so that inputDevices() can still name this microphone once it is
    // unplugged.
    defaults_.setString(inputDeviceNameKey, entry.displayName);
    // The old name is that of the device last recorded from, which need not be the new choice.
    inputSourceName_.reset();
    return {};
  }
  return core::Unexpected(engineError(LocalTranscriptionFailure::inputUnavailable, deviceID));
}

LocalTranscriptionResult<void> DictationRecorder::begin(std::string_view filePrefix) {
  auto device = MacAudioInputDevice::captureDevice(input_, selectedID_);
  if (!device) {
    std::string name = selectedID_;
    for (const auto &entry : inputDevices())
      if (entry.id == selectedID_) {
        name = entry.displayName;
        break;
      }
    return core::Unexpected(engineError(LocalTranscriptionFailure::inputUnavailable, name));
  }
  inputSourceName_ = device->localizedName;
  auto file = dictationTemporaryFile(filePrefix, ".wav");
  if (!file)
    return core::Unexpected(serviceError(file.error().message()));
  auto delegate = std::make_shared<AudioFileRecordingDelegate>();
  auto recording = std::make_shared<Recording>();
  // Set before the capture starts, because the end handler may read it from then on.
  recording->file = *file;
  auto capture = input_.startCapture(*device, *file, [delegate, recording](std::optional<std::string> error) {
    // Removal comes before finish(), so a stop() still waiting resumes after the discarded file
    // has been dealt with.
    if (recording->discarded.load())
      removeDictationFile(recording->file);
    delegate->finish(std::move(error));
  });
  if (!capture) {
    const auto &error = capture.error();
    switch (error.kind) {
    case platform::AudioCaptureFailure::deviceRefused:
      return core::Unexpected(serviceError(error.detail.empty() ? error.message() : error.detail));
    case platform::AudioCaptureFailure::inputNotTaken:
    case platform::AudioCaptureFailure::outputNotTaken:
      return core::Unexpected(
          engineError(LocalTranscriptionFailure::processFailed, "The microphone could not be configured"));
    case platform::AudioCaptureFailure::waveUnsupported:
      return core::Unexpected(
          engineError(LocalTranscriptionFailure::processFailed, "WAV microphone recording is unavailable"));
    }
  }
  // Nothing is kept until the capture has started, so a failure returned above leaves these four
  // fields as they were.
  capture_ = std::move(*capture);
  delegate_ = std::move(delegate);
  recording_ = std::move(recording);
  recordingURL_ = *file;
  return {};
}

core::Task<LocalTranscriptionResult<std::filesystem::path>> DictationRecorder::stop() {
  if (!capture_ || !delegate_ || !recordingURL_)
    co_return core::Unexpected(engineError(LocalTranscriptionFailure::notRecording));
  // Local copies, because cancel() may clear the fields during the wait. The pointer also keeps
  // the delegate alive until the wait is over.
  auto delegate = delegate_;
  auto file = *recordingURL_;
  // The fields stay set while the file is being finished, so isRecording() remains true until then
  // unless a cancel comes.
  capture_->stop();
  auto waited = co_await delegate->waitUntilFinished();
  AudioFileRecordingDelegate::Outcome outcome =
      waited ? std::move(*waited) : AudioFileRecordingDelegate::Outcome(core::Unexpected(waited.error().message()));
  // A cancel, or a cancel and a new recording, may have come meanwhile:
  // only this recording's fields are cleared.
  if (delegate_ == delegate) {
    capture_.reset();
    delegate_.reset();
    recording_.reset();
    recordingURL_.reset();
  }
  if (!outcome) {
    // This is the local copy of the path, so the file of a newer recording is not touched.
    removeDictationFile(file);
    co_return core::Unexpected(serviceError(outcome.error()));
  }
  co_return file;
}

void DictationRecorder::cancel() {
  // Marked before the capture is stopped, since the end handler may run as soon as it stops.
  if (recording_)
    recording_->discarded.store(true);
  if (capture_)
    capture_->stop();
  capture_.reset();
  delegate_.reset();
  recording_.reset();
  // The two removals cover both orders: a file already there goes now, and one finished later goes
  // in the end handler.
  if (recordingURL_)
    removeDictationFile(*recordingURL_);
  recordingURL_.reset();
}

// Two layers of failure, the task's and the runner's, become one text. A tool that exits with a
// non-zero status is in neither and comes back as output.
core::Expected<DictationToolOutput, std::string>
toolOutcome(core::TaskResult<core::Expected<DictationToolOutput, automation::AutomationError>> result) {
  if (!result)
    return core::Unexpected(result.error().message());
  if (!*result)
    return core::Unexpected(result->error().description());
  return std::move(**result);
}

std::vector<std::string> dictationConversionArguments(const std::filesystem::path &input,
                                                      const std::filesystem::path &output) {
  // One channel of 2-byte samples at 16,000 Hz makes 32,000 bytes of sound per second.
  return {"-f", "WAVE", "-d", "LEI16@16000", "-c", "1", input.string(), output.string()};
}

LocalTranscriptionResult<std::string> checkedDictationUpload(const core::Data &audio, std::string_view extension) {
  auto checked = allowedControllerAudioExtension(extension);
  // The limit is inclusive: 25,165,824 bytes pass and 25,165,825 do not.
  if (audio.empty() || audio.size() > maximumDictationUploadBytes || !checked)
    return core::Unexpected(engineError(LocalTranscriptionFailure::invalidUpload));
  return *checked;
}

LocalTranscriptionResult<void> writeNewPrivateFile(const std::filesystem::path &file, std::string_view bytes) {
  // O_EXCL refuses a name that already exists, and O_CLOEXEC closes the descriptor in programs
  // started by exec. A failed open removes nothing, as a file found there is not this call's.
  int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return core::Unexpected(serviceError(file.string() + ": " + core::systemErrorText(errno)));
  std::size_t written = 0;
  int failure = 0;
  // write() may take fewer bytes than offered: if 4 of 10 are taken, the next call offers the
  // remaining 6. Empty input skips the loop and leaves an empty file.
  while (written < bytes.size()) {
    ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0) {
      // Saved at once, because the calls that follow may change errno.
      failure = errno;
      break;
    }
    written += static_cast<std::size_t>(count);
  }
  // close() can report a write error late; it counts only when no earlier failure is held.
  if (::close(fd) != 0 && failure == 0)
    failure = errno;
  if (failure != 0) {
    removeDictationFile(file);
    return core::Unexpected(serviceError(file.string() + ": " + core::systemErrorText(failure)));
  }
  return {};
}

void removeDictationFile(const std::filesystem::path &file) {
  std::error_code ignored;
  // The overload that does not throw filesystem errors matters here, since a destructor calls this
  // function.
  std::filesystem::remove(file, ignored);
}

} // namespace vesk::dictation
