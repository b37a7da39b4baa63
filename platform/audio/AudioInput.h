#pragma once

// The system's audio inputs, as dictation reads them: the present devices
// that have an input stream, the default input, the device that records
// for a microphone id, the microphone authorisation, and a capture that
// records one device to a WAVE file.
//
// Threads: called on the main executor, where the device-change and
// authorisation answers come too; a capture's end is reported from the
// platform's thread (see AudioCapture).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Error.h"
#include "core/Expected.h"
#include "platform/audio/AudioOutput.h"

namespace vesk::platform {

// One present device with an input stream.
struct AudioInputDevice {
  AudioDeviceID id = 0;
  std::string uid;  // the persistent unique id
  std::string name;
  friend bool operator==(const AudioInputDevice &, const AudioInputDevice &) = default;
};

// The device a capture records: "system-default" finds the default input,
// any other id the microphone with that unique id.
struct AudioCaptureDevice {
  std::string uid;
  std::string localizedName;
  friend bool operator==(const AudioCaptureDevice &, const AudioCaptureDevice &) = default;
};

enum class MicrophoneAuthorization { authorized, notDetermined, denied, restricted };

enum class AudioCaptureFailure {
  deviceRefused,   // detail: the system's text for the device input
  inputNotTaken,   // the session cannot add the device's input
  outputNotTaken,  // the session cannot add the file output
  waveUnsupported, // the file output cannot write WAVE
};
std::string_view describe(AudioCaptureFailure failure);
using AudioCaptureError = core::Error<AudioCaptureFailure>;

// A running capture. Stopping ends the recording; the end is then reported
// once, from a thread of the platform's, with the recording's error text or
// none. A recording that fails on its own (its device or the sound server
// gone) reports its end, with the error, without waiting for the stop.
// Dropping the capture stops it without waiting for the report.
class AudioCapture {
public:
  using EndHandler = std::function<void(std::optional<std::string> error)>;
  virtual ~AudioCapture() = default;
  virtual void stop() = 0;
};

class AudioInput {
public:
  static constexpr std::string_view systemDefaultID = "system-default";

  virtual ~AudioInput() = default;

  // In the system's order; empty when the system query fails. A device
  // whose own query fails is left out.
  virtual std::vector<AudioInputDevice> presentDevices() = 0;
  // The default input's id; none when the query fails.
  virtual std::optional<AudioDeviceID> defaultInputDeviceID() = 0;
  virtual std::optional<AudioCaptureDevice> captureDevice(std::string_view microphoneID) = 0;
  // `changed` hears, on the main executor, that the present devices or the
  // default input may have changed (a microphone plugged in later); a later
  // call replaces it. An input whose devices never change calls it never.
  virtual void onDevicesChange(std::function<void()> /*changed*/) {}

  virtual MicrophoneAuthorization microphoneAuthorization() = 0;
  // Why no microphone can be recorded now, in the host's words ("no sound
  // server", "the sound server has no microphone"); none when one can, or
  // where the system says nothing of why. Any thread.
  virtual std::optional<std::string> unavailableReason() const { return std::nullopt; }
  // Asks the user (for `notDetermined`); the answer comes later on the
  // main executor.
  virtual void requestMicrophoneAccess(std::function<void(bool granted)> answer) = 0;

  // Starts recording the device to `file` as WAVE; `onEnd` is called once,
  // after `stop` or when the recording fails on its own.
  virtual core::Expected<std::shared_ptr<AudioCapture>, AudioCaptureError>
  startCapture(const AudioCaptureDevice &device, const std::filesystem::path &file, AudioCapture::EndHandler onEnd) = 0;
};

// The present device of the default input; none when the query fails or
// that device is not among the present ones (one without an input stream).
std::optional<AudioInputDevice> defaultInputDevice(AudioInput &input);

} // namespace vesk::platform
