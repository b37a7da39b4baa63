#pragma once

// How an adapter's child is launched: its fixed environment, the program
// and arguments (bubblewrap with the adapter inside, or the adapter
// itself), and the start of its channel. Where confinement is asked for
// and bubblewrap passed its probe, the adapter runs in the sandbox;
// where it did not, unconfined, and the host, a child subreaper, ends what
// the adapter leaves behind (those processes carry the data folder's entry
// in their environment).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/AdapterProcessError.h"
#include "adapters/AdapterSandbox.h"
#include "adapters/InstalledAdapter.h"
#include "automation/StdioProcessChannel.h"
#include "core/Executor.h"

namespace vesk::adapters {

// Names the data folder in the adapter's environment; its descendants
// inherit it, which is how the host knows the ones it adopts.
inline constexpr const char *adapterDataDirectoryVariable = "VESK_NIMBO_ADAPTER_DATA_DIR";
// The entry "VESK_NIMBO_ADAPTER_DATA_DIR=<folder>" as an environment holds it.
std::string adapterDataDirectoryEntry(const std::filesystem::path &dataDirectory);

// The adapter's environment and nothing more: PATH, TMPDIR (the host's
// `temporaryFolder` where it names one, else /tmp) and the data folder.
std::map<std::string, std::string> adapterEnvironment(const std::filesystem::path &dataDirectory,
                                                      const char *temporaryFolder);

struct AdapterLaunchPlan {
  std::filesystem::path program; // bubblewrap, or the adapter's executable
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  std::filesystem::path workingDirectory; // the bundle
  // In bubblewrap: its status pipe is passed and stop's SIGTERM goes to
  // the adapter inside.
  bool sandboxed = false;
  // Confinement asked for and not possible: the adapter runs unconfined
  // and the host ends what it leaves behind.
  bool adoptsOrphans = false;
};

// The launch of `installed`: in the sandbox where `confinement` is asked
// for and `sandboxAvailable` (hiding `busSockets`), unconfined otherwise.
AdapterLaunchPlan planAdapterLaunch(const InstalledAdapter &installed, const std::filesystem::path &dataDirectory,
                                    const std::optional<AdapterConfinement> &confinement, bool sandboxAvailable,
                                    const std::vector<std::filesystem::path> &busSockets,
                                    const char *temporaryFolder);

// The plan for this system: probes bubblewrap where confinement is asked
// for (once per host, unless a shortage failed the probe), and readies what
// the plan needs before the launch: the hidden folders made (so none
// appears later in an adapter's view of its parent), or, unconfined, the
// reason said once and the host made a child subreaper. While a passing
// shortage keeps the sandbox from being made, the adapter stays confined
// and its launch fails (`launchFailed`, with the probe's reason); the next
// launch probes again.
AdapterProcessResult<AdapterLaunchPlan> prepareAdapterLaunch(const InstalledAdapter &installed,
                                                             const std::filesystem::path &dataDirectory,
                                                             const std::optional<AdapterConfinement> &confinement);

struct AdapterLaunched {
  std::unique_ptr<automation::StdioProcessChannel> channel;
  std::shared_ptr<AdapterSandboxLaunch> sandbox; // when sandboxed
};

// Starts the plan's child on a channel that runs on `queue` and times its
// grace by `deadlines`, its group ended with it. `ended` is told the
// adapter's own status, not bubblewrap's. A sandbox starts from the host's
// launcher thread, within the abstract-socket scope where the system has
// one.
AdapterProcessResult<AdapterLaunched> startAdapterLaunch(AdapterLaunchPlan plan, core::Executor &deadlines,
                                                         core::SerialQueue &queue,
                                                         automation::StdioOutputHandler output,
                                                         std::function<void(std::int32_t status)> ended);

} // namespace vesk::adapters
