/*
 * Builds the whole form of one client's page from a single snapshot, with clientPage as the entry
 * that calls the rest. Sections go in a fixed order: status, then the Mac's blocked controls or
 * the other clients' versions, then a setup step if one is due, then capabilities. Nothing is
 * changed while drawing. The buttons either post work that later receives the host services, or
 * set the shared confirmRestart flag and redraw, and the next draw turns that flag into the
 * restart dialog.
 */
#include "VESK_Nimbo_Helper/window/ClientPage.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VESK_Nimbo_Helper/window/OverviewPage.h"
#include "VESK_Nimbo_Helper/window/PermissionsPage.h"
#include "clients/InstalledDesktopClientVersion.h"

namespace vesk::host::window {

namespace {

using Phase = domain::ClientServicePhase;

// The map is keyed by the client's raw string. A client without an entry gives an empty optional,
// which equals no phase, so callers can compare the result with a phase directly.
std::optional<Phase> phaseOf(HostClient client, const HostWindowSnapshot &snapshot) {
  auto found = snapshot.clientPhases.find(std::string(rawValue(client)));
  if (found == snapshot.clientPhases.end())
    return std::nullopt;
  return found->second;
}

// Both lookups use the same id, and a failed one leaves its optional empty instead of dropping a
// row. The text functions word the absence, so the section has its four rows for an unknown client
// too.
FormSection versionsSection(HostClient client, const HostWindowSnapshot &snapshot) {
  const std::string id(rawValue(client));
  std::optional<clients::InstalledDesktopClientVersion> installed;
  if (auto found = snapshot.installedClientVersions.find(id); found != snapshot.installedClientVersions.end())
    installed = found->second;
  std::optional<domain::ClientTestedConfiguration> tested;
  if (auto found = snapshot.testedConfigurations.find(id); found != snapshot.testedConfigurations.end())
    tested = found->second;
  FormSection section{"versions", "Versions", {}, std::nullopt};
  section.rows.push_back(valueRow("installedVersion", "Installed version", clients::installedVersionText(installed)));
  section.rows.push_back(valueRow("testedWith", "Tested with", clients::testedDesktopVersionText(tested)));
  section.rows.push_back(valueRow("testedHost", "Tested using Host", clients::testedHostVersionText(tested)));
  section.rows.push_back(valueRow("testedOn", "Tested on", clients::testedDateText(tested)));
  return section;
}

// The casts make the arguments match %lld on platforms where the 64-bit type is plain long. Two
// numbers of at most 20 characters, " of " and the terminator need 45 bytes, so 64 hold any pair.
std::string countText(std::int64_t bound, std::int64_t total) {
  char text[64];
  std::snprintf(text, sizeof text, "%lld of %lld", static_cast<long long>(bound), static_cast<long long>(total));
  return text;
}

// An empty result means that no Setup section is drawn: there is no keybinding status, or nothing
// is missing and no restart is due. The client's phase plays no part.
std::optional<FormSection> codexSetup(const HostWindowEnvironment &environment,
                                      const std::shared_ptr<ClientPageState> &state, const core::Work &redraw) {
  const auto &status = environment.snapshot->codexKeybindings;
  if (!status)
    return std::nullopt;
  const std::int64_t bound = status->ready;
  // Since the total is ready plus missing, bound equals total just when missing is 0. With 2 ready
  // and 2 missing the row reads "2 of 4"; with 0 and 0 nothing is left to install.
  const std::int64_t total = status->ready + status->missing;
  if (bound == total && !status->restartRequired)
    return std::nullopt;
  // The restart footer wins when both steps are due. With 0 ready, 4 missing and a restart
  // required, both rows stand under the restart sentence.
  FormSection section{"setup", "Setup", {},
                      status->restartRequired
                          ? "Codex reads its shortcuts when it launches. Restart once to finish."
                          : "Codex needs these shortcuts to be driven from your controller."};
  // The handler copies the poster because the row outlives this call, while environment is only a
  // reference. An unset poster or install hook makes the button do nothing.
  if (bound != total)
    section.rows.push_back(permissionRow("keyboardShortcuts", "Keyboard shortcuts", countText(bound, total),
                                         Tint::orange, "Install", [post = environment.post] {
                                           if (post)
                                             post(
                                                 [](HostServices &services) {
                                                   if (services.codex.install)
                                                     services.codex.install();
                                                 },
                                                 {});
                                         }));
  // Pressing this only raises the flag and redraws; the restart itself is posted from the dialog.
  // The shared pointer keeps the state alive for as long as the row holds its handler.
  if (status->restartRequired)
    section.rows.push_back(permissionRow("restartCodex", "Restart Codex", "Required", Tint::orange,
                                         "Restart\u2026", [state, redraw] {
                                           state->confirmRestart = true;
                                           if (redraw)
                                             redraw();
                                         }));
  return section;
}

FormSection accessibilitySetup(const HostWindowSnapshot &snapshot, std::string footer) {
  FormSection section{"setup", "Setup", {}, std::move(footer)};
  // Only the input route is carried over. The other fields keep their defaults, so the row's words
  // do not depend on what the live snapshot holds in them.
  HostWindowSnapshot untrusted;
  untrusted.inputRoute = snapshot.inputRoute;
  section.rows.push_back(inputRow(untrusted));
  return section;
}

// Made anew on each draw for which confirmRestart is set, so it keeps nothing of its own between
// draws.
FormDialog restartDialog(const HostWindowEnvironment &environment, const std::shared_ptr<ClientPageState> &state,
                         const core::Work &redraw) {
  FormDialog dialog;
  dialog.id = "restartCodex";
  dialog.title = "Restart Codex?";
  dialog.message = "ChatGPT will quit and reopen so the new shortcuts take effect.";
  // This handler leaves confirmRestart as it is; clearing it belongs to the closed callback below.
  dialog.buttons.push_back({"Restart Codex", FormDialog::Role::normal, true, [post = environment.post] {
                              if (!post)
                                return;
                              post(
                                  [](HostServices &services) {
                                    if (!services.codex.restart)
                                      return;
                                    // The restart finishes later, when the server may be gone. The
                                    // weak pointer neither keeps it alive nor dangles: if lock
                                    // gives null, the notification is skipped.
                                    services.codex.restart([weak = services.server.weak_from_this()] {
                                      if (auto server = weak.lock())
                                        server->sendChangeNotification();
                                    });
                                  },
                                  {});
                            }});
  dialog.buttons.push_back({"Cancel", FormDialog::Role::cancel, false, {}});
  // The flag must fall before the redraw, or clientPage would see it still set and add the dialog
  // again.
  dialog.closed = [state, redraw] {
    state->confirmRestart = false;
    if (redraw)
      redraw();
  };
  return dialog;
}

FormSection capabilities(HostClient client, const HostWindowSnapshot &snapshot) {
  FormSection section{"capabilities", "Capabilities", {}, std::nullopt};
  auto phase = phaseOf(client, snapshot);
  // A client without a recorded phase counts as unavailable, because an empty optional never
  // equals ready.
  const char *whenReady = phase == Phase::ready ? "Available" : "Unavailable";
  switch (client) {
  // The Mac's rows come from the snapshot's own fields and ignore whenReady. The two reach rows
  // appear only when an input route is known.
  case HostClient::mac:
    section.rows.push_back(valueRow("applicationControl", "Application control", "Available"));
    section.rows.push_back(
        valueRow("audioControl", "Audio control", snapshot.macVolumeAvailable ? "Available" : "Unsupported output"));
    // Which windows the keys, the pointer and the joystick's window
    // actions reach on this session.
    if (snapshot.inputRoute) {
      section.rows.push_back(valueRow("inputReach", "Input", snapshot.inputRoute->inputReaches));
      section.rows.push_back(valueRow("windowActionsReach", "Window actions", snapshot.inputRoute->windowActionsReach));
    }
    break;
  case HostClient::codex:
  case HostClient::claude:
    section.rows.push_back(valueRow("openTasks", "Open tasks", whenReady));
    section.rows.push_back(valueRow("dictation", "Dictation", whenReady));
    section.rows.push_back(valueRow("approvals", "Approvals", whenReady));
    break;
  case HostClient::cursor:
    section.rows.push_back(valueRow("listTasks", "List tasks", whenReady));
    section.rows.push_back(valueRow("openExactTask", "Open exact task", whenReady));
    section.rows.push_back(valueRow("sendAndDictation", "Send and dictation", whenReady));
    // Fixed text: this row stays the same even when Cursor is ready.
    section.rows.push_back(valueRow("approvals", "Approvals", "Not supported"));
    break;
  }
  return section;
}

// The words of `text` split at spaces, in lower case (ASCII: the names
// are the host's own).
std::vector<std::string> lowerWords(std::string_view text) {
  // Starting with one empty word keeps back() valid from the first character. A space opens a new
  // word only after a non-empty one, so " Lock  Mac" gives "lock" and "mac", and empty text gives
  // no words.
  std::vector<std::string> words(1);
  for (const char character : text) {
    if (character != ' ')
      words.back().push_back(character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a')
                                                                   : character);
    else if (!words.back().empty())
      words.emplace_back();
  }
  if (words.back().empty())
    words.pop_back();
  return words;
}

// Whether a sentence ("Display sleep is not available: …") names its
// control ("Sleep Display") already: every word of its subject, the words
// before " is " or " are ", is a word of the control's name, in any order
// or case. A subject that says more ("Lock screen" for "Lock Mac", "Media
// keys" for "Next") tells what the control depends on, and the name stays.
bool sentenceNamesControl(const std::string &sentence, const std::string &title) {
  // The earlier of the two verbs ends the subject. If " is " is absent, end is npos, the largest
  // value, so any found " are " is smaller and replaces it. In "Media keys are not available" the
  // subject ends at 10.
  auto end = sentence.find(" is ");
  if (const auto are = sentence.find(" are "); are < end)
    end = are;
  if (end == std::string::npos)
    return false;
  const auto subject = lowerWords(std::string_view(sentence).substr(0, end));
  const auto name = lowerWords(title);
  // all_of is true for an empty range, so a sentence without a subject has to be ruled out first.
  // "Display sleep" passes for "Sleep Display"; "Lock screen" fails for "Lock Mac" at "screen".
  return !subject.empty() && std::all_of(subject.begin(), subject.end(), [&](const std::string &word) {
    return std::find(name.begin(), name.end(), word) != name.end();
  });
}

} // namespace

std::vector<FormRow> macUnavailableControlRows(const HostWindowSnapshot &snapshot) {
  // Text rows, which wrap: a service's reason may be long ("no logind (no
  // system bus), no screensaver (no session bus)").
  std::vector<FormRow> rows;
  // A sentence that names its control already is not prefixed with the
  // name again.
  for (const auto &control : snapshot.macUnavailableControls)
    rows.push_back(textRow("unavailable:" + control.title,
                           sentenceNamesControl(control.sentence, control.title)
                               ? control.sentence
                               : control.title + " \u2014 " + control.sentence,
                           Tint::orange));
  return rows;
}

std::string clientStatusDetail(HostClient client, const HostWindowSnapshot &snapshot) {
  // Returns before the lookup, so a detail stored for the Mac would not be shown.
  if (client == HostClient::mac)
    return "Available whenever a controller is paired. Nothing to set up.";
  auto found = snapshot.clientDetails.find(std::string(rawValue(client)));
  return found == snapshot.clientDetails.end() ? std::string() : found->second;
}

FormModel clientPage(HostClient client, const HostWindowEnvironment &environment,
                     const std::shared_ptr<ClientPageState> &state, core::Work redraw) {
  const HostWindowSnapshot &snapshot = *environment.snapshot;
  FormModel form;
  form.title = std::string(title(client));

  auto availability = clientAvailabilityText(client, snapshot);
  FormSection status{"status", "", {}, clientStatusDetail(client, snapshot)};
  // Any state but ready shows the availability text in orange, which draws the eye to the badge.
  auto badge = valueRow("status", "Status", availability.ready ? "Ready" : availability.text,
                        availability.ready ? Tint::secondary : Tint::orange);
  badge.captionValue = true;
  status.rows.push_back(std::move(badge));
  form.sections.push_back(std::move(status));
  // Under the Mac's sentence, which stays as it is: what cannot act here,
  // and why.
  if (client == HostClient::mac)
    if (auto rows = macUnavailableControlRows(snapshot); !rows.empty())
      form.sections.push_back(FormSection{"unavailable", "Not available here", std::move(rows), std::nullopt});

  if (client != HostClient::mac)
    form.sections.push_back(versionsSection(client, snapshot));

  // Only Claude and Cursor use this below; Codex decides by its keybinding status.
  auto phase = phaseOf(client, snapshot);
  switch (client) {
  case HostClient::mac:
    break;
  case HostClient::codex:
    if (auto setup = codexSetup(environment, state, redraw))
      form.sections.push_back(std::move(*setup));
    break;
  case HostClient::claude:
    // Only this phase adds the step. Others, such as a sign-in being required, show in the status
    // alone.
    if (phase == Phase::permissionRequired)
      form.sections.push_back(
          accessibilitySetup(snapshot, "Claude Desktop is running but cannot be controlled yet."));
    break;
  case HostClient::cursor:
    if (phase == Phase::permissionRequired)
      form.sections.push_back(
          accessibilitySetup(snapshot, "Cursor is installed but its Agents window cannot be controlled yet."));
    break;
  }

  form.sections.push_back(capabilities(client, snapshot));
  // Read on every draw, so setting or clearing the flag takes effect with the next redraw.
  if (client == HostClient::codex && state && state->confirmRestart)
    form.dialog = restartDialog(environment, state, redraw);
  return form;
}

} // namespace vesk::host::window
