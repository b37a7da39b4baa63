#include "VESK_Nimbo_Helper/window/PermissionsPage.h"

#include "platform/accessibility/Accessibility.h"
#include "platform/workspace/Workspace.h"

namespace vesk::host::window {

std::string privacySettingsURL(PrivacyPane pane) {
  return std::string("x-apple.systempreferences:com.apple.preference.security?") +
         (pane == PrivacyPane::microphone ? "Privacy_Microphone" : "Privacy_Accessibility");
}

void openPrivacySettings(platform::Workspace &workspace, PrivacyPane pane) {
  (void)workspace.openURL(privacySettingsURL(pane));
}

FormRow permissionRow(std::string id, std::string title, std::string state, Tint tint,
                      std::optional<std::string> actionTitle, core::Work action) {
  FormRow row = valueRow(std::move(id), std::move(title), std::move(state), tint);
  row.kind = FormRow::Kind::permission;
  row.actionTitle = std::move(actionTitle);
  if (row.actionTitle)
    row.action = std::move(action);
  return row;
}

FormRow microphonePermissionRow(const HostWindowEnvironment &environment, std::string title) {
  auto openPane = [&environment] {
    return [post = environment.post] {
      if (post)
        post([](HostServices &services) { openPrivacySettings(services.workspace, PrivacyPane::microphone); }, {});
    };
  };
  switch (environment.snapshot->microphonePermission) {
  case MicrophonePermission::notRequested:
    return permissionRow("microphone", std::move(title), "Not requested", Tint::orange, "Allow\u2026",
                         [post = environment.post] {
                           if (post)
                             post([](HostServices &services) { services.server.requestMicrophoneAccess(); }, {});
                         });
  case MicrophonePermission::granted:
    return permissionRow("microphone", std::move(title), "Granted", Tint::secondary, std::nullopt, {});
  case MicrophonePermission::denied:
    return permissionRow("microphone", std::move(title), "Denied", Tint::orange, "Open System Settings", openPane());
  case MicrophonePermission::restricted:
    return permissionRow("microphone", std::move(title), "Restricted", Tint::orange, "Open System Settings",
                         openPane());
  }
  return permissionRow("microphone", std::move(title), "Not requested", Tint::orange, std::nullopt, {});
}

FormModel permissionsPage(const HostWindowEnvironment &environment) {
  const HostWindowSnapshot &snapshot = *environment.snapshot;
  FormModel form;
  form.title = "Permissions";
  FormSection section{"permissions", "", {}, "Used to control apps, record dictation, and reach your controller."};

  FormRow network;
  network.kind = FormRow::Kind::value;
  network.id = "localNetwork";
  network.title = "Local Network";
  if (snapshot.status.kind == HostLinkStatus::Kind::starting) {
    network.value = "Starting";
  } else if (snapshot.status.kind == HostLinkStatus::Kind::failed) {
    network.value = "Unavailable";
    network.tint = Tint::orange;
    network.detail = snapshot.status.text;
  } else {
    network.value = "Listening";
  }
  section.rows.push_back(std::move(network));

  if (snapshot.accessibilityGranted) {
    section.rows.push_back(permissionRow("accessibility", "Accessibility", "Granted", Tint::secondary, std::nullopt, {}));
  } else {
    // Asks with the system's prompt, writes the answer at once, then opens
    // the pane.
    section.rows.push_back(permissionRow(
        "accessibility", "Accessibility", "Not granted", Tint::orange, "Open System Settings",
        [post = environment.post] {
          if (post)
            post(
                [](HostServices &services) {
                  services.server.setAccessibilityGranted(services.accessibility.isProcessTrustedWithPrompt());
                  openPrivacySettings(services.workspace, PrivacyPane::accessibility);
                },
                {});
        }));
  }
  section.rows.push_back(microphonePermissionRow(environment, "Microphone"));
  form.sections.push_back(std::move(section));
  return form;
}

} // namespace vesk::host::window
