/*
 * Builds the form for managing external adapters from a snapshot of the host and a small shared
 * page state. Its buttons work in two ways. Those that open a dialog or the folder chooser only
 * change the page state and ask for a redraw, so the next build of the form shows what was asked
 * for. Those that change an adapter post work to the host, where `onManager` hands it to the
 * adapter manager and `startOperation` starts whatever is a task. No result comes back to a
 * button, so the page shows an outcome only once it is built from a newer snapshot.
 */
#include "VESK_Nimbo_Helper/window/AdaptersPage.h"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "adapters/AdapterSandbox.h"
#include "core/EnumNames.h"

namespace vesk::host::window {

std::string adapterTrustMessage() {
  const std::string head = "This adapter is arbitrary local code. It can read files, run commands, and control "
                           "applications with your user account\u2019s authority. ";
  // No probe result and a sandbox that is unavailable count the same. This check has to come
  // before the socket one, because both later texts tell the user that a sandbox is in place.
  const auto sandbox = adapters::probedAdapterSandbox(adapters::AdapterConfinement{}.sandboxProgram);
  if (!sandbox || !sandbox->available)
    return head + "It is not sandboxed or reviewed by VESK Nimbo.";
  // Where the sandbox runs, what it hides here and what it leaves.
  if (adapters::adapterSocketScope().available)
    // X libraries try the display's abstract socket first and take the
    // sandbox's refusal for an answer; the path socket stays open to an
    // adapter that connects to it itself.
    return head +
           "It runs in a sandbox that hides VESK Nimbo\u2019s credentials, settings and adapter folders and the "
           "session bus from it. X libraries in it cannot open the display by default, but the display stays "
           "reachable to an adapter that speaks X itself, and the clipboard with it; it can also use the sound "
           "server and the network, and read and change your other files. It is not reviewed by VESK Nimbo.";
  return head +
         "It runs in a sandbox that hides VESK Nimbo\u2019s credentials, settings and adapter folders from it, but "
         "it can still drive the display, the clipboard, the sound server and the network, and read and change "
         "your other files; on this computer it can also reach the session bus. It is not reviewed by VESK Nimbo.";
}

namespace {

using adapters::ExternalAdapterManager;
using adapters::ExternalAdapterRecord;

// `isAdapterBundleFolder` matches against this, while the install section's footer spells the same
// extension out in its text: change both together.
constexpr const char *bundleExtension = ".vesknimboclient";

// Runs `work` with the adapter manager on the core loop; nothing when the
// host runs no manager.
void onManager(const HostRequestPoster &post, std::function<void(ExternalAdapterManager &)> work) {
  // Without a poster the work is dropped silently, and the button that asked for it has no effect.
  if (!post)
    return;
  // The posted closure owns `work`, and the work may run after the form that made it has been
  // replaced. Callers therefore capture ids, digests and folders by value, never references into a
  // snapshot or a record.
  post(
      [work = std::move(work)](HostServices &services) {
        if (services.adapters)
          work(*services.adapters);
      },
      {});
}

// Starts one of the manager's operations on its executor; its outcome
// arrives through the manager's records and failure text.
void startOperation(ExternalAdapterManager &manager, core::Task<void> operation) {
  // The completion handler discards the result, so nothing here can be chained to the operation's
  // end. Callers that need an order make their direct calls, such as `disable`, before they start
  // the task.
  core::start(manager.mainExecutor(), std::move(operation), [](core::TaskResult<void>) {});
}

// The button installs nothing itself: it sets `choosingBundle`, the redraw leads to a form with
// `bundleChooser` in it, and the folder chosen there is what gets installed. `empty` adds a line
// that stands in for the missing adapter sections.
FormSection installSection(const std::shared_ptr<AdaptersPageState> &state, const core::Work &redraw, bool empty) {
  FormSection section{"install", "", {},
                      "Install a local .vesknimboclient bundle. VESK Nimbo does not download adapters or provide a "
                      "marketplace."};
  FormRow install;
  install.kind = FormRow::Kind::button;
  install.id = "install";
  install.title = "Install Adapter\u2026";
  install.symbol = "plus";
  install.action = [state, redraw] {
    state->choosingBundle = true;
    if (redraw)
      redraw();
  };
  section.rows.push_back(std::move(install));
  if (empty) {
    FormRow none;
    none.kind = FormRow::Kind::text;
    none.id = "empty";
    none.value = "No external adapters installed";
    none.tint = Tint::secondary;
    section.rows.push_back(std::move(none));
  }
  return section;
}

using AdapterRunFailure = HostWindowSnapshot::AdapterRunFailure;

// Being enabled is looked at before approval. An enabled adapter whose bundle has changed since
// its approval thus reads "Enabled", or "Failed" with a failure, and "Approval required" appears
// only for one that is not enabled.
std::string statusText(const ExternalAdapterRecord &record, const AdapterRunFailure *failure) {
  // An enabled adapter that crashed or broke the protocol is not running,
  // whatever the enabled set says.
  if (record.isEnabled)
    return failure ? "Failed" : "Enabled";
  return record.installed.isApproved ? "Disabled" : "Approval required";
}

FormSection recordSection(const HostWindowEnvironment &environment, const std::shared_ptr<AdaptersPageState> &state,
                          const core::Work &redraw, const ExternalAdapterRecord &record,
                          const AdapterRunFailure *failure) {
  const auto &client = record.installed.manifest.client;
  const std::string clientID = client.id.rawValue;
  FormSection section;
  // The prefix keeps an adapter's section apart from the page's own: a client called "install"
  // gets "adapter:install", not the id of the install section.
  section.id = "adapter:" + clientID;
  section.header = client.displayName;
  section.headerSymbol = client.symbol;
  if (!record.installed.isApproved) {
    section.footer = "Approval is required because this bundle is new or its manifest or executable changed.";
    section.footerTint = Tint::orange;
  }
  // A failure kept from an earlier run says nothing about an adapter that is now disabled. It is
  // cleared before the first row is built, so that the status text, its tint and the failure rows
  // below agree.
  if (!record.isEnabled)
    failure = nullptr;
  section.rows.push_back(
      valueRow("status", "Status", statusText(record, failure), failure ? Tint::red : Tint::secondary));
  section.rows.push_back(valueRow("clientID", "Client ID", clientID));
  section.rows.push_back(valueRow("version", "Version", record.installed.manifest.adapterVersion));
  section.rows.push_back(valueRow("techniques", "Techniques", techniquesText(client.techniques)));
  if (failure) {
    FormRow error = textRow("failure", failure->detail, Tint::red, "exclamationmark.circle.fill");
    error.selectable = true;
    section.rows.push_back(std::move(error));
    // Output of nothing but spaces and line ends gets no row. Otherwise only the end is trimmed: "
    // at start\r\n" is shown as "  at start", which keeps the indentation of the first line.
    if (failure->standardErrorTail.find_first_not_of(" \r\n") != std::string::npos) {
      // Its last lines, where a crash leaves its reason; selectable, so
      // that the user can copy them into a report.
      std::string tail = failure->standardErrorTail;
      while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' '))
        tail.pop_back();
      FormRow output = textRow("standardError", std::move(tail), Tint::secondary, "apple.terminal");
      output.accessibleName = "Standard Error";
      output.selectable = true;
      section.rows.push_back(std::move(output));
    }
  }

