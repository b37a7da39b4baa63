#pragma once

// The Permissions page: the listener on the local network, Accessibility
// and the microphone, with the way to grant the two the system guards. Its
// two row kinds serve other pages too.

#include <string>

#include "VESK_Nimbo_Helper/window/FormModel.h"
#include "VESK_Nimbo_Helper/window/HostWindowEnvironment.h"

namespace vesk::platform {
class Workspace;
}

namespace vesk::host::window {

enum class PrivacyPane { microphone, accessibility };

// The System Settings address of a privacy pane.
std::string privacySettingsURL(PrivacyPane pane);
// Asks the workspace to open the pane; on the core loop.
void openPrivacySettings(platform::Workspace &workspace, PrivacyPane pane);

// A title, a state in its tint and, with an action title, a button.
FormRow permissionRow(std::string id, std::string title, std::string state, Tint tint,
                      std::optional<std::string> actionTitle, core::Work action);
// The microphone's row, titled `title`, from the snapshot: "Allow…" asks
// for the microphone, "Open System Settings" opens its pane.
FormRow microphonePermissionRow(const HostWindowEnvironment &environment, std::string title);

FormModel permissionsPage(const HostWindowEnvironment &environment);

} // namespace vesk::host::window
