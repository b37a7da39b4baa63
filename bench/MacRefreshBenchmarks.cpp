// The Mac client's idle poll: every half second the Dock preferences file
// (here 60 tiles) is read and parsed, the frontmost application and the
// audio properties are read, and the result is compared with the published
// state; nothing has changed, so nothing is published. The goal is under
// 0.5 ms a refresh, so that the idle poll costs under 0.1% of a core.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "automation/SystemAudioService.h"
#include "clients/mac/MacClientAdapter.h"
#include "clients/mac/testing/MacTestSupport.h"
#include "domain/BuiltInClientManifests.h"
#include "link/ControllerRealtimePolicy.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/settings/MemoryUserDefaults.h"

namespace vesk::bench::mac_refresh_benchmarks {

namespace {


// A folder of its own under the temporary folder, removed afterwards.
struct ScratchFolder {
  ScratchFolder() {
    // mkdtemp writes the chosen name over the X's in place, so the string itself becomes the path.
    // On failure `path` stays empty and the destructor removes nothing.
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-mac-refresh-XXXXXX").string();
    if (mkdtemp(pattern.data()))
      path = pattern;
  }
  ~ScratchFolder() {
    // The error is taken and dropped, so a folder that cannot be removed does not throw out of the
    // destructor.
    std::error_code ignored;
    if (!path.empty())
      std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// Builds the adapter with its real controllers over a simulated desktop and settings held in
// memory; the Dock file alone is a real one on disk, so its reading is part of the time measured.
void unforcedRefresh(benchmark::State &state) {
  core::ManualExecutor main;
  platform::SimulatedDesktop desktop(main);
  desktop.setAudioDevice(platform::SimulatedAudioDevice{73, 0.5f, 0u});
  auto &front = desktop.launch("com.example.front", "Front");
  desktop.bringToFront(front.processIdentifier());
  platform::MemoryUserDefaults defaults;
  ScratchFolder scratch;
  const auto &folder = scratch.path;
  std::vector<std::string> tiles;
  // The names run from application0 to application59, all different, which the check for 60
  // identifiers below relies on.
  for (int index = 0; index < 60; ++index)
    tiles.push_back("com.example.application" + std::to_string(index));
  // The stream is a temporary, closed at the end of this statement, so the whole file is written
  // before anything reads it.
  std::ofstream(folder / "com.apple.dock.plist", std::ios::binary) << clients::mac::testing::dockPreferencesBytes({{"persistent-apps", tiles}});

  automation::SystemAudioService audio(desktop);
  clients::MacTrustCheck trust = [] { return true; };
  // Every key and command is done at once.
  auto pressed = [](std::int32_t, platform::DesktopAnswered answered) {
    // The callback may be empty, so it is tested first; it is called before the function returns,
    // leaving nothing pending between rounds.
    if (answered)
      answered({});
    return platform::DesktopAnswer();
  };
  // The Dock file and the applications folder both lie in the scratch folder, so the figures do
  // not depend on what this computer has in its own Dock.
  clients::MacApplicationController applications(
      desktop, defaults, main, std::make_shared<clients::HostWindowOpener>(),
      clients::MacHostApplication{platform::BundleInfo::withStrings({{"CFBundleIdentifier", "com.vesk.nimbo.host"}}),
                                  folder, 4242},
      folder / "com.apple.dock.plist", std::vector<std::filesystem::path>{folder / "Applications"});
  clients::SystemVolumeController volume(audio, trust);
  clients::MacReturnKeyController returnKey(trust, clients::MacReturnKeyController::frontmostTargetProvider(desktop),
                                            clients::MacReturnKeyController::returnPoster(desktop));
  clients::MacSiriController siri(main, trust, [](bool) { return true; });
  clients::MacRemoteCommandController remoteCommands(
      trust,
      [](platform::DesktopCommand, platform::DesktopAnswered answered) {
        if (answered)
          answered({});
        return platform::DesktopAnswer();
      },
      pressed, [](std::uint16_t, std::uint64_t) { return true; }, [](std::function<void(bool)> done) { done(true); });
  clients::MacKeepAwakeController keepAwake(main, clients::MacKeepAwakeController::assertionCreator(desktop),
                                            clients::MacKeepAwakeController::assertionReleaser(desktop));
  clients::MacJoystickController joystick(main, clients::macJoystickEffects(desktop, desktop), desktop, desktop,
                                          desktop, link::ControllerRealtimePolicy::watchdogInterval);
  auto adapter = std::make_shared<clients::MacClientAdapter>(
      domain::BuiltInClientManifests::mac(),
      clients::MacClientControls{applications, volume, returnKey, siri, remoteCommands, keepAwake, joystick, desktop,
                                 trust, pressed},
      main);
  std::size_t published = 0;
  // Set before the forced refresh, so that its publication is counted too.
  adapter->setOnState([&](const domain::ClientStateSnapshot &) { ++published; });
  // The forced refresh publishes the state that the later ones are compared with, and brings the
  // count to 1.
  adapter->refreshMacState(true);
  // Without this check, a Dock file that could not be read would make the refresh look faster than
  // it is.
  if (adapter->macApplicationSources().dockBundleIdentifiers.size() != 60)
    state.SkipWithError("the Dock file was not read");

  for (auto _ : state)
    adapter->refreshMacState(false);
  // Exactly 1 is expected, from the forced refresh: 0 would mean that nothing was published to
  // compare with, 2 or more that an unforced refresh took something for a change and its cost was
  // measured as well.
  if (published != 1)
    state.SkipWithError("an idle refresh published a state");
}
// Shown in microseconds, so the goal of 0.5 ms reads as 500.
BENCHMARK(unforcedRefresh)->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace vesk::bench::mac_refresh_benchmarks
