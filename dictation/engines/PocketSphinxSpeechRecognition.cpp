/*
 * Recognises English speech in a recorded file by running two tools in turn: a converter that
 * writes a temporary WAVE file, then the PocketSphinx program that prints the words. recognizer
 * hands out Recognizer objects that refer back to their owner for its paths and its queue. Each
 * recognize call starts the recognizeFile coroutine on that queue, and failures of either tool
 * come back as an update holding a text instead of a result.
 */
#include "dictation/engines/PocketSphinxSpeechRecognition.h"

#include <system_error>

#include "core/Task.h"
#include "core/Unicode.h"
#include "dictation/engines/DictationInputDevices.h"
#include "dictation/engines/DictationRecorder.h"
#include "dictation/engines/LocalWhisperRuntimeResolver.h"

namespace vesk::dictation {

namespace {

using platform::SpeechRecognitionUpdate;

SpeechRecognitionUpdate recognitionError(std::string text) { return {std::nullopt, std::move(text)}; }

// The recogniser prints one line per utterance.
std::string joinedLines(std::string_view text) {
  // Blank lines add nothing, not even a space: "hello there\n\n again \n" becomes "hello there
  // again". A last line without a line break is taken whole, and the empty view set then ends the
  // loop.
  std::string joined;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = core::unicode::trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty())
      continue;
    if (!joined.empty())
      joined += ' ';
    joined += line;
  }
  return joined;
}

// The paths are taken by value because the coroutine is suspended while the tools run, after the
// caller's own variables may be gone.
core::Task<SpeechRecognitionUpdate> recognizeFile(std::filesystem::path file, std::filesystem::path converter,
                                                  PocketSphinxInstallation installation, core::Executor *deadlines) {
  auto name = dictationTemporaryFile("vesk-nimbo-speech-input-", ".wav");
  if (!name)
    co_return recognitionError(name.error().message());
  // Held as a local across both tool runs, so the recogniser can still read the file the converter
  // wrote.
  ScopedDictationFile converted(*name);
  auto conversionArguments = dictationConversionArguments(file, converted.path());
  auto conversion = toolOutcome(co_await runDictationTool(converter, std::move(conversionArguments), deadlines));
  if (!conversion)
    co_return recognitionError(conversion.error());
  std::error_code ignored;
  // A zero exit status alone is not enough, since the next tool needs the output file to exist.
  // The tool's own text is preferred as the error, with a fixed sentence when it printed nothing.
  if (conversion->terminationStatus != 0 || !std::filesystem::exists(converted.path(), ignored))
    co_return recognitionError(conversion->text.empty() ? "The recording could not be prepared for speech recognition"
                                                        : conversion->text);
  // Sending the log to /dev/null keeps it out of the text that joinedLines turns into the
  // transcript.
  std::vector<std::string> arguments = {"-infile", converted.path().string(),
                                        "-hmm",    installation.acousticModel.string(),
                                        "-lm",     installation.languageModel.string(),
                                        "-dict",   installation.dictionary.string(),
                                        "-logfn",  "/dev/null"};
  auto run = toolOutcome(co_await runDictationTool(installation.program, std::move(arguments), deadlines));
  if (!run)
    co_return recognitionError(run.error());
  if (run->terminationStatus != 0)
    co_return recognitionError(run->text.empty() ? "Speech recognition failed" : run->text);
  co_return SpeechRecognitionUpdate{platform::SpeechRecognitionResult{joinedLines(run->text), true}, std::nullopt};
}

} // namespace

// With the error_code overloads, a path that cannot be examined counts as missing instead of
// throwing.
bool PocketSphinxInstallation::hasModel() const {
  std::error_code ignored;
  return std::filesystem::is_directory(acousticModel, ignored) &&
         std::filesystem::is_regular_file(languageModel, ignored) &&
         std::filesystem::is_regular_file(dictionary, ignored);
}

// Keeps a plain reference to its owner, so a recogniser handed out must not be used after the
// PocketSphinxSpeechRecognition is gone.
class PocketSphinxSpeechRecognition::Recognizer final : public platform::SpeechRecognizer {
public:
  explicit Recognizer(PocketSphinxSpeechRecognition &owner) : owner_(owner) {}

  // Looks at the disk on every call, and unlike recognizer also asks for the program itself, not
  // just its model.
  bool isAvailable() override {
    return isExecutableFile(owner_.environment_.installation.program) &&
           owner_.environment_.installation.hasModel();
  }
  bool supportsOnDeviceRecognition() override { return true; }

  void recognize(const std::filesystem::path &file, platform::SpeechRecognitionOptions, Handler handler) override {
    const auto &environment = owner_.environment_;
    auto queue = owner_.queue_.get();
    // Without a queue there is nowhere to run the task, so the handler is called right here,
    // before recognize returns.
    if (!queue) {
      handler(recognitionError("The speech could not be recognised: " + queue.error().message()));
      return;
    }
    core::start(**queue,
                recognizeFile(file, environment.converter, environment.installation, environment.toolDeadlines),
                [handler = std::move(handler)](core::TaskResult<SpeechRecognitionUpdate> outcome) {
                  // Tool failures arrive as an ordinary update; the second branch covers the task
                  // itself ending in an error, so the handler gets an answer either way.
                  handler(outcome ? std::move(*outcome) : recognitionError(outcome.error().message()));
                });
  }

private:
  PocketSphinxSpeechRecognition &owner_;
};

// The queue reads makeQueue from environment_, not from the parameter, which has been moved from
// by then; environment_ must therefore stay declared before queue_.
PocketSphinxSpeechRecognition::PocketSphinxSpeechRecognition(Environment environment)
    : environment_(std::move(environment)),
      queue_("com.tarnel.vesknimbo.dictation.speech", environment_.makeQueue) {}

PocketSphinxSpeechRecognition::~PocketSphinxSpeechRecognition() = default;

std::shared_ptr<platform::SpeechRecognizer> PocketSphinxSpeechRecognition::recognizer(std::string_view localeIdentifier) {
  if (!platform::isEnglishLocale(localeIdentifier) || !environment_.installation.hasModel())
    return nullptr;
  return std::make_shared<Recognizer>(*this);
}

void PocketSphinxSpeechRecognition::requestAuthorization(std::function<void(platform::SpeechAuthorization)> answer) {
  // Posted rather than called, so the answer is given on the main executor whichever thread asked.
  environment_.main.post([answer = std::move(answer)] { answer(platform::SpeechAuthorization::authorized); });
}

} // namespace vesk::dictation
