/*
 * Asks the system on the engines' behalf: which microphones to show, whether recording is
 * permitted, what a command-line tool printed and where a temporary file may go. The microphone
 * list is gathered here as plain ids and names, and domain::transcriptionInputDevices() makes the
 * final entries from them. The permission prompt and the tool run both start a callback service
 * and wait for it through core::awaitCallback. Services are taken by reference and have to outlive
 * a task that still waits on them.
 */
#include "dictation/engines/DictationInputDevices.h"

#include <memory>
#include <system_error>
#include <utility>

#include "automation/CommandRunner.h"
#include "core/Unicode.h"
#include "core/Uuid.h"
#include "domain/PairedControllerRecord.h"
#include "platform/paths/Paths.h"

namespace vesk::dictation {

namespace MacAudioInputDevice {

std::vector<domain::TranscriptionInputDeviceDescriptor>
inputDevices(platform::AudioInput &input, const std::string &selectedID, const std::optional<std::string> &selectedName,
             const std::optional<std::string> &controllerName) {
  domain::TranscriptionInputSources sources;
  if (auto device = platform::defaultInputDevice(input))
    sources.defaultInputName = device->name;
  if (controllerName)
    sources.pairedControllerNames.push_back(*controllerName);
  for (auto &device : input.presentDevices())
    sources.macInputs.push_back({std::move(device.uid), std::move(device.name)});
  sources.selectedInputDeviceID = selectedID;
  sources.rememberedSelectionName = selectedName;
  return domain::transcriptionInputDevices(sources);
}

std::optional<std::string> controllerMicrophoneName(const platform::UserDefaults &defaults) {
  if (auto stored = defaults.data(domain::pairedControllersKey)) {
    if (auto records = domain::decodePairedControllerList(stored->view())) {
      if (records->size() == 1)
        return records->front().name;
      if (records->size() > 1)
        return std::string("Controller microphone");
    }
  }
  return defaults.string(pairedDeviceNameKey);
}

std::optional<platform::AudioCaptureDevice> captureDevice(platform::AudioInput &input, std::string_view microphoneID) {
  return input.captureDevice(microphoneID);
}

} // namespace MacAudioInputDevice

core::Task<bool> requestMicrophoneAccess(platform::AudioInput &input) {
  switch (input.microphoneAuthorization()) {
  case platform::MicrophoneAuthorization::authorized:
    co_return true;
  case platform::MicrophoneAuthorization::denied:
  case platform::MicrophoneAuthorization::restricted:
    co_return false;
  case platform::MicrophoneAuthorization::notDetermined:
    break;
  }
  // The input is captured by reference and has to last as long as the user takes to answer.
  std::function<void(std::function<void(bool)>)> ask = [&input](std::function<void(bool)> answer) {
    input.requestMicrophoneAccess(std::move(answer));
  };
  co_return co_await core::awaitCallback<bool>(std::move(ask));
}

core::Task<core::Expected<DictationToolOutput, automation::AutomationError>>
runDictationTool(std::filesystem::path executable, std::vector<std::string> arguments, core::Executor *deadlines) {
  using Answer = automation::AutomationResult<automation::CommandResult>;
  automation::CommandRequest request;
  request.executable = std::move(executable);
  request.arguments = std::move(arguments);
  request.timeout = automation::CommandRunner::maximumTimeout;
  request.maximumOutputBytes = automation::CommandRunner::maximumOutputLimit;
  // A runner per run, ended here on the caller's executor once the child
  // has ended (never from its own completion).
  auto runner = deadlines ? std::make_unique<automation::CommandRunner>(*deadlines)
                          : std::make_unique<automation::CommandRunner>();
  // Handed to the runner so that a cancel of this task reaches the run.
  std::stop_token stop = co_await core::currentStopToken();
  // The lambda takes a raw pointer because std::function needs a copyable callable, which a
  // unique_ptr would prevent. The unique_ptr stays in this frame until the answer has come.
  std::function<void(std::function<void(Answer)>)> begin = [runner = runner.get(), request,
                                                            stop](std::function<void(Answer)> done) {
    runner->run(request, std::move(done), stop);
  };
  Answer answer = co_await core::awaitCallback<Answer>(std::move(begin));
  if (!answer)
    co_return core::Unexpected(std::move(answer).error());
  // The streams are joined end to end with no separator, whatever order the tool wrote them in:
  // "a" on standard output and "b" on standard error give "ab".
  std::string joined(answer->stdout.view());
  joined += answer->stderr.view();
  DictationToolOutput output;
  output.terminationStatus = answer->terminationStatus;
  // The check covers both streams together, so one bad byte in standard error drops the text of
  // standard output too. The status is still returned.
  if (core::unicode::isValidUtf8(joined))
    output.text = core::unicode::trimmed(joined);
  co_return output;
}

void removeDictationDiagnosticsFolder(const platform::BundleInfo &bundle) {
  auto support = platform::userApplicationSupportDirectory();
  if (!support)
    return;
  // The last path element limits the removal to this one folder; without it the host's whole
  // support folder would go.
  auto folder = *support / platform::hostSupportFolderName(bundle) / "Dictation Diagnostics";
  // remove_all removes a link itself, never what it points to.
  std::error_code ignored;
  // The error_code overload reports a filesystem error instead of throwing it, and a folder that
  // is not there is no error to it.
  std::filesystem::remove_all(folder, ignored);
}

core::Expected<std::filesystem::path, platform::FileError> dictationTemporaryFile(std::string_view prefix,
                                                                                 std::string_view extension) {
  auto folder = platform::privateTemporaryDirectory();
  if (!folder)
    return core::Unexpected(std::move(folder).error());
  // The parts are joined as given, so an extension passed as "wav" would run straight on from the
  // UUID.
  return *folder / (std::string(prefix) + core::Uuid::random().string() + std::string(extension));
}

} // namespace vesk::dictation
