#pragma once

// This computer's desktop opened in a test's own process on the test's own
// services only: the test's display or none, its private buses or none, and
// for the backlights an empty folder of the fixture's unless the test gives
// a sysfs of its own. Never the machine's session bus, system bus or /sys;
// the sound server is the one the environment names (a test's
// `PulseAudioServer` sets it).
//
//   auto buses = SessionBuses::start({.logind = true});
//   auto desktop = TestLinuxDesktop::open(main, {.display = display.displayName(), .buses = buses->addresses()});
//   desktop->audioOutput() ...
//
// It is held as a unique_ptr is: `reset()` closes the desktop before the
// services it used go.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/Executor.h"
#include "platform/dbus/DBusBuses.h"
#include "platform/desktop/LinuxDesktop.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::platform::testing {

struct TestLinuxDesktopOptions {
  // The X display's name; empty: none.
  std::string display = {};
  // The test's buses; none unless given.
  DBusBusAddresses buses = {};
  // The folder that stands for /sys; none: an empty one of the fixture's.
  std::optional<std::filesystem::path> sysfs = std::nullopt;
};

class TestLinuxDesktop {
public:
  static TestLinuxDesktop open(core::Executor &main, TestLinuxDesktopOptions options = {}) {
    TestLinuxDesktop opened;
    if (!options.sysfs)
      opened.sysfs_ = std::make_unique<vesk::testing::TemporaryDirectory>();
    opened.desktop_ = LinuxDesktop::open(main, options.display, options.buses,
                                         options.sysfs ? *options.sysfs : opened.sysfs_->path());
    return opened;
  }

  LinuxDesktop *operator->() const { return desktop_.get(); }
  LinuxDesktop &operator*() const { return *desktop_; }
  LinuxDesktop *get() const { return desktop_.get(); }
  explicit operator bool() const { return desktop_ != nullptr; }
  void reset() { desktop_.reset(); }

private:
  TestLinuxDesktop() = default;

  std::unique_ptr<vesk::testing::TemporaryDirectory> sysfs_;
  // Closed before its sysfs folder goes.
  std::unique_ptr<LinuxDesktop> desktop_;
};

} // namespace vesk::platform::testing
