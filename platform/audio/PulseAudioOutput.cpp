#include "platform/audio/PulseAudioOutput.h"

#include <algorithm>
#include <utility>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>

namespace vesk::platform {

namespace {

// A sink's index may be 0, which the audio output reserves for "no device".
AudioDeviceID deviceOf(std::uint32_t sinkIndex) { return sinkIndex + 1; }

// One reading of the sink behind a write, alive until its operation ends
// (answered, or cancelled with the connection).
struct WriteCheck {
  std::shared_ptr<DesktopFailures> failures;
  DesktopService service;
  // Connection's thread: whether the last check of this kind failed, so
  // that only a recovery is reported.
  std::shared_ptr<bool> failing;
  bool answered = false;
};

void onSinkRead(pa_context *context, const pa_sink_info *, int eol, void *data) {
  auto *check = static_cast<WriteCheck *>(data);
  if (check->answered || eol == 0)
    return;
  check->answered = true;
  const char *request = check->service == DesktopService::volume ? "volume" : "mute";
  if (eol > 0) {
    if (*check->failing)
      check->failures->succeeded(check->service, request);
    *check->failing = false;
    return;
  }
  *check->failing = true;
  check->failures->failed({check->service, request,
                           std::string("The sound server did not set the ") + request + ": " +
                               pa_strerror(pa_context_errno(context))});
}

void onCheckEnded(pa_operation *operation, void *data) {
  if (pa_operation_get_state(operation) != PA_OPERATION_RUNNING)
    delete static_cast<WriteCheck *>(data);
}

} // namespace

PulseAudioOutput::PulseAudioOutput(std::shared_ptr<PulseAudioConnection> connection,
                                   std::shared_ptr<DesktopFailures> failures)
    : connection_(std::move(connection)), failures_(std::move(failures)) {}

void PulseAudioOutput::checkWrite(std::uint32_t sinkIndex, DesktopService service) {
  if (!failures_)
    return;
  // The connection puts a refused write right in its copy but tells no
  // one. The server refuses a sink's volume or mute only when the sink is
  // not there, and answers one client's requests in order: a reading of
  // the sink queued behind the write fails exactly then, with the reason.
  connection_->post([failures = failures_, service, sinkIndex,
                     failing = service == DesktopService::volume ? volumeFailing_ : muteFailing_](pa_context &context) {
    auto *check = new WriteCheck{failures, service, failing};
    pa_operation *operation = pa_context_get_sink_info_by_index(&context, sinkIndex, onSinkRead, check);
    if (!operation) {
      // No connection: the connection's own watch says so.
      delete check;
      return;
    }
    pa_operation_set_state_callback(operation, onCheckEnded, check);
    pa_operation_unref(operation);
  });
}

std::optional<PulseAudioConnection::Sink> PulseAudioOutput::sink(AudioDeviceID device) const {
  auto sink = connection_->defaultSink();
  if (!sink || deviceOf(sink->index) != device)
    return std::nullopt;
  return sink;
}

std::optional<AudioDeviceID> PulseAudioOutput::defaultOutputDevice() {
  auto sink = connection_->defaultSink();
  if (!sink)
    return std::nullopt;
  return deviceOf(sink->index);
}

bool PulseAudioOutput::hasProperty(AudioDeviceID device, AudioOutputProperty) { return sink(device).has_value(); }

std::optional<bool> PulseAudioOutput::isPropertySettable(AudioDeviceID device, AudioOutputProperty) {
  if (!sink(device))
    return std::nullopt;
  return true;
}

std::optional<float> PulseAudioOutput::readVolume(AudioDeviceID device) {
  auto found = sink(device);
  if (!found)
    return std::nullopt;
  // Above 100% (a server allows it) reads as full.
  return static_cast<float>(std::min(found->volume, 1.0));
}

std::optional<std::uint32_t> PulseAudioOutput::readMute(AudioDeviceID device) {
  auto found = sink(device);
  if (!found)
    return std::nullopt;
  return found->muted ? 1u : 0u;
}

std::int32_t PulseAudioOutput::writeVolume(AudioDeviceID device, float volume) {
  if (device == 0 || !connection_->setSinkVolume(device - 1, static_cast<double>(volume)))
    return noSuchDeviceStatus;
  checkWrite(device - 1, DesktopService::volume);
  return 0;
}

std::int32_t PulseAudioOutput::writeMute(AudioDeviceID device, std::uint32_t muted) {
  if (device == 0 || !connection_->setSinkMute(device - 1, muted != 0))
    return noSuchDeviceStatus;
  checkWrite(device - 1, DesktopService::mute);
  return 0;
}

} // namespace vesk::platform
