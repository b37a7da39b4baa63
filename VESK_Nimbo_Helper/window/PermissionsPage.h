#pragma once

// The Permissions page: the listener on the local network, the input that
// drives other applications and the microphone. On an X11 desktop neither
// of the last two is a permission: XTest input needs none, and the sound
// server records from any source it has, so the rows say what there is and
// offer no button where nothing would open. Its two row kinds serve other
// pages too.

#include <string>
#include <string_view>

#include "VESK_Nimbo_Helper/window/FormModel.h"
#include "VESK_Nimbo_Helper/window/HostWindowEnvironment.h"

namespace vesk::host::window {

// The input row's states: XTest on an X11 session, or no such input (no
// display, no XTest, or a Wayland session, where XTest reaches only
// XWayland's programs).
inline constexpr std::string_view inputNeedsNoPermissionText = "Not needed on X11";
inline constexpr std::string_view noInputText = "No X11 input";
// The microphone row's state when the sound server has no source.
inline constexpr std::string_view noMicrophoneText = "No microphone on the sound server";

// A title, a state in its tint and, with an action title, a button.
FormRow permissionRow(std::string id, std::string title, std::string state, Tint tint,
                      std::optional<std::string> actionTitle, core::Work action);
// The input's row ("accessibility"), titled "Accessibility": whether the
// host can drive applications here, in the words of the desktop's input
// route where the snapshot has them. No button: there is nothing to grant.
FormRow inputRow(const HostWindowSnapshot &snapshot);
// The microphone's row, titled `title`, from the snapshot: the sound
// server's source that records (the microphone chosen for dictation while
// the server has it, else its default), else that it has none; "Allow…"
// asks an input that asks its user first.
FormRow microphonePermissionRow(const HostWindowEnvironment &environment, std::string title);

FormModel permissionsPage(const HostWindowEnvironment &environment);

} // namespace vesk::host::window
