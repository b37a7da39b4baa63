#pragma once

// Cursor on the simulated desktop: a real bundle folder with Cursor's
// identifier and a version, installed in the workspace, so that activating
// Cursor launches it (a relaunch after a quit gives a new process), and the
// keys the host posted to it, read from the simulated input events.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vesk::platform {
class SimulatedDesktop;
}

namespace vesk::clients::cursor::testing {

// One key posted to a process: its key code, its modifier flags and where
// it went.
struct PostedKey {
  std::uint16_t keyCode = 0;
  std::uint64_t flags = 0;
  pid_t process = 0;
  friend bool operator==(const PostedKey &, const PostedKey &) = default;
};

// Writes an application bundle folder with Cursor's identifier and this
// version ("CFBundleShortVersionString").
void writeCursorBundle(const std::filesystem::path &bundleFolder, const std::string &version);

class FakeCursor {
public:
  // Writes the bundle at `bundleFolder` and installs it; the desktop must
  // outlive the fake.
  FakeCursor(platform::SimulatedDesktop &desktop, std::filesystem::path bundleFolder, std::string version = "1.4.2");

  const std::filesystem::path &bundleFolder() const { return bundleFolder_; }
  // The running, not terminated instance.
  std::optional<pid_t> processIdentifier() const;
  // Launches an instance unless one runs; its process identifier.
  pid_t launch();
  // Ends the running instance at once.
  void quit();

  // The key-downs posted to any process, in order; key-ups are left out.
  std::vector<PostedKey> keys() const;
  void clearKeys();

private:
  platform::SimulatedDesktop &desktop_;
  std::filesystem::path bundleFolder_;
};

} // namespace vesk::clients::cursor::testing
