/*
 * Turns a snapshot into the tray panel's texts and icon choices, keeping nothing between calls.
 * The panel's symbol and the tray's both depend on whether the set of connected controllers is
 * empty; the link status only supplies text.
 */
#include "VESK_Nimbo_Helper/window/MenuBarContent.h"

namespace vesk::host::window {

std::string menuBarStatusText(const HostLinkStatus &status) { return status.title(); }

std::string trayIconSymbol(const HostWindowSnapshot &snapshot) {
  return snapshot.connectedControllerIDs.empty() ? "iphone.slash" : "iphone.and.arrow.forward";
}

MenuBarContent MenuBarContent::make(const HostWindowSnapshot &snapshot, const std::string &hostDisplayName) {
  const bool connected = !snapshot.connectedControllerIDs.empty();
  const bool issue = snapshot.compatibilityIssue.has_value();
  MenuBarContent content;
  // Shape and colour follow separate rules, so that a connected controller
  // and an incompatible one show together: an orange checkmark.
  content.statusSymbol =
      connected ? "checkmark.circle.fill" : (issue ? "exclamationmark.circle.fill" : "circle.dotted");
  content.statusTint = issue ? Tint::orange : (connected ? Tint::green : Tint::secondary);
  content.title = hostDisplayName;
  content.statusText = menuBarStatusText(snapshot.status);
  // Pairing is appended after these two, so Controllers and Connection keep their positions 0 and
  // 1 whether or not there is an issue.
  content.rows = {{"Controllers", snapshot.controllersSummary}, {"Connection", content.statusText}};
  if (issue)
    content.rows.push_back({"Pairing", "Preserved"});
  content.openTitle = "Open " + hostDisplayName;
  content.quitTitle = "Quit";
  return content;
}

} // namespace vesk::host::window
