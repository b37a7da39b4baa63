/*
 * Builds the Overview form from the newest snapshot: link, host and clients, then startup and
 * updates where the window's state allows. Each call makes a fresh form whose texts and tints are
 * fixed at that moment, while the rows' actions run later, when the user clicks. Actions that
 * navigate hold their own copy of the selection; those of the startup and updates sections refer
 * to the login controller and the window's state, which must therefore outlive the form.
 */
#include "VESK_Nimbo_Helper/window/OverviewPage.h"

#include "VESK_Nimbo_Helper/window/HostWindowState.h"
#include "VESK_Nimbo_Helper/window/PermissionsPage.h"

namespace vesk::host::window {

namespace {

using Phase = domain::ClientServicePhase;

// Takes a plain value row and makes it navigate. The selection and the target section are both
// captured by value, so the row stays usable after the caller's references are gone.
FormRow statusRow(std::string id, std::string title, std::string value, Tint tint, const SectionSelection &selection,
                  HostSection opens) {
  FormRow row = valueRow(std::move(id), std::move(title), std::move(value), tint);
  row.kind = FormRow::Kind::status;
  row.action = [selection, opens] { selection(opens); };
  return row;
}

// The dictation row: a sound server without a source first, then the
// phase.
std::pair<std::string, Tint> dictationValue(const HostWindowSnapshot &snapshot) {
  // Tested before the phase, so that a model that is ready still reads "No microphone" when there
  // is nothing to record from. A permission not yet requested passes on to the phase.
  if (snapshot.microphonePermission == MicrophonePermission::denied ||
      snapshot.microphonePermission == MicrophonePermission::restricted)
    return {"No microphone", Tint::orange};
  switch (snapshot.dictationPhase) {
  case domain::TranscriptionPhase::unavailable:
    return {"Unavailable", Tint::orange};
  case domain::TranscriptionPhase::modelMissing:
    return {"Model not downloaded", Tint::orange};
  case domain::TranscriptionPhase::idle:
  case domain::TranscriptionPhase::recording:
  case domain::TranscriptionPhase::processing:
  case domain::TranscriptionPhase::ready:
    // Recording and processing read "Ready" too: the row tells whether dictation can be used, and
    // does not change while it is in use.
    return {"Ready", Tint::secondary};
  case domain::TranscriptionPhase::failed:
    return {"Failed", Tint::orange};
  }
  // Reached by a value that no case names. Without a `default` label the compiler can warn when an
  // enumerator is added and not handled above.
  return {"Unavailable", Tint::orange};
}

// The login item: its switch, the approval it waits for, the last failure.
FormSection startupSection(vesk::window::LaunchAtLoginController &launchAtLogin) {
  FormSection section{"startup", "Startup", {},
                      "The Host must be running for VESK Nimbo on iPhone to connect to this computer."};
  FormRow toggle;
  toggle.kind = FormRow::Kind::toggle;
  toggle.id = "launchAtLogin";
  toggle.title = "Open VESK Nimbo Host at Login";
  toggle.on = launchAtLogin.isEnabled();
  // `wanted` is fixed when the row is built: a row drawn as off asks for on, however often it is
  // clicked. Only a form built again after the change asks for the opposite.
  toggle.action = [controller = &launchAtLogin, wanted = !launchAtLogin.isEnabled()] { controller->setEnabled(wanted); };
  section.rows.push_back(std::move(toggle));
  // The approval rows and the failure row are tested separately, so both can appear. While
  // approval is awaited the toggle itself shows off.
  if (launchAtLogin.requiresApproval()) {
    section.rows.push_back(textRow("loginApproval",
                                   "Allow VESK Nimbo Host under System Settings > General > Login Items.",
                                   Tint::secondary));
    section.rows.push_back(
        buttonRow("openLoginItems", "Open Login Items", [controller = &launchAtLogin] { controller->openLoginItems(); }));
  }
  if (launchAtLogin.errorMessage())
    section.rows.push_back(textRow("loginError", *launchAtLogin.errorMessage(), Tint::orange));
  return section;
}

// The update checker's status and the button that runs a check.
FormSection updatesSection(const HostWindowState &state) {
  using namespace vesk::window;
  FormSection section{"updates", "Updates", {}, std::nullopt};
  const auto &status = state.updater().status();
  // One branch for each alternative of the variant; `get_if` is used where the branch needs the
  // data that the alternative carries. The check button below follows whichever branch ran.
  if (std::holds_alternative<HostUpdateStatusIdle>(status)) {
    section.rows.push_back(textRow("updateStatus", "Check for the latest version.", Tint::secondary));
  } else if (std::holds_alternative<HostUpdateStatusChecking>(status)) {
    FormRow checking;
    checking.kind = FormRow::Kind::activity;
    checking.id = "updateChecking";
    checking.title = checking.value = "Checking\u2026";
    section.rows.push_back(std::move(checking));
  } else if (std::holds_alternative<HostUpdateStatusCurrent>(status)) {
    section.rows.push_back(
        textRow("updateCurrent", "VESK Nimbo Host is up to date", Tint::green, "checkmark.circle.fill"));
  } else if (const auto *available = std::get_if<HostUpdateStatusAvailable>(&status)) {
    section.rows.push_back(valueRow("updateAvailable", "Available", available->version));
    // The address is copied out of the status, because a later check may replace that status
    // before the click. `state` is held by reference.
    section.rows.push_back(buttonRow("downloadUpdate", "Download Update",
                                     [&state, url = available->url] { state.openURL(url); }));
  } else if (const auto *failed = std::get_if<HostUpdateStatusFailed>(&status)) {
    section.rows.push_back(textRow("updateFailed", failed->message, Tint::orange));
  }
  auto check = buttonRow("checkForUpdates", "Check for Updates", [&state] { state.checkForUpdates(); });
  // During a check the button keeps its place but is disabled, so a second check cannot be started
  // from it.
  check.enabled = !std::holds_alternative<HostUpdateStatusChecking>(status);
  section.rows.push_back(std::move(check));
  return section;
}

} // namespace

// The Mac is answered before the lookup, so it needs no entry in the phases. The other clients are
// found by their raw value, and a missing entry reads the same as the phase `unavailable`.
ClientAvailability clientAvailabilityText(HostClient client, const HostWindowSnapshot &snapshot) {
  if (client == HostClient::mac)
    return ClientAvailability::readyNow();
  auto found = snapshot.clientPhases.find(std::string(rawValue(client)));
  if (found == snapshot.clientPhases.end())
    return ClientAvailability::needsAttention("Unavailable");
  switch (found->second) {
  case Phase::unavailable:
    return ClientAvailability::needsAttention("Unavailable");
  case Phase::starting:
    return ClientAvailability::needsAttention("Starting");
  case Phase::ready:
    return ClientAvailability::readyNow();
  case Phase::permissionRequired:
    // The client reports that it cannot drive the application: there is
    // no X11 input.
    return ClientAvailability::needsAttention("X11 input required");
  case Phase::authenticationRequired:
    return ClientAvailability::needsAttention("Sign-in required");
  case Phase::incompatible:
    // Codex asks for an update; the others need attention.
    return ClientAvailability::needsAttention(client == HostClient::codex ? "Update required" : "Needs attention");
  case Phase::failed:
    return ClientAvailability::needsAttention("Needs attention");
  }
  return ClientAvailability::needsAttention("Unavailable");
}

// `status.text` is passed on only for waiting and failed; the other kinds have no second line. Red
// is kept for failed, while a required update is orange.
LinkLabel linkLabel(const HostLinkStatus &status) {
  using Kind = HostLinkStatus::Kind;
  switch (status.kind) {
  case Kind::waiting:
    return {"Waiting", Tint::secondary, status.text};
  case Kind::failed:
    return {"Failed", Tint::red, status.text};
  case Kind::starting:
    return {"Starting", Tint::secondary, std::nullopt};
  case Kind::available:
    return {"Available", Tint::green, std::nullopt};
  case Kind::authenticating:
    return {"Authenticating", Tint::secondary, std::nullopt};
  case Kind::connected:
    return {"Connected", Tint::green, std::nullopt};
  case Kind::updateRequired:
    return {"Update Required", Tint::orange, std::nullopt};
  }
  return {"Starting", Tint::secondary, std::nullopt};
}

// Only `host` is tested for; another target gives the name without "Host".
std::string compatibilityFooter(domain::ControllerUpdateTarget target) {
  const char *name = target == domain::ControllerUpdateTarget::host ? "VESK Nimbo Host" : "VESK Nimbo";
  return std::string("Update ") + name + ". Pairing is kept.";
}

// Needs `environment.snapshot` to be set, as it is dereferenced at once. A null `state` leaves out
// both Startup and Updates.
FormModel overviewPage(const HostWindowEnvironment &environment, const SectionSelection &selection,
                       const HostWindowState *state) {
  const HostWindowSnapshot &snapshot = *environment.snapshot;
  FormModel form;
  form.title = "Overview";

  FormSection link{"link", "Link", {}, std::nullopt};
  auto label = linkLabel(snapshot.status);
  // Filled in by hand and not through `statusRow`, because this row opens no other page and may
  // carry a second line.
  FormRow status;
  status.kind = FormRow::Kind::value;
  status.id = "status";
  status.title = "Status";
  status.value = label.label;
  status.tint = label.tint;
  status.detail = label.secondLine;
  link.rows.push_back(std::move(status));
  link.rows.push_back(statusRow("controllers", "Controllers", snapshot.controllersSummary, Tint::secondary, selection,
                                HostSection::controller()));
  // An issue adds both a row and the section's footer. The row always says "Update required"; the
  // footer tells which side has to be updated.
  if (snapshot.compatibilityIssue) {
    link.rows.push_back(
        statusRow("software", "Software", "Update required", Tint::orange, selection, HostSection::controller()));
    link.footer = compatibilityFooter(snapshot.compatibilityIssue->target);
  }
  form.sections.push_back(std::move(link));

  FormSection host{"host", "Host", {}, std::nullopt};
  // Only the words and the tint are taken from the Permissions page's row. The row shown here is a
  // new one that leads to that page, so both pages describe the input alike.
  const FormRow input = inputRow(snapshot);
  host.rows.push_back(
      statusRow("accessibility", input.title, input.value, input.tint, selection, HostSection::permissions()));
  auto [dictation, dictationTint] = dictationValue(snapshot);
  host.rows.push_back(statusRow("dictation", "Dictation", dictation, dictationTint, selection, HostSection::dictation()));
  form.sections.push_back(std::move(host));

  FormSection clients{"clients", "Clients", {}, std::nullopt};
  for (auto client : allHostClients) {
    // A ready client has an empty `text`, so the word "Ready" is supplied here. For a client still
    // starting, the row reads "Starting" in orange.
    auto availability = clientAvailabilityText(client, snapshot);
    clients.rows.push_back(statusRow(std::string(rawValue(client)), std::string(title(client)),
                                     availability.ready ? "Ready" : availability.text,
                                     availability.ready ? Tint::secondary : Tint::orange, selection,
                                     HostSection::forClient(client)));
  }
  FormRow add;
  add.kind = FormRow::Kind::button;
  add.id = "addClient";
  add.title = "Add Client\u2026";
  add.symbol = "plus";
  add.accessibleName = "Add Client";
  add.action = [selection] { selection(HostSection::adapters()); };
  clients.rows.push_back(std::move(add));
  form.sections.push_back(std::move(clients));

  // Startup also needs a login controller, which the state may not have; Updates needs the state
  // alone.
  if (state && state->launchAtLogin())
    form.sections.push_back(startupSection(*state->launchAtLogin()));
  if (state)
    form.sections.push_back(updatesSection(*state));
  return form;
}

} // namespace vesk::host::window
