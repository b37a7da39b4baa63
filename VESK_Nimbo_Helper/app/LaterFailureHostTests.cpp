// The real program on this computer's desktop, whose keep-awake inhibitor
// at logind ends with the system bus after the host has answered the
// controller: the next Mac state shows keep-awake off, and the journal
// holds one warning for the cause however often it happens.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "VESK_Nimbo_Helper/testing/LinuxDesktopHost.h"
#include "platform/testing/PrivateDBus.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::later_failure_host_tests {

using Payload = wire::ControllerWirePayload;
using platform::testing::SessionBuses;
using testing::LinuxDesktopHost;

std::size_t occurrences(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

TEST(LaterFailureHost, AnInhibitorLostWithItsBusShowsKeepAwakeOffAndIsJournaledOncePerCause) {
  auto buses = SessionBuses::start({.logind = true});
  if (!buses)
    VESK_SKIP_OR_FAIL_DBUS(buses.error());
  auto display = platform::testing::XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  vesk::testing::TemporaryDirectory home;
  LinuxDesktopHost host(home.path(),
                        {.display = **display, .sessionBus = buses->session.get(), .systemBus = buses->system.get()});
  EXPECT_EQ(host.waitForLine("Keep Awake: "), "logind on the system bus");
  ASSERT_TRUE(host.pair("phone-F", "F Phone"));
  auto &device = host.device();

  std::unique_ptr<platform::testing::TestDBusService> logind = std::move(buses->logind);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    if (attempt > 1) {
      // A new system bus at the same address, with its logind.
      ASSERT_TRUE(buses->system->restart());
      auto started = buses->system->startService(platform::testing::TestDBusRole::logind);
      ASSERT_TRUE(started) << started.error();
      logind = std::move(*started);
    }
    // Answered once logind holds the inhibitor (the host finds the new bus
    // on its own time).
    ASSERT_TRUE(platform::testing::eventually([&] {
      auto kept = host.sendMacAction("mac.keepAwake", testing::selecting("900"));
      return kept && kept->success;
    }));
    ASSERT_TRUE(logind->waitForLine([](const std::string &line) { return line.rfind("Inhibit idle|", 0) == 0; }));
    const std::size_t before = testing::envelopesOf(device.lines.values()).size();
    // The bus goes, and the inhibitor with it.
    buses->system->kill();
    auto off = testing::waitForPayload<Payload::ClientState>(device, before, [](const auto &state) {
      if (state.clientID != domain::ClientID::mac())
        return false;
      auto found = state.behaviorStates.find("mac.keepAwake");
      return found != state.behaviorStates.end() && !found->second.isActive;
    });
    ASSERT_TRUE(off);
    EXPECT_EQ(off->behaviorStates.at("mac.keepAwake").selectedOptionID, "0");
  }

  // The journal's last write happens as the host ends.
  host.stop(SIGTERM);
  std::ifstream in(home / "data" / "VESK Nimbo" / "Diagnostics" / "host.jsonl");
  const std::string journal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(occurrences(journal, "\"failureCode\":\"desktop.keepAwake.Inhibit.failed\""), 1u) << journal;
  // Keep-awake's line went unavailable with the bus, one cause however
  // often, and came back with it, which the output said.
  EXPECT_EQ(occurrences(journal, "\"failureCode\":\"desktop.keepAwake.failed\""), 1u) << journal;
  EXPECT_EQ(host.waitForLine("Keep Awake: ", 2), "logind on the system bus (back)");
}

} // namespace vesk::host::later_failure_host_tests
