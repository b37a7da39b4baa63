#pragma once

// The system services both dictation engines share: the microphones to
// offer, the capture device of a microphone id, the controller's own
// microphone name, the microphone permission, a bounded run of a
// command-line tool, the temporary files and the removal of the old
// diagnostics folder. Nothing here keeps state between calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/AutomationError.h"
#include "core/Executor.h"
#include "core/Expected.h"
#include "core/Task.h"
#include "domain/TranscriptionStateSnapshot.h"
#include "platform/audio/AudioInput.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/files/Files.h"
#include "platform/settings/UserDefaults.h"

namespace vesk::dictation {

// Settings keys of the microphone choice (written by the engines).
inline constexpr std::string_view inputDeviceIDKey = "transcription.inputDeviceID";
inline constexpr std::string_view inputDeviceNameKey = "transcription.inputDeviceName";
// Read only: a single controller's name, from older servers.
inline constexpr std::string_view pairedDeviceNameKey = "helper.pairedDeviceName";

namespace MacAudioInputDevice {

// The system default first ("System Default — " and the default input's
// name, available only when there is one), the controller's microphone
// when `controllerName` is given, the present inputs by name (case does
// not count; equal names keep the system's order), and the selected id
// when it is none of those (unavailable, under `selectedName` or
// "Disconnected microphone"). Failed queries give fewer entries, never a
// failure.
std::vector<domain::TranscriptionInputDeviceDescriptor>
inputDevices(platform::AudioInput &input, const std::string &selectedID, const std::optional<std::string> &selectedName,
             const std::optional<std::string> &controllerName);

// The paired controllers' list: one record gives its name, more give
// "Controller microphone"; none, an empty list or one that does not decode
// give "helper.pairedDeviceName", else nothing.
std::optional<std::string> controllerMicrophoneName(const platform::UserDefaults &defaults);

// "system-default" or a microphone's unique id.
std::optional<platform::AudioCaptureDevice> captureDevice(platform::AudioInput &input, std::string_view microphoneID);

} // namespace MacAudioInputDevice

// Authorised gives true at once; not determined asks the user and gives
// the answer; denied and restricted give false without asking. Runs on
// the main executor.
core::Task<bool> requestMicrophoneAccess(platform::AudioInput &input);

struct DictationToolOutput {
  std::int32_t terminationStatus = 0;
  // Standard output then standard error, trimmed; empty when not UTF-8.
  std::string text;
  friend bool operator==(const DictationToolOutput &, const DictationToolOutput &) = default;
};

// Runs one tool on a runner of its own: no environment, no input, 30 s and
// 1 MiB of output at most. A non-zero status is returned, not failed; the
// runner's failures pass through. `deadlines` (tests: virtual time) must
// outlive the run; none uses the runner's own queue.
core::Task<core::Expected<DictationToolOutput, automation::AutomationError>>
runDictationTool(std::filesystem::path executable, std::vector<std::string> arguments,
                 core::Executor *deadlines = nullptr);

// The host's support folder's "Dictation Diagnostics", which older builds
// left behind: removed with all it holds, never following a link out of
// it. Every failure is ignored; nothing happens without a support folder.
void removeDictationDiagnosticsFolder(const platform::BundleInfo &bundle);

// A fresh temporary file name, prefix + UUID + extension (with its dot, or
// empty), in the user's private temporary folder; fails when that folder
// cannot be had. Nothing is created.
core::Expected<std::filesystem::path, platform::FileError> dictationTemporaryFile(std::string_view prefix,
                                                                                 std::string_view extension);

} // namespace vesk::dictation
