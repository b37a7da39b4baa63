// The tray panel's content drawn from snapshots: the status texts, the
// status icon's shape and colour by their separate rules, the rows, and a
// server that was never started.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "VESK_Nimbo_Helper/window/MenuBarContent.h"
#include "VESK_Nimbo_Helper/window/testing/WindowTestSupport.h"

namespace vesk::host::window {
namespace {

// The explanation given to waiting and failed must not reach the panel: a link that failed with
// "Address already in use" reads just "Failed", in the header and in the Connection row alike.
TEST(MenuBarContent, NamesEachStatusWithoutTheNetworksExplanation) {
  const std::pair<HostLinkStatus, const char *> cases[] = {
      {HostLinkStatus::waiting("The network is down"), "Waiting"},
      {HostLinkStatus::failed("Address already in use"), "Failed"},
      {HostLinkStatus::starting(), "Starting"},
      {HostLinkStatus::available(), "Available"},
      {HostLinkStatus::authenticating(), "Authenticating"},
      {HostLinkStatus::connected(), "Connected"},
      {HostLinkStatus::updateRequired(), "Update Required"},
  };
  for (const auto &[status, text] : cases) {
    // Names the case in each failure below, which the line number alone could not do, as the seven
    // cases share the loop's body.
    SCOPED_TRACE(text);
    HostWindowSnapshot snapshot;
    snapshot.status = status;
    auto content = MenuBarContent::make(snapshot, "VESK Nimbo Host");
    EXPECT_EQ(content.statusText, text);
    // Fatal, because reading `rows[1]` from a shorter vector would be undefined behaviour.
    ASSERT_GE(content.rows.size(), 2u);
    EXPECT_EQ(content.rows[1], (MenuBarRow{"Connection", text}));
  }
}

TEST(MenuBarContent, ShapeAndColourFollowTheirOwnRules) {
  // The panel asks only whether an issue is present, so one value serves every case that has one,
  // and its target and versions do not affect the result.
  const domain::ControllerCompatibilityIssue issue{domain::ControllerUpdateTarget::controller, "Mac", std::nullopt, 3};
  // The first fields after the name are inputs, the rest what is expected. `summary` is set by
  // hand beside `connected`, because the panel copies the summary and does not count the set
  // itself.
  struct Case {
    const char *what;
    std::set<std::string> connected;
    bool issue;
    std::string summary;
    const char *symbol;
    Tint tint;
    std::vector<MenuBarRow> rows;
    const char *traySymbol;
  };
  // The four cases cover every combination of connection and issue. In the third, the non-empty
  // set gives the checkmark while the issue gives orange; in the second, the empty set lets the
  // issue choose the symbol as well.
  const Case cases[] = {
      {"nothing paired", {}, false, "Not paired", "circle.dotted", Tint::secondary,
       {{"Controllers", "Not paired"}, {"Connection", "Available"}}, "iphone.slash"},
      {"an issue without a connection", {}, true, "1 paired", "exclamationmark.circle.fill", Tint::orange,
       {{"Controllers", "1 paired"}, {"Connection", "Available"}, {"Pairing", "Preserved"}}, "iphone.slash"},
      {"connected with an issue", {"phone-1"}, true, "1 connected", "checkmark.circle.fill", Tint::orange,
       {{"Controllers", "1 connected"}, {"Connection", "Available"}, {"Pairing", "Preserved"}},
       "iphone.and.arrow.forward"},
      {"two connected", {"phone-1", "phone-2"}, false, "2 connected", "checkmark.circle.fill", Tint::green,
       {{"Controllers", "2 connected"}, {"Connection", "Available"}}, "iphone.and.arrow.forward"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    HostWindowSnapshot snapshot;
    snapshot.status = HostLinkStatus::available();
    snapshot.connectedControllerIDs = c.connected;
    if (c.issue)
      snapshot.compatibilityIssue = issue;
    snapshot.controllersSummary = c.summary;
    auto content = MenuBarContent::make(snapshot, "Desk Host");
    EXPECT_EQ(content.statusSymbol, c.symbol);
    EXPECT_EQ(describe(content.statusTint), describe(c.tint));
    EXPECT_EQ(content.rows, c.rows);
    EXPECT_EQ(content.title, "Desk Host");
    EXPECT_EQ(content.openTitle, "Open Desk Host");
    EXPECT_EQ(content.quitTitle, "Quit");
    // The tray's symbol ignores the issue: the second case has one and still expects the
    // crossed-out phone, just as the first does.
    EXPECT_EQ(trayIconSymbol(snapshot), c.traySymbol);
  }
}

TEST(MenuBarContent, AServerNeverStartedShowsStartingAndNothingPaired) {
  // As under a test harness: the server is built and left unstarted.
  testing::ServerOnSimulatedDesktop host;
  host.bridge->attach();
  // Runs the work that is queued so far, so that a snapshot has been handed to the window before
  // the test looks at it.
  host.main.runUntilIdle();
  // Fatal, as the lines below dereference the window's snapshot.
  ASSERT_GE(host.snapshots, 1);
  auto content = MenuBarContent::make(*host.window.snapshot, host.window.hostDisplayName());
  EXPECT_EQ(content.statusText, "Starting");
  EXPECT_EQ(content.statusSymbol, "circle.dotted");
  EXPECT_EQ(describe(content.statusTint), describe(Tint::secondary));
  EXPECT_EQ(content.rows, (std::vector<MenuBarRow>{{"Controllers", "Not paired"}, {"Connection", "Starting"}}));
  EXPECT_EQ(content.openTitle, "Open VESK Nimbo Host");
  EXPECT_EQ(trayIconSymbol(*host.window.snapshot), "iphone.slash");
}

} // namespace
} // namespace vesk::host::window
