/*
 * Turns the audio output's calls on a device into requests on the shared sound server connection.
 * A device is the default sink's index plus one, so reads, steps and mute toggles first match it
 * against the connection's current default sink, while plain writes hand the index back to the
 * connection to accept or refuse. Each change carries a callback that feeds the failure report;
 * steps and toggles can also tell their caller, through a holder that speaks once.
 */
#include "platform/audio/PulseAudioOutput.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>

namespace vesk::platform {

namespace {

// A sink's index may be 0, which the audio output reserves for "no device".
AudioDeviceID deviceOf(std::uint32_t sinkIndex) { return sinkIndex + 1; }

// Tells a change's answer once: with the server's answer, or, when the
// connection lets go of the change unanswered (the server went first),
// with false as the last holder lets go.
struct ChangeAnswerOnce {
  // Must be set before the holder is shared: the destructor calls it without checking that it is
  // there.
  AudioOutput::ChangeAnswer answered;
  std::atomic<bool> told{false};

  // The exchange tests and sets in one step, so of two calls only the first gets through.
  void tell(bool made) {
    if (!told.exchange(true))
      answered(made);
  }
  // A plain load is enough here, since no other holder is left to race with.
  ~ChangeAnswerOnce() {
    if (!told.load())
      answered(false);
  }
};

} // namespace

PulseAudioOutput::PulseAudioOutput(std::shared_ptr<PulseAudioConnection> connection,
                                   std::shared_ptr<DesktopFailures> failures)
    : connection_(std::move(connection)), failures_(std::move(failures)) {}

// The callback holds the failures and the flag by shared pointer, not this object, so it may run
// after the output is gone. Refused, refused, taken, taken gives two failures, one success and
// then nothing.
PulseAudioConnection::WriteAnswer PulseAudioOutput::reportAnswer(DesktopService service) const {
  if (!failures_)
    return {};
  // Only a recovery after a failure is told as such: the flag is the
  // connection's thread's, where every answer arrives.
  return [failures = failures_, service,
          failing = service == DesktopService::volume ? volumeFailing_ : muteFailing_](bool taken,
                                                                                    const std::string &reason) {
    const char *request = service == DesktopService::volume ? "volume" : "mute";
    if (taken) {
      if (std::exchange(*failing, false))
        failures->succeeded(service, request);
      return;
    }
    *failing = true;
    failures->failed({service, request, std::string("The sound server did not set the ") + request + ": " + reason});
  };
}

// An id kept from an earlier default sink finds nothing. With sink 0 as default only device 1
// matches; once sink 3 takes over, only device 4 does.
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
  // Device 0 is turned away before the subtraction, as it has no sink index to go back to.
  if (device == 0 ||
      !connection_->setSinkVolume(device - 1, static_cast<double>(volume), reportAnswer(DesktopService::volume)))
    return noSuchDeviceStatus;
  return 0;
}

std::int32_t PulseAudioOutput::writeMute(AudioDeviceID device, std::uint32_t muted) {
  if (device == 0 || !connection_->setSinkMute(device - 1, muted != 0, reportAnswer(DesktopService::mute)))
    return noSuchDeviceStatus;
  return 0;
}

DesktopAnswer PulseAudioOutput::stepVolume(AudioDeviceID device, float delta, ChangeAnswer answered) {
  // The queued step carries only the delta, so this is where the device is held to the default
  // sink.
  if (!sink(device))
    return desktopRefusal(DesktopRefusalKind::refused);
  return queueChange(DesktopService::volume, std::move(answered), [&](PulseAudioConnection::WriteAnswer answer) {
    return connection_->stepSinkVolume(static_cast<double>(delta), std::move(answer));
  });
}

DesktopAnswer PulseAudioOutput::toggleMute(AudioDeviceID device, ChangeAnswer answered) {
  if (!sink(device))
    return desktopRefusal(DesktopRefusalKind::refused);
  return queueChange(DesktopService::mute, std::move(answered), [&](PulseAudioConnection::WriteAnswer answer) {
    return connection_->toggleSinkMute(std::move(answer));
  });
}

DesktopAnswer PulseAudioOutput::queueChange(DesktopService service, ChangeAnswer answered,
                                            const std::function<bool(PulseAudioConnection::WriteAnswer)> &queue) {
  auto report = reportAnswer(service);
  if (!answered) {
    if (!queue(std::move(report)))
      return desktopRefusal(DesktopRefusalKind::refused);
    return {};
  }
  // Shared because the queued callback and this function both hold it.
  auto once = std::make_shared<ChangeAnswerOnce>();
  once->answered = std::move(answered);
  const bool queued = queue([report = std::move(report), once](bool taken, const std::string &reason) {
    // Empty when the output was made without failures to report to.
    if (report)
      report(taken, reason);
    once->tell(taken);
  });
  if (queued)
    return {};
  // Never queued: the answer says so, and nothing is told.
  once->told = true;
  return desktopRefusal(DesktopRefusalKind::refused);
}

} // namespace vesk::platform
