/*
 * Takes a dictation from sound to cleaned text in coroutine steps. A recording or an upload first
 * becomes a temporary file, and both paths then meet in transcribe, which runs the converter, runs
 * the recogniser and reads the text file it leaves. File reads and writes that could block go to
 * the files_ queue, and the coroutine waits for their callback. Scoped file objects live in the
 * coroutine frames, so each file lasts exactly as long as the step that needs it. Availability is
 * worked out from the resolver on each call and not stored.
 */
#include "dictation/engines/LocalWhisperProvider.h"

#include <algorithm>
#include <chrono>
#include <unistd.h>

#include "core/Unicode.h"
#include "dictation/engines/DictationInputDevices.h"
#include "dictation/engines/WaveAudioFile.h"
#include "dictation/engines/WhisperTranscript.h"
#include "platform/files/Files.h"

namespace vesk::dictation {

namespace {

using observability::ObservabilityEventName;
using observability::ObservabilityOutcome;

// A transcript of at most 30 s of whisper's work is far smaller; the bound
// keeps a runaway tool's file from filling the host's memory.
constexpr std::size_t maximumTranscriptBytes = 1'048'576;


bool fileExists(const std::filesystem::path &file) {
  std::error_code ignored;
  // The error_code overload doesn't throw; a file that can't be looked up counts as missing.
  return std::filesystem::exists(file, ignored);
}

} // namespace

unsigned activeProcessorCount() {
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure. Falling back to 1 keeps the thread count passed to the recogniser
  // above zero.
  return count > 0 ? static_cast<unsigned>(count) : 1U;
}

std::shared_ptr<LocalWhisperProvider> LocalWhisperProvider::make(Environment environment) {
  return std::shared_ptr<LocalWhisperProvider>(new LocalWhisperProvider(std::move(environment)));
}

// environment_ is declared first and so initialised first; the other members must take their parts
// from it, as the parameter has been moved from.
LocalWhisperProvider::LocalWhisperProvider(Environment environment)
    : environment_(std::move(environment)), resolver_(environment_.defaults, environment_.places),
      observability_(observability::ObservabilityCenter::shared()),
      recorder_(environment_.defaults, environment_.audioInput),
      files_("com.tarnel.vesknimbo.dictation.whisper-files", environment_.makeQueue) {
  removeDictationDiagnosticsFolder(environment_.bundle);
}

LocalWhisperProvider::~LocalWhisperProvider() = default;

domain::TranscriptionModelDescriptor LocalWhisperProvider::model() const {
  auto entry = LocalWhisperRuntimeResolver::selectedModelEntry(environment_.defaults);
  // A model is described even when its file is absent; the second argument tells the two cases
  // apart.
  return WhisperModelCatalog::descriptor(entry, resolver_.modelURL(entry).has_value());
}

TranscriptionAvailability LocalWhisperProvider::availability() const {
  // The tool is checked before the model. With both missing the answer is unavailable, not
  // modelMissing, since a model download alone would not make dictation work.
  if (!resolver_.executableURL())
    return TranscriptionAvailability::unavailable;
  if (!resolver_.modelURL(LocalWhisperRuntimeResolver::selectedModelEntry(environment_.defaults)))
    return TranscriptionAvailability::modelMissing;
  return TranscriptionAvailability::ready;
}

// Unlike availability, this doesn't stop at the first gap: with tool and model both missing it
// returns two texts, and with neither missing an empty list.
std::vector<std::string> LocalWhisperProvider::readinessReasons() const {
  std::vector<std::string> reasons;
  if (!resolver_.executableURL())
    reasons.push_back(resolver_.missingExecutableText());
  const auto entry = LocalWhisperRuntimeResolver::selectedModelEntry(environment_.defaults);
  if (!resolver_.modelURL(entry))
    reasons.push_back(resolver_.missingModelText(entry));
  return reasons;
}

// Turns the availability into the error a caller gets back, so recordings and uploads are refused
// in the same terms.
LocalTranscriptionResult<void> LocalWhisperProvider::checkAvailability() const {
  switch (availability()) {
  case TranscriptionAvailability::unavailable:
    return engineFailure(LocalTranscriptionFailure::runtimeMissing);
  case TranscriptionAvailability::modelMissing:
    return engineFailure(LocalTranscriptionFailure::modelMissing);
  case TranscriptionAvailability::ready:
    break;
  }
  return {};
}

LocalTranscriptionResult<void> LocalWhisperProvider::selectInputDevice(std::string deviceID) {
  return recorder_.selectInputDevice(deviceID);
}

core::Task<LocalTranscriptionResult<void>> LocalWhisperProvider::startRecording() {
  if (recorder_.isRecording())
    co_return engineFailure(LocalTranscriptionFailure::alreadyRecording);
  // Comes before the microphone request, so nobody is asked for access on behalf of an engine that
  // can't run.
  if (auto ready = checkAvailability(); !ready)
    co_return core::Unexpected(std::move(ready).error());
  auto granted = co_await requestMicrophoneAccess(recorder_.audioInput());
  // Two ways to be refused: the request itself failed, or it was answered with no. Both end in the
  // same error.
  if (!granted || !*granted)
    co_return microphoneRefused(recorder_.audioInput());
  co_return recorder_.begin("vesk-nimbo-dictation-");
}

core::Task<LocalTranscriptionResult<std::string>> LocalWhisperProvider::stopAndTranscribe() {
  auto stopped = flattened(co_await recorder_.stop());
  if (!stopped) {
    // The recording's own error is the engine's failure to record.
    if (const auto *service = std::get_if<TranscriptionServiceError>(&stopped.error()))
      co_return engineFailure(LocalTranscriptionFailure::processFailed, service->description);
    // Other errors already have their final form and pass through unchanged.
    co_return core::Unexpected(std::move(stopped).error());
  }
  // Removed on every way out, also when the file cannot be opened.
  ScopedDictationFile recording(*stopped);
  // The closure runs on the files_ queue, so it carries its own copy of the path.
  std::function<core::Expected<WaveAudioFormat, std::string>()> open = [file = *stopped] {
    return readWaveAudioFile(file);
  };
  // The queue is made at first use, which can fail; the error is returned in words and the
  // recording is still removed.
  auto files = files_.get();
  if (!files)
    co_return core::Unexpected(serviceError("The recording could not be read: " + files.error().message()));
  auto opening = onQueue(**files, std::move(open));
  auto format = co_await core::awaitCallback<core::Expected<WaveAudioFormat, std::string>>(std::move(opening));
  if (!format)
    co_return core::Unexpected(serviceError(format.error()));
  // The bound itself passes: 0.25 s is transcribed, 0.2 s is refused.
  if (format->durationSeconds() < minimumRecordingSeconds)
    co_return engineFailure(LocalTranscriptionFailure::recordingTooShort);
  // Awaited here instead of handing the task on, because the recording must stay alive until
  // transcribe has finished with its file.
  co_return flattened(co_await transcribe(recording.path()));
}

core::Task<LocalTranscriptionResult<std::string>> LocalWhisperProvider::transcribeUpload(core::Data audio,
                                                                                        std::string fileExtension) {
  // The upload is checked before any event is recorded or file written, so a refused one leaves no
  // trace of either.
  auto extension = checkedDictationUpload(audio, fileExtension);
  if (!extension)
    co_return core::Unexpected(std::move(extension).error());
  if (auto ready = checkAvailability(); !ready)
    co_return core::Unexpected(std::move(ready).error());
  // Recorded before the file is made. An upload that fails later therefore has a started event
  // with no completed one.
  recordEvent(ObservabilityEventName::dictationStarted, ObservabilityOutcome::started, std::nullopt);
  auto file = dictationTemporaryFile("vesk-nimbo-upload-", "." + *extension);
  if (!file)
    co_return core::Unexpected(serviceError(file.error().message()));
  // The name is fresh, so whatever lies there is the upload's.
  ScopedDictationFile upload(*file);
  // The audio is moved into the closure, which then owns the bytes while the queue writes them.
  std::function<LocalTranscriptionResult<void>()> write = [path = *file, audio = std::move(audio)] {
    return writeNewPrivateFile(path, audio.view());
  };
  auto files = files_.get();
  if (!files)
    co_return core::Unexpected(serviceError("The upload could not be written: " + files.error().message()));
  auto writing = onQueue(**files, std::move(write));
  // Transcription must wait for the write, or the converter could open a missing or half-written
  // file.
  auto written = co_await core::awaitCallback<LocalTranscriptionResult<void>>(std::move(writing));
  if (!written)
    co_return core::Unexpected(std::move(written).error());
  co_return flattened(co_await transcribe(upload.path()));
}

core::Task<LocalTranscriptionResult<std::string>> LocalWhisperProvider::transcribe(std::filesystem::path file) {
  core::Executor &main = co_await core::currentExecutor();
  // Taken before the conversion, so the reported duration covers both tool runs and the reading of
  // the transcript.
  const core::Instant started = main.now();
  // Tool and model are looked up again although callers have checked: either may have gone during
  // a wait, and transcribe can also be called directly.
  auto executable = resolver_.executableURL();
  if (!executable)
    co_return engineFailure(LocalTranscriptionFailure::runtimeMissing);
  auto model = resolver_.modelURL(LocalWhisperRuntimeResolver::selectedModelEntry(environment_.defaults));
  if (!model)
    co_return engineFailure(LocalTranscriptionFailure::modelMissing);
  auto convertedName = dictationTemporaryFile("vesk-nimbo-whisper-input-", ".wav");
  auto outputBase = dictationTemporaryFile("vesk-nimbo-transcript-", "");
  if (!convertedName || !outputBase)
    co_return core::Unexpected(serviceError((convertedName ? outputBase : convertedName).error().message()));
  // The recogniser is given the base name and adds ".txt" itself. Appending with += keeps this the
  // same name, where / would make a path below it.
  std::filesystem::path transcriptName = *outputBase;
  transcriptName += ".txt";
  // Both go on every way out from here.
  ScopedDictationFile converted(*convertedName);
  ScopedDictationFile transcript(transcriptName);

  auto conversionArguments = dictationConversionArguments(file, converted.path());
  auto conversion = toolOutcome(co_await runDictationTool(environment_.converter, std::move(conversionArguments),
                                                          environment_.toolDeadlines));
  // A run with no outcome to judge is a service error; a tool that ran and reported failure is an
  // engine failure carrying its output.
  if (!conversion)
    co_return core::Unexpected(serviceError(conversion.error()));
  // Exit status 0 is not enough: without the converted file the recogniser would have no input.
  if (conversion->terminationStatus != 0 || !fileExists(converted.path()))
    co_return engineFailure(LocalTranscriptionFailure::audioConversionFailed, conversion->text);

  // With 16 processors online this gives 8 threads, with 4 it gives 4.
  unsigned threads = std::min(environment_.processorCount(), maximumThreads);
  // "-l auto" leaves the language to the recogniser. "-nt" keeps timestamps out of the text, and
  // "-otxt" with "-of" puts it in the file read below.
  std::vector<std::string> recognitionArguments = {"-m",  model->string(),
                                                   "-f",  converted.path().string(),
                                                   "-l",  "auto",
                                                   "-t",  std::to_string(threads),
                                                   "-bo", "1",
                                                   "-nt", "-np",
                                                   "-otxt", "-of",
                                                   outputBase->string()};
  auto recognition = toolOutcome(
      co_await runDictationTool(*executable, std::move(recognitionArguments), environment_.toolDeadlines));
  if (!recognition)
    co_return core::Unexpected(serviceError(recognition.error()));
  if (recognition->terminationStatus != 0)
    co_return engineFailure(LocalTranscriptionFailure::processFailed, recognition->text);
  if (!fileExists(transcript.path())) {
    // A clean exit without a file may just mean silence. The output is lowercased first, so "No
    // speech detected" matches as well.
    if (core::unicode::lowercased(recognition->text).find("no speech") != std::string::npos)
      co_return engineFailure(LocalTranscriptionFailure::emptyTranscript);
    co_return engineFailure(LocalTranscriptionFailure::processFailed,
                      recognition->text.empty() ? "Whisper finished without producing a transcript"
                                                : recognition->text);
  }

  std::function<core::Expected<std::string, platform::FileError>()> read = [path = transcript.path()] {
    // The size bound is given to the read itself, so the limit applies before the text is in
    // memory as a whole.
    return platform::readFile(path, maximumTranscriptBytes);
  };
  auto files = files_.get();
  if (!files)
    co_return core::Unexpected(serviceError("The transcript could not be read: " + files.error().message()));
  auto reading = onQueue(**files, std::move(read));
  auto text = co_await core::awaitCallback<core::Expected<std::string, platform::FileError>>(std::move(reading));
  if (!text)
    co_return core::Unexpected(serviceError(text.error().message()));
  // Checked before cleaning, so cleanedWhisperTranscript only ever receives valid UTF-8 here.
  if (!core::unicode::isValidUtf8(*text))
    co_return core::Unexpected(serviceError("The transcript is not UTF-8 text"));
  auto cleaned = cleanedWhisperTranscript(*text);
  if (!cleaned)
    co_return engineFailure(LocalTranscriptionFailure::processFailed);
  // Text that cleans down to nothing is reported like silence, not as a successful empty
  // dictation.
  if (cleaned->empty())
    co_return engineFailure(LocalTranscriptionFailure::emptyTranscript);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(main.now() - started).count();
  // Only a usable transcript gets here, so failed runs record no completion. A negative elapsed
  // time is recorded as 0.
  recordEvent(ObservabilityEventName::dictationCompleted, ObservabilityOutcome::succeeded,
              std::max<std::int64_t>(0, static_cast<std::int64_t>(elapsed)));
  co_return std::move(*cleaned);
}

void LocalWhisperProvider::recordEvent(ObservabilityEventName name, ObservabilityOutcome outcome,
                                       std::optional<std::int64_t> durationMilliseconds) {
  // The diagnostics center may be absent; the event is then dropped and the dictation goes on.
  if (!observability_)
    return;
  observability_->record(name, observability::ObservabilityDomain::dictation,
                         observability::ObservabilitySeverity::info, std::nullopt,
                         observability::ObservabilityStage::client, outcome,
                         observability::ObservabilityTechnique::localModel, std::nullopt, durationMilliseconds);
}

} // namespace vesk::dictation
