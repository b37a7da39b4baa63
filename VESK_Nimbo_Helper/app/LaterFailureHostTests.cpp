// The real program on this computer's desktop, whose logind refuses the
// keep-awake inhibitor after the host has answered the controller: the
// next Mac state shows keep-awake off, and the journal holds one warning
// for the cause however often it is refused.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "platform/testing/PrivateDBus.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::later_failure_host_tests {

using Payload = wire::ControllerWirePayload;
using platform::testing::SessionBuses;
using testing::HostProcess;

std::size_t occurrences(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

TEST(LaterFailureHost, ARefusedInhibitorShowsKeepAwakeOffAndIsJournaledOncePerCause) {
  auto buses = SessionBuses::start({.logind = true, .logindRefuses = {"Inhibit"}});
  if (!buses)
    VESK_SKIP_OR_FAIL_DBUS(buses.error());
  auto display = platform::testing::XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  vesk::testing::TemporaryDirectory home;
  HostProcess host(home.path(),
                   {"DISPLAY=" + (*display)->displayName(), "QT_QPA_PLATFORM=offscreen",
                    "DBUS_SESSION_BUS_ADDRESS=" + buses->session->address(),
                    "DBUS_SYSTEM_BUS_ADDRESS=" + buses->system->address()},
                   HostProcess::Desktop::thisComputers);
  EXPECT_EQ(host.waitForLine("Keep awake: "), "logind on the system bus");
  auto device = testing::pairedControllerTool(host, home.path(), "phone-F", "F Phone");
  ASSERT_TRUE(device);
  ASSERT_TRUE(testing::waitForPayload<Payload::ClientState>(
      *device, 0, [](const auto &state) { return state.clientID == domain::ClientID::mac(); }));

  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::size_t before = testing::envelopesOf(device->lines.values()).size();
    domain::ClientAction action;
    action.clientID = domain::ClientID::mac();
    action.behaviorID = "mac.keepAwake";
    action.interaction.type = domain::ClientInteractionType::select;
    action.interaction.optionID = "900";
    // Answered when asked for; logind's refusal comes after.
    auto kept = testing::sendAction(*device, action);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->success) << kept->detail.value_or("");
    auto off = testing::waitForPayload<Payload::ClientState>(*device, before, [](const auto &state) {
      if (state.clientID != domain::ClientID::mac())
        return false;
      auto found = state.behaviorStates.find("mac.keepAwake");
      return found != state.behaviorStates.end() && !found->second.isActive;
    });
    ASSERT_TRUE(off);
    EXPECT_EQ(off->behaviorStates.at("mac.keepAwake").selectedOptionID, "0");
  }
  EXPECT_EQ(buses->logind->linesStartingWith("refused Inhibit").size(), 2u);

  // The journal's last write happens as the host ends.
  host.stop(SIGTERM);
  std::ifstream in(home / "data" / "VESK Nimbo" / "Diagnostics" / "host.jsonl");
  const std::string journal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(occurrences(journal, "\"failureCode\":\"desktop.keepAwake.Inhibit.failed\""), 1u) << journal;
}

} // namespace vesk::host::later_failure_host_tests
