/*
 * Builds the starting dictation state, assembles the list of choosable microphones, and gives the
 * dictation records their JSON coding. The list is worked out from its argument alone, without
 * asking the audio system. The starting state has no input devices yet, but it already selects the
 * reserved id that the list builder gives its first entry.
 */
#include "domain/TranscriptionStateSnapshot.h"

#include <algorithm>

#include "core/JsonCoding.h"
#include "core/Unicode.h"

namespace vesk::domain {

TranscriptionStateSnapshot TranscriptionStateSnapshot::initial() {
  // Built once, on the first call, and returned by value, so a caller can change its copy without
  // altering the starting state.
  static const TranscriptionStateSnapshot snapshot = [] {
    TranscriptionStateSnapshot made;
    made.provider = TranscriptionProviderID::localWhisper;
    made.model = TranscriptionModelDescriptor{"large-v3-turbo-q5_0", "Whisper Large v3 Turbo Q5",
                                              "ggml-large-v3-turbo-q5_0.bin", 574'041'195, false};
    made.phase = TranscriptionPhase::idle;
    made.detail = "Local Whisper ready";
    made.selectedInputDeviceID = std::string(TranscriptionInputDeviceID::systemDefault);
    return made;
  }();
  return snapshot;
}

std::vector<TranscriptionInputDeviceDescriptor>
transcriptionInputDevices(const TranscriptionInputSources &sources) {
  std::vector<TranscriptionInputDeviceDescriptor> devices;

  TranscriptionInputDeviceDescriptor systemDefault;
  systemDefault.id = std::string(TranscriptionInputDeviceID::systemDefault);
  systemDefault.displayName = sources.defaultInputName
                                  ? "System Default \u2014 " + *sources.defaultInputName
                                  : std::string("System Default");
  // Without a default input the entry stays in the list but is marked unavailable.
  systemDefault.isAvailable = sources.defaultInputName.has_value();
  systemDefault.isSystemDefault = true;
  devices.push_back(std::move(systemDefault));

  // All paired controllers share one entry and one id, so a name is used only when there is
  // exactly one; two or more give the generic text.
  if (!sources.pairedControllerNames.empty()) {
    devices.push_back({std::string(TranscriptionInputDeviceID::thisIPhone),
                       sources.pairedControllerNames.size() == 1
                           ? sources.pairedControllerNames.front()
                           : std::string("Controller microphone"),
                       true, false});
  }

  // Sorted in a vector of their own so that the entries already added stay in front.
  std::vector<TranscriptionInputDeviceDescriptor> macDevices;
  macDevices.reserve(sources.macInputs.size());
  for (const MacAudioInput &input : sources.macInputs)
    macDevices.push_back({input.id, input.name, true, false});
  // Stable, so that inputs whose names collate equal keep the audio system's order.
  std::stable_sort(macDevices.begin(), macDevices.end(), [](const auto &a, const auto &b) {
    return core::unicode::compareCaseInsensitive(a.displayName, b.displayName) < 0;
  });
  devices.insert(devices.end(), macDevices.begin(), macDevices.end());

  // Checked last, when every other entry is present, so a selection that is already listed isn't
  // added twice.
  bool selectionListed =
      std::any_of(devices.begin(), devices.end(), [&](const auto &device) {
        return device.id == sources.selectedInputDeviceID;
      });
  if (!selectionListed) {
    // Keeps the selected id present in the list, marked unavailable. This also covers the
    // controller's reserved id when no controller is paired.
    devices.push_back({sources.selectedInputDeviceID,
                       sources.rememberedSelectionName.value_or("Disconnected microphone"), false,
                       false});
  }
  return devices;
}

VESK_JSON_FIELDS(TranscriptionProviderDescriptor, id, displayName, detail, isAvailable)
VESK_JSON_FIELDS(TranscriptionModelDescriptor, id, displayName, fileName, sizeBytes, isInstalled)
VESK_JSON_FIELDS(TranscriptionModelDownload, modelID, fractionCompleted, failure)
VESK_JSON_FIELDS(TranscriptionInputDeviceDescriptor, id, displayName, isAvailable, isSystemDefault)
VESK_JSON_FIELDS(TranscriptionStateSnapshot, provider, model, phase, pendingText, detail,
                 inputDevices, selectedInputDeviceID, activeInputDeviceName, providers,
                 modelCatalog, modelDownload)

} // namespace vesk::domain
