/*
 * Builds the Permissions form, along with the input and microphone rows that can be used apart
 * from it. What the rows say comes from the snapshot. The one button, offered while microphone
 * access has not been requested, hands its work to the environment's poster, which supplies the
 * host's services to it.
 */
#include "VESK_Nimbo_Helper/window/PermissionsPage.h"

namespace vesk::host::window {

// The action is kept only when there is a title for its button; without one it is dropped, so
// callers with no button pass `{}`.
FormRow permissionRow(std::string id, std::string title, std::string state, Tint tint,
                      std::optional<std::string> actionTitle, core::Work action) {
  FormRow row = valueRow(std::move(id), std::move(title), std::move(state), tint);
  row.kind = FormRow::Kind::permission;
  row.actionTitle = std::move(actionTitle);
  if (row.actionTitle)
    row.action = std::move(action);
  return row;
}

namespace {

// The source that records: the microphone chosen for dictation while the
// sound server has it, else the server's default.
std::string sourceInUse(const HostWindowSnapshot &snapshot) {
  const auto &dictation = snapshot.dictation;
  using domain::TranscriptionInputDeviceID;
  // The two special choices are not looked up in the list. A chosen device that has gone, is
  // unavailable or is itself the system's default falls through as well, and the server's own
  // source is named instead.
  if (dictation.selectedInputDeviceID != TranscriptionInputDeviceID::systemDefault &&
      dictation.selectedInputDeviceID != TranscriptionInputDeviceID::thisIPhone)
    for (const auto &device : dictation.inputDevices)
      if (device.id == dictation.selectedInputDeviceID && device.isAvailable && !device.isSystemDefault)
        return device.displayName;
  return snapshot.microphoneSource.value_or("Available");
}

} // namespace

FormRow inputRow(const HostWindowSnapshot &snapshot) {
  const auto &route = snapshot.inputRoute;
  // The grant chooses the tint and which of the route's two texts is shown; the fixed texts stand
  // in when the snapshot has no route.
  if (snapshot.accessibilityGranted)
    return permissionRow("accessibility", "Accessibility",
                         route ? route->reachesWindows : std::string(inputNeedsNoPermissionText), Tint::secondary,
                         std::nullopt, {});
  return permissionRow("accessibility", "Accessibility", route ? route->reachesNone : std::string(noInputText),
                       Tint::orange, std::nullopt, {});
}

FormRow microphonePermissionRow(const HostWindowEnvironment &environment, std::string title) {
  const HostWindowSnapshot &snapshot = *environment.snapshot;
  switch (snapshot.microphonePermission) {
  case MicrophonePermission::notRequested:
    // The poster is copied into the action, so the button does not depend on `environment` still
    // existing when it is clicked. With an empty poster the click does nothing.
    return permissionRow("microphone", std::move(title), "Not requested", Tint::orange, "Allow\u2026",
                         [post = environment.post] {
                           if (post)
                             post([](HostServices &services) { services.server.requestMicrophoneAccess(); }, {});
                         });
  case MicrophonePermission::granted:
    // The input authorises while it has a source, which it names.
    return permissionRow("microphone", std::move(title), sourceInUse(snapshot), Tint::secondary, std::nullopt, {});
  // Both leave the switch for the shared row below, which offers no button.
  case MicrophonePermission::denied:
  case MicrophonePermission::restricted:
    break;
  }
  // Nothing refused it: there is no source to record from.
  return permissionRow("microphone", std::move(title), std::string(noMicrophoneText), Tint::orange, std::nullopt,
                       {});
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
  // Only starting and failed are told apart here; a link that is connected, for one, reads
  // "Listening". A failure also shows its explanation as the row's detail.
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

  section.rows.push_back(inputRow(snapshot));
  section.rows.push_back(microphonePermissionRow(environment, "Microphone"));
  form.sections.push_back(std::move(section));
  return form;
}

} // namespace vesk::host::window
