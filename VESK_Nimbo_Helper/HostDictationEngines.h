#pragma once

// The program's two dictation engines, built once: the Whisper engine and
// the platform speech engine on PocketSphinx, both converting audio with
// the "afconvert" that lies beside the program. They share the settings,
// the microphones and the main executor; the speech backend must outlive
// both engines.

#include <filesystem>
#include <memory>

#include "core/Executor.h"
#include "core/QueueFactory.h"
#include "dictation/DictationService.h"
#include "dictation/engines/AppleSpeechProvider.h"
#include "dictation/engines/EngineTranscriptionService.h"
#include "dictation/engines/LocalWhisperProvider.h"
#include "dictation/engines/PocketSphinxSpeechRecognition.h"
#include "platform/audio/AudioInput.h"
#include "platform/settings/UserDefaults.h"

namespace vesk::host {

struct HostDictationEngines {
  std::unique_ptr<dictation::PocketSphinxSpeechRecognition> speech;
  std::shared_ptr<dictation::LocalWhisperProvider> whisper;
  std::shared_ptr<dictation::AppleSpeechProvider> platformSpeech;
};

// The converter beside the program ("afconvert"); the program's folder
// itself when the system cannot say where that is.
std::filesystem::path hostAudioConverter();

// The engines on the program's converter; the converter's and the
// recognisers' time limits follow `toolDeadlines` (tests: virtual time),
// none: each command runner's own clock. Their file and recognition queues
// are made by `makeQueue` as they are first needed.
HostDictationEngines makeHostDictationEngines(core::Executor &main, platform::UserDefaults &defaults,
                                              platform::AudioInput &audioInput,
                                              core::Executor *toolDeadlines = nullptr,
                                              const core::QueueFactory &makeQueue = core::systemQueues());

// The host's one transcription service on those engines, its models below
// `home`. The engines must outlive it.
std::shared_ptr<dictation::EngineTranscriptionService> makeHostTranscription(core::Executor &main,
                                                                            platform::UserDefaults &defaults,
                                                                            const HostDictationEngines &engines,
                                                                            std::filesystem::path home);

class HelperServer;

// The dictation service's lookup of a client in the server's registry: its
// adapter, its dictation target and its name. It holds the server weakly
// and finds nothing until `server` is set (after the server is made, since
// the server is made with the dictation service).
dictation::DictationAdapterLookup serverDictationLookup(std::shared_ptr<const std::weak_ptr<HelperServer>> server);

} // namespace vesk::host
