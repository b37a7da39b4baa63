// "technique.cli" and "technique.url": a program run to its end, and a link
// handed to the system, with an application brought forward first.

#include "adapters/TechniqueBroker.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "adapters/TechniqueResults.h"
#include "adapters/URIReference.h"

namespace vesk::adapters {

namespace {

using automation::AutomationFailure;
using automation::automationFailure;
using domain::ClientValue;

constexpr std::string_view commandResultTooLargeText =
    "The command ran, but its result exceeds the 1 MiB message limit";

} // namespace

core::Task<TechniqueBroker::Result> TechniqueBroker::serveCLI(ClientValue params, std::size_t room) {
  auto request = readTechniqueRequest<CLITechniqueRequest>(params);
  if (!request)
    co_return core::Unexpected(std::move(request).error());
  automation::CommandRequest command;
  // Relative to the host's current folder, as the system takes it.
  std::error_code error;
  command.executable = std::filesystem::absolute(request->executable, error);
  if (error)
    command.executable = request->executable;
  command.arguments = std::move(request->arguments);
  command.environment = std::move(request->environment);
  // Input that is not Base64 is no input: the child's standard input is
  // /dev/null, not an empty pipe.
  if (request->inputBase64)
    if (auto input = core::base64Decode(*request->inputBase64))
      command.input = core::Data(std::move(*input));
  // Lowered to the ceiling; a time at or below zero is the runner's to
  // refuse.
  command.timeout = std::min(request->timeout.value_or(automation::CommandRunner::maximumTimeout),
                             automation::CommandRunner::maximumTimeout);
  command.maximumOutputBytes = automation::CommandRunner::maximumOutputLimit;

  using Run = automation::AutomationResult<automation::CommandResult>;
  std::stop_token stop = co_await core::currentStopToken();
  std::function<void(std::function<void(Run)>)> begin = [commands = commands_.get(), command = std::move(command),
                                                          stop](std::function<void(Run)> done) mutable {
    commands->run(std::move(command), std::move(done), stop);
  };
  Run ran = co_await core::awaitCallback<Run>(std::move(begin));
  if (!ran)
    co_return core::Unexpected(std::move(ran).error());
  // A non-zero exit is the command's answer, not a failure.
  ClientValue result = ClientValue::object(
      {{"terminationStatus", ClientValue::number(ran->terminationStatus)},
       {"stdoutBase64", ClientValue::string(core::base64Encode(ran->stdout.view()))},
       {"stderrBase64", ClientValue::string(core::base64Encode(ran->stderr.view()))}});
  // The command has had its effects: the adapter must not read the reply as
  // one that never ran.
  if (auto fits = fitsOneMessage(result, room, commandResultTooLargeText); !fits)
    co_return core::Unexpected(std::move(fits).error());
  co_return result;
}

core::Task<TechniqueBroker::Result> TechniqueBroker::serveURL(ClientValue params, std::size_t) {
  auto request = readTechniqueRequest<URLTechniqueRequest>(params);
  if (!request)
    co_return core::Unexpected(std::move(request).error());
  // A reference without a scheme is well formed; the opener refuses it with
  // its own text.
  if (!isURIReference(request->url))
    co_return automationFailure(AutomationFailure::invalidRequest, "The URL is invalid");
  if (request->targetBundleIdentifier) {
    using Activation = automation::AutomationResult<automation::ActivatedApplication>;
    std::function<void(std::function<void(Activation)>)> begin =
        [applications = applications_.get(), identifier = *request->targetBundleIdentifier](
            std::function<void(Activation)> done) { applications->activate(identifier, std::move(done)); };
    Activation activated = co_await core::awaitCallback<Activation>(std::move(begin));
    if (!activated)
      co_return core::Unexpected(std::move(activated).error());
  }
  std::optional<std::set<std::string>> allowed;
  if (request->allowedSchemes)
    allowed.emplace(request->allowedSchemes->begin(), request->allowedSchemes->end());
  co_return acknowledged(links_->open(request->url, allowed));
}

} // namespace vesk::adapters
