#pragma once

// The Overview page: the host's state in status rows, each leading to the
// page where the matter is dealt with through the window's selection.

#include <functional>
#include <string>

#include "VESK_Nimbo_Helper/window/FormModel.h"
#include "VESK_Nimbo_Helper/window/HostSection.h"
#include "VESK_Nimbo_Helper/window/HostWindowEnvironment.h"

namespace vesk::host::window {

// Sets the window's selection: navigates, adding a history entry.
using SectionSelection = std::function<void(const HostSection &)>;

// The readiness of one built-in client: ready, or the short text to show.
struct ClientAvailability {
  bool ready = true;
  std::string text;

  static ClientAvailability readyNow() { return {true, {}}; }
  static ClientAvailability needsAttention(std::string text) { return {false, std::move(text)}; }
  friend bool operator==(const ClientAvailability &, const ClientAvailability &) = default;
};

// From the client's published service phase; a client that is not
// registered reads "Unavailable", and the Mac is always ready.
ClientAvailability clientAvailabilityText(HostClient client, const HostWindowSnapshot &snapshot);

// The link status's label, its tint and, for waiting and failed, the
// second line.
struct LinkLabel {
  std::string label;
  Tint tint = Tint::secondary;
  std::optional<std::string> secondLine;
};
LinkLabel linkLabel(const HostLinkStatus &status);

// "Update VESK Nimbo Host. Pairing is kept." or "Update VESK Nimbo. ...".
std::string compatibilityFooter(domain::ControllerUpdateTarget target);

class HostWindowState;

// With the window's `state`, the Startup section (when the program has a
// login item) and the Updates section follow the page's own.
FormModel overviewPage(const HostWindowEnvironment &environment, const SectionSelection &selection,
                       const HostWindowState *state = nullptr);

} // namespace vesk::host::window
