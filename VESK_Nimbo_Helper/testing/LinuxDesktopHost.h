#pragma once

// The host program on this computer's desktop, for the end-to-end tests
// that run it against private fixtures the test started: where the test
// wants them an X display, a sound server and a session and a system bus. The program's window stays offscreen, so that the
// display's focused window keeps the focus. Once paired with the controller
// tool, the test sends the Mac's actions and reads their answers. Needs
// vesk_platform_testing (the fixtures).
//
//   LinuxDesktopHost host(home.path(), {.display = **display, .sound = sound->get()});
//   LinuxDesktopHost keyring(home.path(), {.sessionBusAddress = session.busAddress(), .withoutSystemBus = true});
//   ASSERT_TRUE(host.pair("phone-S", "S Phone"));
//   auto answer = host.sendMacAction("mac.return");
//   ...
//   EXPECT_TRUE(host.quit());

#include <sys/wait.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "core/Base64.h"
#include "platform/testing/PrivateDBus.h"
#include "platform/testing/PulseAudioServer.h"
#include "platform/testing/XvfbDisplay.h"

namespace vesk::host::testing {

// Silence as the phone uploads it for dictation: a WAV file of 16 kHz,
// mono, 16-bit samples.
inline core::Data uploadedSilence(std::uint32_t samples) {
  const std::uint32_t dataBytes = samples * 2;
  std::string bytes;
  auto put = [&bytes](std::uint32_t value, int size) {
    for (int index = 0; index < size; ++index)
      bytes.push_back(static_cast<char>((value >> (8 * index)) & 0xff));
  };
  bytes += "RIFF";
  put(36 + dataBytes, 4);
  bytes += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(16000, 4);
  put(32000, 4);
  put(2, 2);
  put(16, 2);
  bytes += "data";
  put(dataBytes, 4);
  bytes.append(dataBytes, '\0');
  return core::Data::fromString(bytes);
}

// The choice of one of a behaviour's options, as the controller sends it.
inline domain::ClientInteraction selecting(std::string optionID) {
  domain::ClientInteraction interaction;
  interaction.type = domain::ClientInteractionType::select;
  interaction.optionID = std::move(optionID);
  return interaction;
}

// What the program is pointed at; each fixture must outlive the program.
struct LinuxDesktopFixtures {
  // None: the program is told of no display (no $DISPLAY), as on a session
  // with none.
  std::optional<std::reference_wrapper<const platform::testing::XvfbDisplay>> display = std::nullopt;
  const platform::testing::PulseAudioServer *sound = nullptr;
  const platform::testing::PrivateDBus *sessionBus = nullptr;
  // A session bus the test did not start as a PrivateDBus (a keyring
  // session's), by its address; instead of `sessionBus`.
  std::string sessionBusAddress = {};
  // None: an address where no system bus answers, so that the program
  // meets none rather than this computer's.
  const platform::testing::PrivateDBus *systemBus = nullptr;
  // More of the program's environment ("LANG=..."), after the fixtures'.
  std::vector<std::string> environment = {};
  // Qt on the display itself (its X11 plugin) instead of offscreen, for a
  // test of what the window's connection does; the window then shows there.
  bool windowOnDisplay = false;
  // Qt's platform not named (no QT_QPA_PLATFORM), as a user's session
  // leaves it: the program chooses, for a test of that choice.
  bool windowPlatformUnnamed = false;
  // Another build of the program (a benchmark's earlier one); none: this
  // build's.
  const char *program = nullptr;
  // The program's standard error recorded (`errorLines`) rather than shown
  // as the test's own.
  bool recordErrors = false;
};

class LinuxDesktopHost : public HostProcess {
public:
  LinuxDesktopHost(const std::filesystem::path &home, const LinuxDesktopFixtures &fixtures)
      : HostProcess(home, environmentFor(home, fixtures), Desktop::thisComputers,
                    fixtures.program ? fixtures.program : vesk::testing::buildPath("VESK_HOST_PROGRAM"),
                    fixtures.recordErrors ? StandardError::recorded : StandardError::inherited),
        home_(home) {}