  FormRow actions;
  actions.kind = FormRow::Kind::buttons;
  actions.id = "actions";
  // A bundle that changed since its approval is reviewed again, running or
  // not: the approval covers only the contents the user saw.
  if (!record.installed.isApproved)
    actions.buttons.push_back({"Review and Enable\u2026", [state, redraw, record] {
                                 // The state keeps a copy of the record as it was listed when the
                                 // button was pressed. A newer snapshot does not change it, so the
                                 // dialog goes on approving the digest it was opened for.
                                 state->approval = record;
                                 if (redraw)
                                   redraw();
                               }});
  // Enabled and approved are independent. An enabled adapter whose approval has lapsed gets
  // Review, Restart, Disable and Remove; one that is neither enabled nor approved gets only Review
  // and Remove, so it cannot be enabled without passing the trust dialog.
  if (record.isEnabled) {
    actions.buttons.push_back({"Restart", [post = environment.post, clientID] {
                                 onManager(post, [clientID](ExternalAdapterManager &manager) {
                                   // Nothing when no adapter is active for the id.
                                   manager.restart(clientID);
                                 });
                               }});
    actions.buttons.push_back({"Disable", [post = environment.post, clientID] {
                                 onManager(post, [clientID](ExternalAdapterManager &manager) {
                                   // The direct call has returned before the reload task is
                                   // created, so the reload starts from the manager's state after
                                   // the disabling.
                                   manager.disable(clientID);
                                   startOperation(manager, manager.reload(false));
                                 });
                               }});
  } else if (record.installed.isApproved) {
    actions.buttons.push_back({"Enable", [post = environment.post, clientID] {
                                 onManager(post, [clientID](ExternalAdapterManager &manager) {
                                   startOperation(manager, manager.enable(clientID));
                                 });
                               }});
  }
  actions.buttons.push_back({"Remove\u2026",
                             [state, redraw, record] {
                               // Nothing is removed yet: this only makes the next form carry the
                               // removal dialog, whose own button does the work.
                               state->removal = record;
                               if (redraw)
                                 redraw();
                             },
                             true, true});
  section.rows.push_back(std::move(actions));
  return section;
}

