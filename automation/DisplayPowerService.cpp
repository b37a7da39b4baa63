#include "automation/DisplayPowerService.h"

#include <future>

#include "automation/CommandRunner.h"

namespace vesk::automation {

namespace {

// The program says nothing when it works; more than this is not a success.
constexpr std::int64_t outputLimit = 64 * 1024;

} // namespace

DisplayPowerService::DisplayPowerService(DisplaySleepCommand command) : command_(std::move(command)) {}

bool DisplayPowerService::sleepDisplays() const {
  CommandRequest request;
  request.executable = command_.program;
  request.arguments = command_.arguments;
  request.environment = command_.environment;
  request.timeout = CommandRunner::maximumTimeout;
  request.maximumOutputBytes = outputLimit;
  std::promise<bool> finished;
  auto succeeded = finished.get_future();
  {
    CommandRunner runner;
    runner.run(request, [&finished](AutomationResult<CommandResult> result) {
      finished.set_value(result && result->terminationStatus == 0);
    });
    // The runner's queue calls the completion once the child has ended.
    succeeded.wait();
  }
  return succeeded.get();
}

} // namespace vesk::automation
