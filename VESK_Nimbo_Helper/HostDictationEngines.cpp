/*
 * Builds the two dictation engines over one speech backend and one converter path, wraps them in a
 * transcription service, and makes the function that finds a client's dictation adapter in the
 * server. The backend has to be built first because the platform speech engine is given a
 * reference to it.
 */
#include "VESK_Nimbo_Helper/HostDictationEngines.h"

#include "VESK_Nimbo_Helper/HelperServer.h"
#include "platform/bundle/BundleInfo.h"

namespace vesk::host {

std::filesystem::path hostAudioConverter() {
  // With no program directory, joining onto an empty path gives the relative path "afconvert".
  return platform::programDirectory().value_or(std::filesystem::path()) / "afconvert";
}

HostDictationEngines makeHostDictationEngines(core::Executor &main, platform::UserDefaults &defaults,
                                              platform::AudioInput &audioInput, core::Executor *toolDeadlines,
                                              const core::QueueFactory &makeQueue) {
  HostDictationEngines engines;
  dictation::PocketSphinxSpeechRecognition::Environment speech{
      .main = main, .converter = hostAudioConverter(), .toolDeadlines = toolDeadlines};
  speech.makeQueue = makeQueue;
  engines.speech = std::make_unique<dictation::PocketSphinxSpeechRecognition>(std::move(speech));
  dictation::LocalWhisperProvider::Environment whisper{defaults, audioInput, hostAudioConverter()};
  whisper.toolDeadlines = toolDeadlines;
  whisper.makeQueue = makeQueue;
  engines.whisper = dictation::LocalWhisperProvider::make(std::move(whisper));
  // The backend lives on the heap, so this reference stays good when the engines are returned; as
  // the struct's first member it is also destroyed last.
  dictation::AppleSpeechProvider::Environment platformSpeech{defaults, audioInput, *engines.speech};
  platformSpeech.makeQueue = makeQueue;
  engines.platformSpeech = dictation::AppleSpeechProvider::make(std::move(platformSpeech));
  return engines;
}

std::shared_ptr<dictation::EngineTranscriptionService> makeHostTranscription(core::Executor &main,
                                                                            platform::UserDefaults &defaults,
                                                                            const HostDictationEngines &engines,
                                                                            std::filesystem::path home) {
  return dictation::EngineTranscriptionService::make(
      {main, defaults, engines.whisper, engines.platformSpeech, std::move(home)});
}

dictation::DictationAdapterLookup serverDictationLookup(std::shared_ptr<const std::weak_ptr<HelperServer>> server) {
  return [server = std::move(server)](const domain::ClientID &clientID) -> std::optional<dictation::DictationAdapter> {
    // The weak pointer is read at each lookup, so a server set later is found, and the lock keeps
    // it alive until the lookup ends.
    auto self = server->lock();
    if (!self)
      return std::nullopt;
    const auto *registration = self->clientAdapters().registration(clientID);
    if (!registration || !registration->adapter)
      return std::nullopt;
    // A registration with an empty name falls back to the name in the adapter's manifest.
    std::string name =
        registration->displayName.empty() ? registration->adapter->manifest().displayName : registration->displayName;
    return dictation::DictationAdapter{registration->adapter, registration->dictationTarget, std::move(name)};
  };
}

} // namespace vesk::host