// Shows the snapshot's single failure text, which belongs to no one section. Failures of an
// adapter's run appear in that adapter's section instead.
FormSection lastErrorSection(const std::string &failure) {
  FormSection section{"lastError", "Last Error", {}, std::nullopt};
  FormRow text;
  text.kind = FormRow::Kind::text;
  text.id = "lastError";
  text.value = failure;
  text.tint = Tint::red;
  text.selectable = true;
  section.rows.push_back(std::move(text));
  return section;
}

// `record` is the one held in `state->approval`, which closing the dialog clears. The closures
// must therefore copy the id and digest they need and not keep a reference to it.
FormDialog trustDialog(const HostWindowEnvironment &environment, const std::shared_ptr<AdaptersPageState> &state,
                       const core::Work &redraw, const ExternalAdapterRecord &record) {
  FormDialog dialog;
  dialog.id = "approval:" + record.installed.clientID();
  dialog.title = "Give this adapter full trust?";
  dialog.message = adapterTrustMessage();
  // The approval covers exactly the bundle reviewed: the digest it was
  // listed with.
  auto approve = [post = environment.post, clientID = record.installed.clientID(),
                  digest = record.installed.digest] {
    onManager(post, [clientID, digest](ExternalAdapterManager &manager) {
      startOperation(manager, manager.approveAndEnable(clientID, digest));
    });
  };
  dialog.buttons.push_back({"Approve and Enable", FormDialog::Role::normal, false, std::move(approve)});
  // Unlike in the removal dialog, neither button is marked as the default here.
  dialog.buttons.push_back({"Cancel", FormDialog::Role::cancel, false, {}});
  // However it closes, without waiting for the approval.
  dialog.closed = [state, redraw] {
    // Without this reset, every later build of the page would bring the dialog back.
    state->approval.reset();
    if (redraw)
      redraw();
  };
  return dialog;
}

// As with the approval, `record` lives in the page state and goes away when the dialog closes, so
// the Remove button carries its own copy of the id.
FormDialog removalDialog(const HostWindowEnvironment &environment, const std::shared_ptr<AdaptersPageState> &state,
                         const core::Work &redraw, const ExternalAdapterRecord &record) {
  FormDialog dialog;
  dialog.id = "removal:" + record.installed.clientID();
  dialog.title = "Remove this adapter?";
  // Which one, since the dialog stands apart from its section; and Return
  // keeps it (Cancel is the default), since a removal deletes its folder.
  dialog.message = "\u201c" + record.installed.manifest.client.displayName + "\u201d (" +
                   record.installed.clientID() + ") is stopped, and its bundle is deleted from this computer.";
  dialog.buttons.push_back({"Remove", FormDialog::Role::destructive, false,
                            [post = environment.post, clientID = record.installed.clientID()] {
                              onManager(post, [clientID](ExternalAdapterManager &manager) {
                                // Stopped and out of the enabled set before
                                // its bundle is deleted.
                                manager.disable(clientID);
                                startOperation(manager, manager.remove(clientID));
                              });
                            }});
  dialog.buttons.push_back({"Cancel", FormDialog::Role::cancel, true, {}});
  dialog.closed = [state, redraw] {
    state->removal.reset();
    if (redraw)
      redraw();
  };
  return dialog;
}

