#pragma once

// What the tray's panel shows, as a pure function of the newest snapshot
// and the host's display name: a header (the status icon, the name, the
// status text), the Controllers and Connection rows, the Pairing row while
// a controller's version is incompatible, and the two buttons. The panel
// draws it again on every snapshot the core hands over.

#include <string>
#include <vector>

#include "VESK_Nimbo_Helper/HostLinkStatus.h"
#include "VESK_Nimbo_Helper/window/FormModel.h"
#include "VESK_Nimbo_Helper/window/HostWindowSnapshot.h"

namespace vesk::host::window {

struct MenuBarRow {
  std::string title;
  std::string value;
  friend bool operator==(const MenuBarRow &, const MenuBarRow &) = default;
};

struct MenuBarContent {
  // The status icon: its symbol and, by a rule of its own, its colour.
  std::string statusSymbol;
  Tint statusTint = Tint::secondary;
  std::string title;
  std::string statusText;
  std::vector<MenuBarRow> rows;
  std::string openTitle;
  std::string quitTitle;

  static MenuBarContent make(const HostWindowSnapshot &snapshot, const std::string &hostDisplayName);
};

// The link status as the panel names it; the explanation that waiting and
// failed carry is left out.
std::string menuBarStatusText(const HostLinkStatus &status);

// The tray icon's symbol: a phone with an arrow while a controller is
// connected, else a crossed-out phone.
std::string trayIconSymbol(const HostWindowSnapshot &snapshot);

} // namespace vesk::host::window
