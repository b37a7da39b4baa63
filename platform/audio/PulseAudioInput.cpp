#include "platform/audio/PulseAudioInput.h"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>
#include <unistd.h>

#include "core/Error.h"

namespace vesk::platform {

namespace {

AudioDeviceID inputDeviceOf(std::uint32_t sourceIndex) { return sourceIndex + 1; }

// A WAVE header of 16-bit mono PCM at the capture's rate, with the data's
// length (and the RIFF length that follows from it) to be filled in at
// the end.
void putWaveHeader(std::FILE *file, std::uint32_t dataBytes) {
  unsigned char header[44];
  auto put32 = [&header](std::size_t at, std::uint32_t value) {
    for (int byte = 0; byte < 4; ++byte)
      header[at + byte] = static_cast<unsigned char>((value >> (8 * byte)) & 0xff);
  };
  auto put16 = [&header](std::size_t at, std::uint16_t value) {
    header[at] = static_cast<unsigned char>(value & 0xff);
    header[at + 1] = static_cast<unsigned char>(value >> 8);
  };
  constexpr std::uint32_t rate = PulseAudioInput::sampleRate;
  std::copy_n("RIFF", 4, header);
  put32(4, 36 + dataBytes);
  std::copy_n("WAVEfmt ", 8, header + 8);
  put32(16, 16);
  put16(20, 1); // PCM
  put16(22, 1); // mono
  put32(24, rate);
  put32(28, rate * 2);
  put16(32, 2);
  put16(34, 16);
  std::copy_n("data", 4, header + 36);
  put32(40, dataBytes);
  std::fwrite(header, 1, sizeof header, file);
}

} // namespace

// What a capture's stream shares with the capture. Once the capture has
// started, touched only on the connection's thread.
struct PulseAudioInput::Recording {
  std::FILE *file = nullptr;
  std::uint32_t dataBytes = 0;
  bool writeFailed = false;
  pa_stream *stream = nullptr;
  std::optional<std::string> error;
  AudioCapture::EndHandler onEnd;
  bool ended = false;
  // A stop that came while the server was still setting up the stream:
  // the end is reported once it has answered.
  bool stopRequested = false;
  // The stream's callbacks point here: kept while it exists.
  std::shared_ptr<Recording> self;

  void fail(std::string text) {
    if (!error)
      error = std::move(text);
  }

  void write(const void *bytes, std::size_t length) {
    // WAVE counts its data in 32 bits: past that (37 hours of speech) the
    // rest is left out rather than making a file no reader accepts.
    constexpr std::uint32_t limit = std::numeric_limits<std::uint32_t>::max() - 36;
    if (length > limit - dataBytes)
      length = limit - dataBytes;
    if (length == 0)
      return;
    std::size_t written = 0;
    if (bytes) {
      written = std::fwrite(bytes, 1, length, file);
    } else {
      // A hole in the stream (the source dropped sound): silence keeps the
      // timing.
      static const std::vector<char> silence(4096, 0);
      for (std::size_t left = length; left > 0;) {
        const std::size_t chunk = std::min(left, silence.size());
        written += std::fwrite(silence.data(), 1, chunk, file);
        left -= chunk;
      }
    }
    if (written != length)
      writeFailed = true;
    dataBytes += static_cast<std::uint32_t>(written);
  }

  void readAvailable() {
    while (stream && pa_stream_readable_size(stream) > 0) {
      const void *bytes = nullptr;
      std::size_t length = 0;
      if (pa_stream_peek(stream, &bytes, &length) < 0) {
        fail("The microphone's sound could not be read: " +
             std::string(pa_strerror(pa_context_errno(pa_stream_get_context(stream)))));
        return;
      }
      if (length == 0)
        return;
      write(bytes, length);
      pa_stream_drop(stream);
    }
  }

  void start(pa_context &context, const std::string &source, std::shared_ptr<Recording> owner) {
    // A recording that cannot begin ends at once, as one whose server goes.
    if (pa_context_get_state(&context) != PA_CONTEXT_READY) {
      fail("The microphone could not be recorded: no sound server");
      finish();
      return;
    }
    const pa_sample_spec spec{PA_SAMPLE_S16LE, PulseAudioInput::sampleRate, 1};
    stream = pa_stream_new(&context, "Dictation", &spec, nullptr);
    if (!stream) {
      fail("The microphone could not be recorded: " + std::string(pa_strerror(pa_context_errno(&context))));
      finish();
      return;
    }
    self = std::move(owner);
    pa_stream_set_read_callback(
        stream, [](pa_stream *, std::size_t, void *data) { static_cast<Recording *>(data)->readAvailable(); },
        this);
    pa_stream_set_state_callback(
        stream,
        [](pa_stream *changed, void *data) {
          auto *recording = static_cast<Recording *>(data);
          const auto state = pa_stream_get_state(changed);
          if (state == PA_STREAM_FAILED)
            recording->fail("The microphone stopped recording: " +
                            std::string(pa_strerror(pa_context_errno(pa_stream_get_context(changed)))));
          // A stream that has failed (its source or the sound server gone)
          // records nothing more: the recording ends now, not at a stop
          // that may be long in coming.
          if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED ||
              (recording->stopRequested && state != PA_STREAM_CREATING))
            recording->finish();
        },
        this);
    // Small fragments: a stop loses at most what the server still holds.
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
    if (pa_stream_connect_record(stream, source.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
      fail("The microphone could not be recorded: " + std::string(pa_strerror(pa_context_errno(&context))));
      finish();
    }
  }

