#pragma once

// The page of one built-in client: whether the host can drive it, the
// installed desktop application beside the version it was tested with,
// the setup still missing with the one step that fixes it, and what the
// client offers a controller. Its one piece of state is whether the
// "Restart Codex?" confirmation is shown.

#include <memory>
#include <string>
#include <vector>

#include "VESK_Nimbo_Helper/window/FormModel.h"
#include "VESK_Nimbo_Helper/window/HostSection.h"
#include "VESK_Nimbo_Helper/window/HostWindowEnvironment.h"

namespace vesk::host::window {

// What a Client page keeps between its draws; a new page starts afresh.
struct ClientPageState {
  bool confirmRestart = false;
};

// The sentence under the Status row: the Mac's fixed one, else what the
// client's service last said (empty when it is not registered).
std::string clientStatusDetail(HostClient client, const HostWindowSnapshot &snapshot);

// The rows under the Mac's sentence when some of its controls cannot act
// here, one per control in the order they come, each its name and the
// sentence of its service as the control answers it ("Sleep Display —
// Display sleep is not available: the X server on :0 has no DPMS"); none
// when every control can act.
std::vector<FormRow> macUnavailableControlRows(const HostWindowSnapshot &snapshot);

// `redraw` draws the page again after its state changed; the state must
// stay with the window while the page is shown.
FormModel clientPage(HostClient client, const HostWindowEnvironment &environment,
                     const std::shared_ptr<ClientPageState> &state, core::Work redraw);

} // namespace vesk::host::window