FormFolderChooser bundleChooser(const HostWindowEnvironment &environment,
                                const std::shared_ptr<AdaptersPageState> &state, const core::Work &redraw) {
  FormFolderChooser chooser;
  chooser.id = "bundle";
  chooser.title = "Install Adapter";
  // This looks at the folder's name alone, so an accepted folder may still hold no usable bundle.
  chooser.accepts = isAdapterBundleFolder;
  chooser.chosen = [post = environment.post](const std::string &folder) {
    onManager(post, [folder](ExternalAdapterManager &manager) {
      startOperation(manager, manager.install(std::filesystem::path(folder)));
    });
  };
  chooser.closed = [state, redraw] {
    // Cleared however the chooser closes, or the next redraw would offer it again.
    state->choosingBundle = false;
    if (redraw)
      redraw();
  };
  return chooser;
}

} // namespace

bool isAdapterBundleFolder(const std::string &folder) {
  std::filesystem::path path(folder);
  // "/a/b.vesknimboclient/" names the folder too.
  if (!path.has_filename())
    path = path.parent_path();
  const std::string name = path.filename().string();
  const std::string extension(bundleExtension);
  // The strict size comparison asks for a name before the extension: "b.vesknimboclient" passes, a
  // folder called just ".vesknimboclient" does not. The comparison is case-sensitive, and the disk
  // is not consulted.
  return name.size() > extension.size() && name.ends_with(extension);
}

// Joins the names in alphabetical order, since the set's own order need not be that of the names:
// "beta" and "alpha" give "alpha, beta", and an empty set gives an empty text. The views are read
// after `enumName` has returned, so its text must outlive the call.
std::string techniquesText(const std::set<domain::ClientTechnique> &techniques) {
  std::vector<std::string_view> names;
  for (auto technique : techniques)
    names.push_back(core::enumName(technique));
  // Plain comparison of the characters, not the locale's.
  std::sort(names.begin(), names.end());
  std::string text;
  for (auto name : names) {
    if (!text.empty())
      text += ", ";
    text += name;
  }
  return text;
}

FormModel adaptersPage(const HostWindowEnvironment &environment, const std::shared_ptr<AdaptersPageState> &state,
                       core::Work redraw) {
  // The snapshot must be present: it is read without a check.
  const HostWindowSnapshot &snapshot = *environment.snapshot;
  // A caller that passes no state still gets a complete form, but its buttons then change a state
  // that only this form's closures hold. Dialogs and the chooser open only if the same state is
  // passed again on the redraw.
  auto held = state ? state : std::make_shared<AdaptersPageState>();
  FormModel form;
  form.title = "Adapters";
  form.sections.push_back(installSection(held, redraw, snapshot.adapterRecords.empty()));
  for (const auto &record : snapshot.adapterRecords) {
    // Run failures are keyed by client id. An adapter without an entry passes null, which
    // `recordSection` takes as no failure.
    auto failure = snapshot.adapterRunFailures.find(record.installed.clientID());
    form.sections.push_back(recordSection(environment, held, redraw, record,
                                          failure == snapshot.adapterRunFailures.end() ? nullptr
                                                                                       : &failure->second));
  }
  if (snapshot.adapterFailure)
    form.sections.push_back(lastErrorSection(*snapshot.adapterFailure));

  // One dialog at a time, with approval first: if both are set, the removal stays in the state and
  // shows once the approval is closed. The chooser is decided separately and does not wait for
  // either.
  if (held->approval)
    form.dialog = trustDialog(environment, held, redraw, *held->approval);
  else if (held->removal)
    form.dialog = removalDialog(environment, held, redraw, *held->removal);
  if (held->choosingBundle)
    form.chooser = bundleChooser(environment, held, redraw);
  return form;
}

} // namespace vesk::host::window
