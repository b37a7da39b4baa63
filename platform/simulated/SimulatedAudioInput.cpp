/*
 * Plays a scripted microphone. A capture begins in startCapture, which either hands out the
 * pending refusal or builds a Capture from the script as it stands, and it produces its file only
 * when stop is called. The file is written and the end reported on a separate thread. Those
 * threads sit in a list that the service shares with its captures, guarded by its own mutex; the
 * rest of the script has no lock.
 */
#include "platform/simulated/SimulatedAudioInput.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "core/Threads.h"

namespace vesk::platform {

std::string_view describe(AudioCaptureFailure failure) {
  switch (failure) {
  case AudioCaptureFailure::deviceRefused:
    return "The microphone's input could not be made";
  case AudioCaptureFailure::inputNotTaken:
    return "The capture session cannot take the microphone's input";
  case AudioCaptureFailure::outputNotTaken:
    return "The capture session cannot take the file output";
  case AudioCaptureFailure::waveUnsupported:
    return "The file output cannot write WAVE";
  }
  return "The capture failed";
}

// Gives nothing when either query fails, when there is no default, or when the default's ID is not
// among the present devices.
std::optional<AudioInputDevice> defaultInputDevice(AudioInput &input) {
  auto id = input.defaultInputDeviceID();
  if (!id)
    return std::nullopt;
  for (auto &device : input.presentDevices())
    if (device.id == *id)
      return device;
  return std::nullopt;
}

// Holds its own copies of the script, so later changes to the service do not reach a capture
// already started. If it is destroyed without stop, no file is written and onEnd is not called.
class SimulatedAudioInput::Capture final : public AudioCapture {
public:
  Capture(std::shared_ptr<Threads> threads, std::filesystem::path file, SimulatedRecording recording,
          std::optional<std::string> error, EndHandler onEnd)
      : threads_(std::move(threads)), file_(std::move(file)), recording_(std::move(recording)),
        error_(std::move(error)), onEnd_(std::move(onEnd)) {}

  void stop() override {
    if (!onEnd_)
      return;
    auto onEnd = std::move(onEnd_);
    // A moved-from std::function has no specified state, so it is cleared explicitly. That makes a
    // second stop return at once and keeps the end reported once.
    onEnd_ = nullptr;
    // The handler keeps its own copy: a thread the system refuses leaves
    // the one here to be told why.
    auto thread = core::makeJThread([file = file_, recording = recording_, error = error_, onEnd] {
      std::optional<std::string> ended = error;
      bool written = false;
      if (const auto *silence = std::get_if<SimulatedSilence>(&recording)) {
        written = writeSilence(file, *silence);
      } else {
        std::error_code failed;
        std::filesystem::copy_file(std::get<std::filesystem::path>(recording), file,
                                   std::filesystem::copy_options::overwrite_existing, failed);
        written = !failed;
      }
      // A scripted error wins over a write failure, and the file is still written in that case. An
      // empty optional reports success.
      if (!written && !ended)
        ended = "The recording could not be written";
      onEnd(std::move(ended));
    });
    if (!thread) {
      // Here the handler runs on the thread that called stop, before stop returns.
      onEnd("The recording could not be written: " + thread.error().message());
      return;
    }
    std::lock_guard lock(threads_->mutex);
    // A finished thread stays in the list until it is joined at destruction.
    threads_->running.push_back(std::move(*thread));
  }

private:
  std::shared_ptr<Threads> threads_;
  std::filesystem::path file_;
  SimulatedRecording recording_;
  std::optional<std::string> error_;
  EndHandler onEnd_;
};

SimulatedAudioInput::~SimulatedAudioInput() {
  std::vector<std::jthread> running;
  {
    std::lock_guard lock(threads_->mutex);
    // Swapped out so that the joins, done as running is destroyed, happen with the mutex released.
    // A handler that stops another capture needs that mutex, and joining under it would deadlock.
    running.swap(threads_->running);
  }
}

std::vector<AudioInputDevice> SimulatedAudioInput::presentDevices() {
  if (deviceQueryFails_)
    return {};
  return devices_;
}

std::optional<AudioDeviceID> SimulatedAudioInput::defaultInputDeviceID() {
  if (defaultQueryFails_)
    return std::nullopt;
  return defaultID_;
}

std::optional<AudioCaptureDevice> SimulatedAudioInput::captureDevice(std::string_view microphoneID) {
  if (microphoneID == systemDefaultID) {
    auto device = defaultInputDevice(*this);
    if (!device)
      return std::nullopt;
    return AudioCaptureDevice{device->uid, device->name};
  }
  for (const auto &device : presentDevices())
    if (device.uid == microphoneID)
      return AudioCaptureDevice{device.uid, device.name};
  return std::nullopt;
}

// The authorisation changes at once, but the answer arrives later through the main executor. Once
// the status is decided, the scripted answer is ignored: a denied microphone stays denied even
// with accessAnswer_ true.
void SimulatedAudioInput::requestMicrophoneAccess(std::function<void(bool granted)> answer) {
  ++accessRequests_;
  bool granted = accessAnswer_;
  if (authorization_ == MicrophoneAuthorization::notDetermined)
    authorization_ = granted ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
  else
    granted = authorization_ == MicrophoneAuthorization::authorized;
  main_.post([answer = std::move(answer), granted] { answer(granted); });
}

core::Expected<std::shared_ptr<AudioCapture>, AudioCaptureError>
SimulatedAudioInput::startCapture(const AudioCaptureDevice &device, const std::filesystem::path &file,
                                  AudioCapture::EndHandler onEnd) {
  if (refusal_) {
    auto refused = std::move(*refusal_);
    // Moving out of an optional leaves it engaged, so the reset is what makes the refusal apply
    // once. A refused capture is not listed in captures_ and leaves recordingError_ for the next
    // one.
    refusal_.reset();
    return core::Unexpected(std::move(refused));
  }
  captures_.push_back(device);
  auto error = std::move(recordingError_);
  recordingError_.reset();
  return std::shared_ptr<AudioCapture>(
      std::make_shared<Capture>(threads_, file, recording_, std::move(error), std::move(onEnd)));
}

bool SimulatedAudioInput::writeSilence(const std::filesystem::path &file, SimulatedSilence silence) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out)
    return false;
  // WAVE stores numbers with the lowest byte first, whatever the host's order.
  auto put32 = [&](std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
      out.put(static_cast<char>((value >> shift) & 0xff));
  };
  auto put16 = [&](std::uint16_t value) {
    out.put(static_cast<char>(value & 0xff));
    out.put(static_cast<char>(value >> 8));
  };
  const std::uint32_t dataBytes = silence.frames * 2;
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the format chunk and 8
  // for the data header make 36. With 16,000 frames, dataBytes is 32,000 and this is 32,036.
  put32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  put32(16);
  put16(1); // PCM
  put16(1); // mono
  put32(silence.sampleRate);
  // Bytes per second, then bytes per frame and bits per sample, which must agree: one channel of
  // 16 bits is 2 bytes a frame.
  put32(silence.sampleRate * 2);
  put16(2);
  put16(16);
  out.write("data", 4);
  put32(dataBytes);
  for (std::uint32_t i = 0; i < dataBytes; ++i)
    out.put(0);
  // Flushing first makes a late write error show in the result.
  return static_cast<bool>(out.flush());
}

} // namespace vesk::platform