  void finish() {
    if (ended)
      return;
    if (stream && pa_stream_get_state(stream) == PA_STREAM_CREATING) {
      stopRequested = true;
      return;
    }
    ended = true;
    auto keep = std::move(self);
    if (stream) {
      if (pa_stream_get_state(stream) == PA_STREAM_READY)
        readAvailable();
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    if (file) {
      bool finished = !writeFailed && std::fseek(file, 0, SEEK_SET) == 0;
      if (finished) {
        putWaveHeader(file, dataBytes);
        finished = std::ferror(file) == 0;
      }
      finished = std::fclose(file) == 0 && finished;
      file = nullptr;
      if (!finished)
        fail("The recording could not be written");
    }
    if (auto handler = std::move(onEnd))
      handler(error);
  }
};

class PulseAudioInput::Capture final : public AudioCapture {
public:
  Capture(std::shared_ptr<PulseAudioConnection> connection, std::shared_ptr<Recording> recording)
      : connection_(std::move(connection)), recording_(std::move(recording)) {}
  ~Capture() override { stop(); }

  void stop() override {
    if (!recording_)
      return;
    connection_->post([recording = std::move(recording_)](pa_context &) { recording->finish(); });
    recording_.reset();
  }

private:
  std::shared_ptr<PulseAudioConnection> connection_;
  std::shared_ptr<Recording> recording_;
};

PulseAudioInput::PulseAudioInput(core::Executor &mainExecutor, std::shared_ptr<PulseAudioConnection> connection)
    : main_(mainExecutor), connection_(std::move(connection)) {}

std::vector<AudioInputDevice> PulseAudioInput::presentDevices() {
  std::vector<AudioInputDevice> devices;
  for (auto &source : connection_->state().sources)
    devices.push_back(AudioInputDevice{inputDeviceOf(source.index), std::move(source.name),
                                       std::move(source.description)});
  return devices;
}

std::optional<AudioDeviceID> PulseAudioInput::defaultInputDeviceID() {
  auto state = connection_->state();
  for (const auto &source : state.sources)
    if (source.name == state.defaultSourceName)
      return inputDeviceOf(source.index);
  return std::nullopt;
}

std::optional<AudioCaptureDevice> PulseAudioInput::captureDevice(std::string_view microphoneID) {
  if (microphoneID == systemDefaultID) {
    auto device = defaultInputDevice(*this);
    if (!device)
      return std::nullopt;
    return AudioCaptureDevice{device->uid, device->name};
  }
  for (auto &device : presentDevices())
    if (device.uid == microphoneID)
      return AudioCaptureDevice{std::move(device.uid), std::move(device.name)};
  return std::nullopt;
}

MicrophoneAuthorization PulseAudioInput::microphoneAuthorization() {
  // Nothing asks the user here: a source that exists can be recorded.
  return connection_->state().sources.empty() ? MicrophoneAuthorization::denied
                                              : MicrophoneAuthorization::authorized;
}

std::optional<std::string> PulseAudioInput::unavailableReason() const {
  if (auto why = connection_->unavailableReason())
    return why;
  if (connection_->state().sources.empty())
    return std::string("the sound server has no microphone");
  return std::nullopt;
}

void PulseAudioInput::requestMicrophoneAccess(std::function<void(bool granted)> answer) {
  const bool granted = microphoneAuthorization() == MicrophoneAuthorization::authorized;
  main_.post([answer = std::move(answer), granted] {
    if (answer)
      answer(granted);
  });
}

core::Expected<std::shared_ptr<AudioCapture>, AudioCaptureError>
PulseAudioInput::startCapture(const AudioCaptureDevice &device, const std::filesystem::path &file,
                              AudioCapture::EndHandler onEnd) {
  if (!connection_->state().connected)
    return core::Unexpected(AudioCaptureError(AudioCaptureFailure::deviceRefused, "no sound server"));
  // The recording is the user's voice: readable by this user alone.
  const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor < 0)
    return core::Unexpected(
        AudioCaptureError(AudioCaptureFailure::outputNotTaken, file.string() + ": " + core::systemErrorText(errno)));
  auto recording = std::make_shared<Recording>();
  recording->file = ::fdopen(descriptor, "wb");
  if (!recording->file) {
    const int failure = errno;
    ::close(descriptor);
    return core::Unexpected(
        AudioCaptureError(AudioCaptureFailure::outputNotTaken, file.string() + ": " + core::systemErrorText(failure)));
  }
  putWaveHeader(recording->file, 0);
  recording->onEnd = std::move(onEnd);
  connection_->post(
      [recording, source = device.uid](pa_context &context) { recording->start(context, source, recording); });
  return std::shared_ptr<AudioCapture>(std::make_shared<Capture>(connection_, std::move(recording)));
}

} // namespace vesk::platform
