#include "automation/DisplayPowerService.h"

namespace vesk::automation {

namespace {

// The program says nothing when it works; more than this is not a success.
constexpr std::int64_t outputLimit = 64 * 1024;

} // namespace

DisplayPowerService::DisplayPowerService(DisplaySleepCommand command) : command_(std::move(command)) {}

void DisplayPowerService::sleepDisplays(Completion completion) {
  CommandRequest request;
  request.executable = command_.program;
  request.arguments = command_.arguments;
  request.environment = command_.environment;
  request.timeout = CommandRunner::maximumTimeout;
  request.maximumOutputBytes = outputLimit;
  runner_.run(std::move(request), [completion = std::move(completion)](AutomationResult<CommandResult> result) {
    completion(result && result->terminationStatus == 0);
  });
}

} // namespace vesk::automation
