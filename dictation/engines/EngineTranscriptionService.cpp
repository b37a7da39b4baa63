/*
 * Turns engine results into one published dictation snapshot. The service asks its current engine,
 * provider_, for work and passes outcomes to setState, which rebuilds the whole snapshot and calls
 * the handler. Readiness comes from the engine's availability through applyReadiness, and
 * refreshReadiness holds it back while a dictation is in hand. The coroutines hold both the
 * service and the engine they began with, so choosing another engine during a wait can't destroy
 * either. Controller audio arrives in two steps: beginControllerRecording marks the phase without
 * touching a microphone, and transcribeControllerAudio later hands the sound to the engine.
 */
#include "dictation/engines/EngineTranscriptionService.h"

#include "dictation/engines/DictationRecorder.h"
#include "dictation/engines/LocalWhisperRuntimeResolver.h"

namespace vesk::dictation {

namespace {

using domain::TranscriptionPhase;
using domain::TranscriptionProviderID;

// The phases of a dictation in hand, which a readiness refresh leaves alone.
bool holdsDictation(TranscriptionPhase phase) {
  return phase == TranscriptionPhase::recording || phase == TranscriptionPhase::processing ||
         phase == TranscriptionPhase::ready;
}

} // namespace

std::shared_ptr<EngineTranscriptionService> EngineTranscriptionService::make(Environment environment) {
  // The constructor is private, so std::make_shared could not reach it.
  auto service = std::shared_ptr<EngineTranscriptionService>(new EngineTranscriptionService(std::move(environment)));
  std::weak_ptr<EngineTranscriptionService> weak = service;
  // The service owns the downloader and the downloader holds this handler, so a strong pointer
  // here would form a cycle and neither would be freed.
  service->downloader_->setOnChange([weak](const std::optional<WhisperModelDownloader::Progress> &) {
    if (auto self = weak.lock())
      self->refreshReadiness();
  });
  service->refreshReadiness();
  return service;
}

// environment_ is declared before downloader_ and so is initialised first. The downloader must
// read environment_, because the parameter has already been moved from.
EngineTranscriptionService::EngineTranscriptionService(Environment environment)
    : environment_(std::move(environment)),
      downloader_(WhisperModelDownloader::make(environment_.main, environment_.home / ".cache" / "whisper.cpp",
                                               environment_.downloads)) {
  bool platform = environment_.defaults.string(selectedProviderIDKey) == "appleSpeech";
  provider_ = platform ? environment_.platformSpeech : environment_.whisper;
}

// The snapshot is built from scratch, so a field not filled here falls back to its default. Text
// and detail come by value, which lets callers pass state_'s own fields back in while state_ is
// being replaced.
void EngineTranscriptionService::setState(TranscriptionPhase phase, std::optional<std::string> pendingText,
                                          std::string detail) {
  const auto &engine = *provider_;
  domain::TranscriptionStateSnapshot next;
  next.provider = engine.id();
  next.model = engine.model();
  next.phase = phase;
  next.pendingText = std::move(pendingText);
  next.detail = std::move(detail);
  next.inputDevices = engine.inputDevices();
  next.selectedInputDeviceID = engine.selectedInputDeviceID();
  // A controller's microphone hides the engine's own input name until externalInputSourceName_ is
  // reset.
  next.activeInputDeviceName = externalInputSourceName_ ? externalInputSourceName_ : engine.inputSourceName();
  next.providers = {
      {TranscriptionProviderID::localWhisper, "Local Whisper", "More accurate. Needs a model download.", true},
      {TranscriptionProviderID::appleSpeech, "PocketSphinx", "Runs on this computer. No download.",
       environment_.platformSpeech->availability() == TranscriptionAvailability::ready},
  };
  // With the platform engine chosen the catalogue stays empty. Otherwise each entry carries
  // whether its file is installed now.
  if (engine.id() != TranscriptionProviderID::appleSpeech)
    for (const auto &entry : WhisperModelCatalog::entries)
      next.modelCatalog.push_back(WhisperModelCatalog::descriptor(entry, downloader_->installedURL(entry).has_value()));
  if (const auto &progress = downloader_->progress())
    next.modelDownload = domain::TranscriptionModelDownload{progress->modelID, progress->fractionCompleted,
                                                            progress->failure};
  // Replaced before the handler runs, so a handler that calls state() reads the new snapshot.
  state_ = std::move(next);
  // Told every time, also when nothing changed.
  if (onStateChange_)
    onStateChange_(state_);
}

// The failed phase is not held: a notice during processing keeps "Transcribing locally", but the
// same notice after a failure replaces the error text with the readiness text. While a dictation
// is held, readinessReasons_ also keeps its earlier value.
void EngineTranscriptionService::refreshReadiness() {
  if (holdsDictation(state_.phase)) {
    setState(state_.phase, state_.pendingText, state_.detail);
    return;
  }
  applyReadiness();
}

void EngineTranscriptionService::applyReadiness() {
  const bool platform = provider_->id() == TranscriptionProviderID::appleSpeech;
  readinessReasons_ = provider_->readinessReasons();
  switch (provider_->availability()) {
  case TranscriptionAvailability::ready:
    // Pending text survives only this case; the other two drop it. After a switch to a ready
    // engine, an unsent transcript is therefore still there under the idle phase.
    setState(TranscriptionPhase::idle, state_.pendingText, platform ? "PocketSphinx dictation ready" : "Local Whisper ready");
    return;
  case TranscriptionAvailability::unavailable:
    setState(TranscriptionPhase::unavailable, std::nullopt,
             platform ? "PocketSphinx speech recognition is unavailable for this language"
                      : "The dictation engine is unavailable");
    return;
  case TranscriptionAvailability::modelMissing: {
    auto entry = LocalWhisperRuntimeResolver::selectedModelEntry(environment_.defaults);
    setState(TranscriptionPhase::modelMissing, std::nullopt,
             "Download the " + std::string(entry.displayName) + " model to use dictation");
    return;
  }
  }
}

void EngineTranscriptionService::refreshInputDevices() {
  // Publishing only on a difference spares the handler a call when neither the list nor the
  // selection has moved.
  if (provider_->inputDevices() == state_.inputDevices &&
      provider_->selectedInputDeviceID() == state_.selectedInputDeviceID)
    return;
  setState(state_.phase, state_.pendingText, state_.detail);
}

void EngineTranscriptionService::followInputDevices(platform::AudioInput &input) {
  // weak_from_this needs a std::shared_ptr owner, which make guarantees. The weak pointer keeps
  // this handler from prolonging the service's life.
  input.onDevicesChange([weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->refreshInputDevices();
  });
}

LocalTranscriptionResult<std::string> EngineTranscriptionService::selectInputDevice(std::string deviceID) {
  if (auto selected = provider_->selectInputDevice(deviceID); !selected)
    return core::Unexpected(std::move(selected).error());
  // The ID stands in as the name when the engine's list has no such device.
  std::string name = deviceID;
  for (const auto &device : provider_->inputDevices())
    if (device.id == deviceID) {
      name = device.displayName;
      break;
    }
  // Only the detail changes, so choosing a microphone leaves the phase and any pending text as
  // they were.
  setState(state_.phase, state_.pendingText, "Microphone selected: " + name);
  return name;
}

void EngineTranscriptionService::selectProvider(TranscriptionProviderID id) {
  // Choosing the current engine again must not reach the cancel below, or it would end a running
  // recording.
  if (id == provider_->id())
    return;
  // Cancel comes before the swap; afterwards provider_ would be the new engine and the old one
  // would go on recording.
  provider_->cancelRecording();
  provider_ = id == TranscriptionProviderID::appleSpeech ? environment_.platformSpeech : environment_.whisper;
  environment_.defaults.setString(selectedProviderIDKey, core::enumName(id));
  externalInputSourceName_.reset();
  // The recording is gone: the new engine's readiness, whatever was shown.
  applyReadiness();
}

void EngineTranscriptionService::selectModel(std::string modelID) {
  if (WhisperModelCatalog::entry(modelID))
    environment_.defaults.setString(whisperSelectedModelIDKey, modelID);
  // Runs for an unknown ID too: the setting stays as it was, and the state is published again.
  refreshReadiness();
}

bool EngineTranscriptionService::startModelDownload(std::string modelID) {
  auto entry = WhisperModelCatalog::entry(modelID);
  return entry && downloader_->start(*entry);
}

core::Expected<void, platform::FileError> EngineTranscriptionService::removeModel(std::string modelID) {
  auto entry = WhisperModelCatalog::entry(modelID);
  if (!entry)
    return {};
  return downloader_->remove(*entry);
}

core::Task<LocalTranscriptionResult<void>> EngineTranscriptionService::startRecording() {
  auto self = shared_from_this();
  // The engine that starts is the one that records, whatever is chosen
  // meanwhile.
  auto engine = provider_;
  // On failure nothing is published, so the phase shown before the attempt remains.
  auto started = flattened(co_await engine->startRecording());
  if (!started)
    co_return started;
  // The Mac's microphone is the source now, not a controller's.
  externalInputSourceName_.reset();
  auto name = engine->inputSourceName();
  setState(TranscriptionPhase::recording, std::nullopt, name ? "Listening on " + *name : "Listening on this computer");
  co_return started;
}

core::Task<LocalTranscriptionResult<std::string>> EngineTranscriptionService::finishRecording() {
  auto self = shared_from_this();
  // Published before the wait, so a readiness refresh that comes during transcription finds a held
  // phase and leaves it alone.
  setState(TranscriptionPhase::processing, std::nullopt, "Transcribing locally");
  auto engine = provider_;
  auto transcript = flattened(co_await engine->stopAndTranscribe());
  if (!transcript) {
    setState(TranscriptionPhase::failed, std::nullopt, userText(transcript.error()));
    co_return transcript;
  }
  // The transcript is copied, since it goes both into the snapshot and back to the caller.
  setState(TranscriptionPhase::ready, *transcript, "Transcript ready to send");
  co_return transcript;
}

LocalTranscriptionResult<void> EngineTranscriptionService::beginControllerRecording() {
  // The ready phase is let through: a new controller recording then replaces the unsent
  // transcript, because the pending text is published as empty.
  if (state_.phase == TranscriptionPhase::recording || state_.phase == TranscriptionPhase::processing)
    return engineFailure(LocalTranscriptionFailure::alreadyRecording);
  switch (provider_->availability()) {
  case TranscriptionAvailability::unavailable:
    return engineFailure(LocalTranscriptionFailure::runtimeMissing);
  case TranscriptionAvailability::modelMissing:
    return engineFailure(LocalTranscriptionFailure::modelMissing);
  case TranscriptionAvailability::ready:
    break;
  }
  // Set before setState, which reads it for the active input name. It stays after the upload is
  // transcribed, until it is cleared, the engine is switched or a recording starts on this
  // computer.
  externalInputSourceName_ = std::string(thisIPhoneInputName);
  setState(TranscriptionPhase::recording, std::nullopt, "Listening on This iPhone");
  return {};
}

core::Task<LocalTranscriptionResult<std::string>>
EngineTranscriptionService::transcribeControllerAudio(core::Data audio, std::string fileExtension) {
  auto self = shared_from_this();
  auto engine = provider_;
  // A Mac capture still running would keep the microphone open and its
  // file behind: the upload replaces it.
  engine->cancelRecording();
  setState(TranscriptionPhase::processing, std::nullopt, "Transcribing iPhone audio locally");
  auto transcript = flattened(co_await engine->transcribeUpload(std::move(audio), std::move(fileExtension)));
  if (!transcript) {
    setState(TranscriptionPhase::failed, std::nullopt, userText(transcript.error()));
    co_return transcript;
  }
  setState(TranscriptionPhase::ready, *transcript, "Transcript ready to send");
  co_return transcript;
}

} // namespace vesk::dictation
