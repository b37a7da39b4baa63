#include "VESK_Nimbo_Helper/HostDictationEngines.h"

#include "platform/bundle/BundleInfo.h"

namespace vesk::host {

std::filesystem::path hostAudioConverter() {
  return platform::programDirectory().value_or(std::filesystem::path()) / "afconvert";
}

HostDictationEngines makeHostDictationEngines(core::Executor &main, platform::UserDefaults &defaults,
                                              platform::AudioInput &audioInput) {
  HostDictationEngines engines;
  engines.speech = std::make_unique<dictation::PocketSphinxSpeechRecognition>(
      dictation::PocketSphinxSpeechRecognition::Environment{main, hostAudioConverter()});
  engines.whisper = dictation::LocalWhisperProvider::make({defaults, audioInput, hostAudioConverter()});
  engines.platformSpeech = dictation::AppleSpeechProvider::make({defaults, audioInput, *engines.speech});
  return engines;
}

} // namespace vesk::host