  // Pairs the controller tool with the program under `deviceID`, connects
  // it as that device and waits for the Mac's first state: that state, or
  // none when pairing failed or no state came.
  std::optional<domain::ClientStateSnapshot> pair(const std::string &deviceID, const std::string &deviceName) {
    device_ = pairedControllerTool(*this, home_, deviceID, deviceName);
    if (!device_)
      return std::nullopt;
    return waitForPayload<wire::ControllerWirePayload::ClientState>(
        *device_, 0, [](const auto &state) { return state.clientID == domain::ClientID::mac(); });
  }

  // The paired tool, for what the helpers below do not send.
  ChildProcess &device() {
    if (!device_)
      throw std::logic_error("the controller tool is not paired");
    return *device_;
  }

  // Sends one of the Mac's actions and waits for its result; none when none
  // came.
  std::optional<domain::ClientActionResult> sendMacAction(std::string behaviorID,
                                                          domain::ClientInteraction interaction = {}) {
    domain::ClientAction action;
    action.clientID = domain::ClientID::mac();
    action.behaviorID = std::move(behaviorID);
    action.interaction = std::move(interaction);
    return sendAction(device(), std::move(action));
  }

  // Sends one of the Mac's realtime inputs (the joystick's); nothing
  // answers them.
  void sendMacRealtime(std::string behaviorID, domain::ClientInteraction interaction) {
    domain::ClientRealtimeAction action;
    action.clientID = domain::ClientID::mac();
    action.behaviorID = std::move(behaviorID);
    action.interaction = std::move(interaction);
    device().writeLine(payloadLine(wire::ControllerWirePayload::ClientRealtime{std::move(action)}));
  }

  // Ends the program as the session does (SIGTERM) and waits for it:
  // success when its stop was done ("Stopped.") and it exited with status
  // 0. A status 0 alone is no proof: the end at the stop's deadline takes
  // the status of a core that stopped.
  ::testing::AssertionResult quit() {
    const auto stop = stopTimed(*this, SIGTERM);
    if (!stop.status)
      return ::testing::AssertionFailure() << "the program still runs";
    if (!WIFEXITED(*stop.status) || WEXITSTATUS(*stop.status) != 0)
      return ::testing::AssertionFailure() << "the program ended with wait status " << *stop.status;
    if (!stop.stopped)
      return ::testing::AssertionFailure() << "the program ended without saying \"Stopped.\"";
    return ::testing::AssertionSuccess();
  }

private:
  static std::vector<std::string> environmentFor(const std::filesystem::path &home,
                                                 const LinuxDesktopFixtures &fixtures) {
    std::vector<std::string> environment;
    if (!fixtures.windowPlatformUnnamed)
      environment.push_back(fixtures.windowOnDisplay ? "QT_QPA_PLATFORM=xcb" : "QT_QPA_PLATFORM=offscreen");
    if (fixtures.display)
      environment.push_back("DISPLAY=" + fixtures.display->get().displayName());
    if (fixtures.sound)
      environment.push_back("PULSE_SERVER=" + fixtures.sound->address());
    if (fixtures.sessionBus)
      environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + fixtures.sessionBus->address());
    else if (!fixtures.sessionBusAddress.empty())
      environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + fixtures.sessionBusAddress);
    else
      // No session bus, and none started for it: unset, the address would
      // let Qt's accessibility have libdbus launch one through dbus-launch
      // (the machine's own program, forked from the host mid-run, whose
      // child in a sanitized build can hang before its exec, holding Qt's
      // thread and with it the display's loss).
      environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-session-bus").string());
    environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + (fixtures.systemBus ? fixtures.systemBus->address()
                                                                           : "unix:path=" + (home / "no-system-bus").string()));
    environment.insert(environment.end(), fixtures.environment.begin(), fixtures.environment.end());
    return environment;
  }

  std::filesystem::path home_;
  std::unique_ptr<ChildProcess> device_;
};

} // namespace vesk::host::testing
