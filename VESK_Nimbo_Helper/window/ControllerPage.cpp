/*
 * Builds the Controller page as a form model from one snapshot: the paired controllers, the
 * pairing section and, while a compatibility issue is known, the software section. controllerPage
 * chooses the sections and each builder fills in its rows; none of them changes the host. Changes
 * happen later, when a row's action posts work that runs with HostServices, and they show once a
 * page is drawn from a newer snapshot. The snapshot pointer is dereferenced unchecked, so it must
 * be set before these functions are called.
 */
#include "VESK_Nimbo_Helper/window/ControllerPage.h"

#include "VESK_Nimbo_Helper/window/ControllerPairing.h"
#include "VESK_Nimbo_Helper/window/HostWindowState.h"

namespace vesk::host::window {

namespace {

// Used only for the footer's wording. Whether the host is full comes from the snapshot's
// availability, so changing this number changes the sentence and not the limit.
constexpr int controllerCapacity = 10;

FormSection controllersSection(const HostWindowEnvironment &environment) {
  const HostWindowSnapshot &snapshot = *environment.snapshot;
  FormSection section{"controllers", "Controllers", {}, std::nullopt};
  if (snapshot.pairedControllers.empty())
    section.rows.push_back(textRow("noControllers", "No controllers paired", Tint::secondary));
  for (const auto &controller : snapshot.pairedControllers) {
    FormRow row;
    row.kind = FormRow::Kind::permission;
    row.id = "controller:" + controller.id;
    row.title = controller.name;
    row.value = controller.isConnected ? "Connected" : "Not connected";
    row.tint = Tint::secondary;
    row.actionTitle = "Forget";
    row.destructive = true;
    // At once, without asking.
    row.action = [post = environment.post, id = controller.id] {
      // Without a poster in the environment the button does nothing. The action owns copies of the
      // poster and the id, because the snapshot that `controller` refers to may be gone by the
      // time it is pressed.
      if (post)
        post([id](HostServices &services) { services.server.revokeController(id); }, {});
    };
    section.rows.push_back(std::move(row));
    // A controller without a known version gets neither row, and an empty build drops only the
    // second: "2.0" with no build shows Version alone.
    if (controller.softwareVersion) {
      section.rows.push_back(valueRow("version:" + controller.id, "Version", controller.softwareVersion->version));
      if (!controller.softwareVersion->build.empty())
        section.rows.push_back(valueRow("build:" + controller.id, "Build", controller.softwareVersion->build));
    }
    // It tried to connect, and the locked keyring kept its key from the
    // listener: it is let in once the keyring is unlocked.
    if (controller.keyLocked)
      section.rows.push_back(
          valueRow("key:" + controller.id, "Key", "Waits for the keyring to be unlocked", Tint::orange));
    // Under every controller, whichever caused the issue.
    if (snapshot.compatibilityIssue) {
      section.rows.push_back(valueRow("status:" + controller.id, "Status", "Update Required", Tint::orange));
      section.rows.push_back(valueRow("pairing:" + controller.id, "Pairing", "Preserved"));
    }
  }
  // A Forget the keychain could not keep, where it was made: the removed
  // controller's key stays in the locked keyring.
  if (snapshot.removalNotKept)
    section.rows.push_back(textRow("removalNotKept", *snapshot.removalNotKept, Tint::orange));
  // controllerPage leaves out the pairing section in this state, so this footer is what tells the
  // reader why no code is offered.
  if (snapshot.pairingAvailability.kind == PairingAvailabilityKind::atCapacity)
    section.footer = "Maximum of " + std::to_string(controllerCapacity) + " controllers paired.";
  return section;
}

FormSection pairingSection(const HostWindowEnvironment &environment) {
  const HostWindowSnapshot &snapshot = *environment.snapshot;
  FormSection section{"pairing", "Pair a controller", {}, std::nullopt};
  // Made once before the switch and moved into the section by the cases that offer it. Only one
  // case runs, so it is moved at most once; the cases without it simply drop it.
  auto generate = buttonRow("generate", "Generate new code", [post = environment.post] {
    if (post)
      post([](HostServices &services) { vesk::window::regeneratePairingCode(services.server); }, {});
  });
  switch (snapshot.pairingAvailability.kind) {
  case PairingAvailabilityKind::available: {
    FormRow code;
    code.kind = FormRow::Kind::code;
    code.id = "code";
    code.title = "Pairing code";
    code.value = vesk::window::formatPairingCode(snapshot.pairingCode);
    section.rows.push_back(std::move(code));
    auto countdown =
        valueRow(std::string(pairingCountdownRowID), "Expires in", pairingCountdown(environment).value_or("0:00"));
    // The text changes every second; digits of equal width keep it from shifting as it counts.
    countdown.equalWidthDigits = true;
    section.rows.push_back(std::move(countdown));
    section.rows.push_back(std::move(generate));
    section.footer = "Open Hosts in VESK Nimbo, select " + snapshot.helperName + ", then enter this code.";
    break;
  }
  case PairingAvailabilityKind::expired:
    section.rows.push_back(std::move(generate));
    section.footer = "That code expired. Codes last five minutes.";
    break;
  case PairingAvailabilityKind::paired:
    // A code pairs one controller: the pairing closed its window.
    section.rows.push_back(std::move(generate));
    section.footer = "That code paired \u201c" + snapshot.pairingAvailability.pairedName +
                     "\u201d. Generate a new one to pair another controller.";
    break;
  case PairingAvailabilityKind::lockedOut:
    section.rows.push_back(std::move(generate));
    section.footer = "Too many incorrect codes. Generate a new one to try again.";
    break;
  case PairingAvailabilityKind::noKeyStore:
    // No code, and no button that makes one: a pairing could only be
    // refused. The host opens a code by itself once a key can be stored.
    section.rows.push_back(textRow("noKeyStore", snapshot.pairingAvailability.why, Tint::orange));
    break;
  // controllerPage does not ask for this section at capacity. The case keeps the switch complete
  // and would give a section without rows.
  case PairingAvailabilityKind::atCapacity:
    break;
  }
  return section;
}

FormSection softwareSection(const domain::ControllerCompatibilityIssue &issue, const HostWindowState *state) {
  FormSection section{"software", "Software update", {}, "Pairing is kept across the update."};
  // Decides both whose name is shown and whether the update button may appear: this window can
  // check for the host's update, not for the controller's.
  const bool host = issue.target == domain::ControllerUpdateTarget::host;
  section.rows.push_back(valueRow("needsUpdate", "Needs update", host ? "VESK Nimbo Host" : "VESK Nimbo"));
  if (issue.remoteSoftware) {
    section.rows.push_back(valueRow("controllerVersion", "Controller version", issue.remoteSoftware->version));
    if (!issue.remoteSoftware->build.empty())
      section.rows.push_back(valueRow("controllerBuild", "Controller build", issue.remoteSoftware->build));
  }
  section.rows.push_back(
      valueRow("controllerProtocol", "Controller protocol", "v" + std::to_string(issue.remoteProtocolMajor)));
  // The window's update check answers it; its outcome shows on Overview.
  if (host && state)
    section.rows.push_back(buttonRow("checkForUpdates", "Check for Updates\u2026", [state] { state->checkForUpdates(); }));
  return section;
}

} // namespace

// The clock is read only after the kind is checked, so an environment without a clock can still
// draw the other states. With the clock at 1000 s and the expiry at 1100 s the text is "1:40".
std::optional<std::string> pairingCountdown(const HostWindowEnvironment &environment) {
  const auto &availability = environment.snapshot->pairingAvailability;
  if (availability.kind != PairingAvailabilityKind::available)
    return std::nullopt;
  return vesk::window::pairingCountdownText(availability.expiresAt, environment.clock());
}

FormModel controllerPage(const HostWindowEnvironment &environment, const HostWindowState *state) {
  const HostWindowSnapshot &snapshot = *environment.snapshot;
  FormModel form;
  form.title = "Controller";
  form.sections.push_back(controllersSection(environment));
  // The other kinds all get the section, even those without a code, because its footer or text row
  // says why there is none.
  if (snapshot.pairingAvailability.kind != PairingAvailabilityKind::atCapacity)
    form.sections.push_back(pairingSection(environment));
  if (snapshot.compatibilityIssue)
    form.sections.push_back(softwareSection(*snapshot.compatibilityIssue, state));
  return form;
}

} // namespace vesk::host::window
