#include "adapters/AdapterLaunch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "adapters/AdapterLimits.h"
#include "automation/ChildProcess.h"

namespace vesk::adapters {

std::string adapterDataDirectoryEntry(const std::filesystem::path &dataDirectory) {
  return std::string(adapterDataDirectoryVariable) + "=" + dataDirectory.string();
}

std::map<std::string, std::string> adapterEnvironment(const std::filesystem::path &dataDirectory,
                                                      const char *temporaryFolder) {
  return {
      {"PATH", "/usr/bin:/bin"},
      {"TMPDIR", temporaryFolder && *temporaryFolder ? std::string(temporaryFolder) : std::string("/tmp")},
      {adapterDataDirectoryVariable, dataDirectory.string()},
  };
}

AdapterLaunchPlan planAdapterLaunch(const InstalledAdapter &installed, const std::filesystem::path &dataDirectory,
                                    const std::optional<AdapterConfinement> &confinement, bool sandboxAvailable,
                                    const std::vector<std::filesystem::path> &busSockets,
                                    const char *temporaryFolder) {
  AdapterLaunchPlan plan;
  plan.program = installed.executableURL;
  plan.environment = adapterEnvironment(dataDirectory, temporaryFolder);
  plan.workingDirectory = installed.bundleURL;
  if (confinement && sandboxAvailable) {
    plan.program = confinement->sandboxProgram;
    plan.arguments = adapterSandboxArguments(*confinement, installed.bundleURL, dataDirectory,
                                             installed.executableURL, busSockets);
    plan.sandboxed = true;
  } else if (confinement) {
    plan.adoptsOrphans = true;
  }
  return plan;
}

AdapterProcessResult<AdapterLaunchPlan> prepareAdapterLaunch(const InstalledAdapter &installed,
                                                             const std::filesystem::path &dataDirectory,
                                                             const std::optional<AdapterConfinement> &confinement) {
  std::optional<AdapterSandboxProbe> probe;
  if (confinement)
    probe = probeAdapterSandbox(confinement->sandboxProgram);
  // A shortage is no reason to run the adapter unconfined: it stays
  // confined and does not start now.
  if (probe && probe->passing)
    return core::Unexpected(AdapterProcessError(AdapterProcessFailure::launchFailed, probe->reason));
  const bool sandboxAvailable = probe && probe->available;
  AdapterLaunchPlan plan =
      planAdapterLaunch(installed, dataDirectory, confinement, sandboxAvailable,
                        sandboxAvailable ? sessionBusSockets() : std::vector<std::filesystem::path>{},
                        std::getenv("TMPDIR"));
  if (plan.sandboxed) {
    // A folder the host makes later would be seen through an adapter's
    // view of its parent: each is made now, to be hidden from the start.
    for (const auto &folder : confinement->hiddenFolders) {
      std::error_code error;
      if (std::filesystem::create_directories(folder, error))
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    }
  } else if (plan.adoptsOrphans) {
    noteAdaptersUnconfined(confinement->sandboxProgram, probe->reason);
    // No namespace ends what the adapter leaves: a descendant that left
    // its group (setsid) comes to the host when the adapter ends, and is
    // ended there.
    automation::becomeChildSubreaper();
  }
  return plan;
}

AdapterProcessResult<AdapterLaunched> startAdapterLaunch(AdapterLaunchPlan plan, core::Executor &deadlines,
                                                         core::SerialQueue &queue,
                                                         automation::StdioOutputHandler output,
                                                         std::function<void(std::int32_t status)> ended) {
  auto launchFailed = [](std::string detail) {
    return core::Unexpected(AdapterProcessError(AdapterProcessFailure::launchFailed, std::move(detail)));
  };
  std::shared_ptr<AdapterSandboxLaunch> sandbox;
  automation::StdioProcessChannel::Launcher launcher;
  if (plan.sandboxed) {
    auto status = automation::makePipe();
    if (!status)
      return launchFailed(status.error().description());
    sandbox = std::make_shared<AdapterSandboxLaunch>(std::move(status->readEnd));
    launcher.passed = std::move(status->writeEnd);
    launcher.terminate = [sandbox](pid_t) { sandbox->terminate(); };
  }
  auto channel = std::make_unique<automation::StdioProcessChannel>(
      std::move(plan.program), std::move(plan.arguments), std::move(plan.environment),
      std::move(plan.workingDirectory), static_cast<std::int64_t>(AdapterLimits::maximumStandardErrorBytes),
      deadlines, queue);
  if (sandbox)
    channel->setLauncher(std::move(launcher));
  // What an adapter leaves behind in its group ends with it.
  channel->setEndsGroupAtExit(true);
  auto termination = [sandbox, ended = std::move(ended)](std::int32_t status, const std::string &) {
    // The adapter's own status, not the sandbox's.
    ended(sandbox ? sandbox->finalStatus(status) : status);
  };
  std::optional<automation::AutomationResult<void>> started;
  if (sandbox) {
    // bwrap and the adapter start from the host's launcher thread, which
    // outlives them (bwrap dies with the thread that forked it), where no
    // abstract socket made outside can be reached, where the system can
    // scope them.
    if (const auto &scope = adapterSocketScope(); !scope.available)
      noteAbstractSocketsReachable(scope.reason);
    if (auto ran = launchInSocketScope([&] { started = channel->start(std::move(output), std::move(termination)); });
        !ran)
      return launchFailed(ran.error().reason);
  } else {
    started = channel->start(std::move(output), std::move(termination));
  }
  if (!*started)
    return launchFailed(started->error().description());
  return AdapterLaunched{std::move(channel), std::move(sandbox)};
}

} // namespace vesk::adapters
