#pragma once

// The dictation state that every authorised controller is shown: engines,
// speech models, the phase, the pending transcript and the input devices.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/EnumNames.h"
#include "core/JsonFwd.h"

namespace vesk::domain {

enum class TranscriptionProviderID { localWhisper, appleSpeech };
constexpr auto enumNames(TranscriptionProviderID) {
  using E = core::EnumName<TranscriptionProviderID>;
  return std::array{E{TranscriptionProviderID::localWhisper, "localWhisper"},
                    E{TranscriptionProviderID::appleSpeech, "appleSpeech"}};
}

enum class TranscriptionPhase { unavailable, modelMissing, idle, recording, processing, ready, failed };
constexpr auto enumNames(TranscriptionPhase) {
  using E = core::EnumName<TranscriptionPhase>;
  return std::array{E{TranscriptionPhase::unavailable, "unavailable"},
                    E{TranscriptionPhase::modelMissing, "modelMissing"},
                    E{TranscriptionPhase::idle, "idle"},
                    E{TranscriptionPhase::recording, "recording"},
                    E{TranscriptionPhase::processing, "processing"},
                    E{TranscriptionPhase::ready, "ready"},
                    E{TranscriptionPhase::failed, "failed"}};
}

struct TranscriptionProviderDescriptor {
  TranscriptionProviderID id{};
  std::string displayName;
  std::string detail;
  bool isAvailable = false;

  friend bool operator==(const TranscriptionProviderDescriptor &,
                         const TranscriptionProviderDescriptor &) = default;
};
VESK_JSON_CODABLE(TranscriptionProviderDescriptor);

struct TranscriptionModelDescriptor {
  std::string id;
  std::string displayName;
  std::string fileName;
  std::uint64_t sizeBytes = 0;
  bool isInstalled = false;

  friend bool operator==(const TranscriptionModelDescriptor &,
                         const TranscriptionModelDescriptor &) = default;
};
VESK_JSON_CODABLE(TranscriptionModelDescriptor);

struct TranscriptionModelDownload {
  std::string modelID;
  double fractionCompleted = 0;
  std::optional<std::string> failure;

  friend bool operator==(const TranscriptionModelDownload &,
                         const TranscriptionModelDownload &) = default;
};
VESK_JSON_CODABLE(TranscriptionModelDownload);

struct TranscriptionInputDeviceDescriptor {
  std::string id;
  std::string displayName;
  bool isAvailable = false;
  bool isSystemDefault = false;

  friend bool operator==(const TranscriptionInputDeviceDescriptor &,
                         const TranscriptionInputDeviceDescriptor &) = default;
};
VESK_JSON_CODABLE(TranscriptionInputDeviceDescriptor);

// The two reserved input ids; every other id is the audio system's own.
struct TranscriptionInputDeviceID {
  TranscriptionInputDeviceID() = delete;
  static constexpr std::string_view systemDefault = "system-default";
  static constexpr std::string_view thisIPhone = "this-iphone";
};

struct TranscriptionStateSnapshot {
  TranscriptionProviderID provider{};
  TranscriptionModelDescriptor model;
  TranscriptionPhase phase{};
  std::optional<std::string> pendingText;
  std::string detail;
  std::vector<TranscriptionInputDeviceDescriptor> inputDevices;
  std::string selectedInputDeviceID;
  std::optional<std::string> activeInputDeviceName;
  std::vector<TranscriptionProviderDescriptor> providers;
  std::vector<TranscriptionModelDescriptor> modelCatalog;
  std::optional<TranscriptionModelDownload> modelDownload;

  // The state before the transcription service has looked at the engines.
  static TranscriptionStateSnapshot initial();

  friend bool operator==(const TranscriptionStateSnapshot &,
                         const TranscriptionStateSnapshot &) = default;
};
VESK_JSON_CODABLE(TranscriptionStateSnapshot);

// One audio input of the Mac, as the audio system names it.
struct MacAudioInput {
  std::string id;
  std::string name;
};

// What the list of choosable inputs is made of.
struct TranscriptionInputSources {
  // The name of the Mac's current default input; absent when there is none.
  std::optional<std::string> defaultInputName;
  std::vector<std::string> pairedControllerNames;
  std::vector<MacAudioInput> macInputs;
  std::string selectedInputDeviceID;
  // The device name remembered with the selection, for a device that is gone.
  std::optional<std::string> rememberedSelectionName;
};

// The inputs in display order: the system default, the controller's
// microphone when a controller is paired, the Mac's inputs by name, and the
// selected device when it is none of those.
std::vector<TranscriptionInputDeviceDescriptor>
transcriptionInputDevices(const TranscriptionInputSources &sources);

} // namespace vesk::domain
