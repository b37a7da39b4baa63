#pragma once

// The desktop a user runs the host on, for the benchmarks that run the
// program: a private Xvfb with openbox, a system tray (trayer) on it, and a
// catalogue of desktop entries (the only ones the program reads: its
// $XDG_DATA_DIRS is a folder of the benchmark's own). The program runs
// there as a user starts it, its window shown on the display and its icon
// in the tray, and is ready once the catalogue has been read. For the
// measurement beside it, the same desktop runs the program with Qt
// offscreen (`Window::offscreen`): no window and no tray icon on the
// display, all else alike.
//
//   auto desktop = bench::UserDesktop::start(2000);
//   LinuxDesktopHost program(home, desktop->fixtures({...}));
//   desktop->waitUntilShown(program);

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include "VESK_Nimbo_Helper/testing/LinuxDesktopHost.h"
#include "core/Expected.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/Eventually.h"
#include "test_support/TemporaryDirectory.h"

extern char **environ;

namespace vesk::bench {

class UserDesktop {
public:
  enum class Window { shown, offscreen };

  // The display (with openbox, and the tray along its top edge) and
  // `applications` desktop entries, where the program's window is shown
  // or drawn offscreen; the error says what is missing.
  static core::Expected<std::unique_ptr<UserDesktop>, std::string> start(int applications,
                                                                         Window window = Window::shown) {
    std::unique_ptr<UserDesktop> desktop(new UserDesktop());
    desktop->window_ = window;
    auto display = platform::testing::XvfbDisplay::start({.dockHeight = 0});
    if (!display)
      return core::Unexpected(display.error().message);
    desktop->display_ = std::move(*display);
    const auto entries = desktop->folder_.path() / "applications";
    std::filesystem::create_directories(entries);
    for (int index = 0; index < applications; ++index) {
      const std::string number = std::to_string(index);
      std::ofstream(entries / ("org.example.application" + number + ".desktop"))
          << "[Desktop Entry]\nType=Application\nName=Application " << number
          << "\nComment=One of the benchmark's applications\nExec=true " << number
          << "\nIcon=application-x-executable\nCategories=Utility;\n";
    }
    const std::string displayVariable = "DISPLAY=" + desktop->display_->displayName();
    std::vector<std::string> environment = {displayVariable, "PATH=/usr/bin:/bin"};
    std::vector<char *> variables;
    for (auto &entry : environment)
      variables.push_back(entry.data());
    variables.push_back(nullptr);
    char *arguments[] = {const_cast<char *>("trayer"),        const_cast<char *>("--edge"),
                         const_cast<char *>("top"),           const_cast<char *>("--align"),
                         const_cast<char *>("right"),         const_cast<char *>("--widthtype"),
                         const_cast<char *>("request"),       const_cast<char *>("--height"),
                         const_cast<char *>("28"),            const_cast<char *>("--SetPartialStrut"),
                         const_cast<char *>("false"),         nullptr};
    if (posix_spawnp(&desktop->tray_, "trayer", nullptr, nullptr, arguments, variables.data()) != 0) {
      desktop->tray_ = -1;
      return core::Unexpected(std::string("trayer cannot be started"));
    }
    // The tray owns its selection once its window is managed.
    const bool managed = testing::eventually([&] {
      auto owner = desktop->display_->run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
      return owner.status == 0 && desktop->trayRunning() &&
             desktop->display_->clientWindowTitled("panel").has_value();
    });
    if (!managed)
      return core::Unexpected(std::string("trayer did not come up"));
    return desktop;
  }

  ~UserDesktop() {
    if (tray_ > 0) {
      ::kill(tray_, SIGTERM);
      ::waitpid(tray_, nullptr, 0);
    }
  }
  UserDesktop(const UserDesktop &) = delete;
  UserDesktop &operator=(const UserDesktop &) = delete;

  const platform::testing::XvfbDisplay &display() const { return *display_; }

  // The program on this desktop: its window on the display, the entries
  // its catalogue, and what else the benchmark gives it.
  host::testing::LinuxDesktopFixtures fixtures(host::testing::LinuxDesktopFixtures more = {}) const {
    more.display = *display_;
    more.windowOnDisplay = window_ == Window::shown;
    more.environment.push_back("XDG_DATA_DIRS=" + folder_.path().string());
    return more;
  }

  // Once the program's catalogue has been read and its window is mapped on
  // the display (where it is shown): how a user finds it.
  bool waitUntilShown(host::testing::LinuxDesktopHost &program) const {
    if (program.waitForLine("Applications: ", 2).empty())
      return false;
    return window_ == Window::offscreen || testing::eventually([&] { return display_->clientWindowTitled("VESK Nimbo Host").has_value(); });
  }

  bool trayRunning() const { return tray_ > 0 && ::waitpid(tray_, nullptr, WNOHANG) == 0; }

private:
  UserDesktop() = default;

  std::unique_ptr<platform::testing::XvfbDisplay> display_;
  testing::TemporaryDirectory folder_;
  pid_t tray_ = -1;
  Window window_ = Window::shown;
};

} // namespace vesk::bench
