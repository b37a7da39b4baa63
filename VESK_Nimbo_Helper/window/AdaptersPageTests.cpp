// The Adapters page: the view-model drawn from snapshots, then the page
// driven against the real adapter manager, its store in a temporary folder
// and the test adapter as a real child, with the real server, the
// window's bridge and a controller on a fake connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QFileDialog>

#include "VESK_Nimbo_Helper/testing/ControllerOnServer.h"
#include "VESK_Nimbo_Helper/window/AdaptersPage.h"
#include "VESK_Nimbo_Helper/window/FormView.h"
#include "VESK_Nimbo_Helper/window/HostWindow.h"
#include "VESK_Nimbo_Helper/window/testing/WindowTestSupport.h"
#include "adapters/AdapterApprovals.h"
#include "adapters/AdapterSandbox.h"
#include "adapters/ExternalAdapter.h"
#include "adapters/testing/TestAdapterBundle.h"
#include "automation/StdioProcessChannel.h"
#include "automation/testing/PumpedExecutor.h"

namespace vesk::host::window {
namespace adapters_page_tests {

using adapters::ExternalAdapterManager;
using adapters::ExternalAdapterRecord;
using adapters::testing::TestAdapterBundle;
using domain::ClientTechnique;
using nlohmann::json;
namespace fs = std::filesystem;

// The whole text is compared only where the adapters' sandbox is unavailable. Where it runs, the
// test cuts this at " It is not sandboxed" and uses the part before it as the expected beginning,
// so that phrase must stay here word for word; without it the cut would keep the full message.
const std::string trustMessage =
    "This adapter is arbitrary local code. It can read files, run commands, and control applications with your "
    "user account\u2019s authority. It is not sandboxed or reviewed by VESK Nimbo.";
// Expected in orange on each section whose record is not approved, whether the adapter is disabled
// or still enabled with a bundle that has changed.
const std::string unapprovedFooter =
    "Approval is required because this bundle is new or its manifest or executable changed.";
const std::string installFooter =
    "Install a local .vesknimboclient bundle. VESK Nimbo does not download adapters or provide a marketplace.";

// A form as lines: each section as "[id|header|symbol|footer (tint)]", each
// row as "id: title = value (tint)", a buttons row as its titles, the
// trailing ones after a bar, a destructive one marked "!".
std::vector<std::string> formLines(const FormModel &form) {
  // Section and row ids are part of the lines, so one vector comparison checks order, text and
  // tints together. Whether a row can be selected and what its actions do are left out; tests that
  // depend on those look at the rows themselves.
  std::vector<std::string> made;
  for (const auto &section : form.sections) {
    // A section without a footer gives "-", which keeps it apart from one whose footer is an empty
    // string. The tint is written only when there is a footer.
    made.push_back("[" + section.id + "|" + section.header + "|" + section.headerSymbol + "|" +
                   (section.footer ? *section.footer + " (" + std::string(describe(section.footerTint)) + ")" : "-") +
                   "]");
    for (const auto &row : section.rows) {
      if (row.kind != FormRow::Kind::buttons) {
        made.push_back(row.id + ": " + row.title + " = " + row.value + " (" + std::string(describe(row.tint)) + ")");
        continue;
      }
      std::string line = row.id + ":";
      // The bar is written once, before the first trailing button. Restart and Disable followed by
      // a trailing, destructive Remove… become "actions: Restart Disable | Remove…!".
      bool trailing = false;
      for (const auto &button : row.buttons) {
        if (button.trailing && !trailing) {
          line += " |";
          trailing = true;
        }
        line += " " + button.title + (button.destructive ? "!" : "");
      }
      made.push_back(line);
    }
  }
  return made;
}

// Approval and enabling are separate arguments because the two can disagree: an enabled adapter
// whose bundle changed has approved false and enabled true. The rest of the manifest is the shared
// sample, which supplies the version 1.0.0 seen in the expected lines.
ExternalAdapterRecord sampleRecord(const std::string &clientID, const std::string &name, bool approved, bool enabled,
                                   std::set<ClientTechnique> techniques) {
  ExternalAdapterRecord record;
  record.installed.manifest = adapters::testing::sampleAdapterManifest(clientID, name);
  record.installed.manifest.client.techniques = std::move(techniques);
  record.installed.digest = std::string(64, 'a');
  record.installed.isApproved = approved;
  record.isEnabled = enabled;
  return record;
}

// Each case puts records and failures straight into a snapshot, with no manager behind it, so
// states that are hard to time with a child process can be listed side by side. Any change of
// wording, row order or tint on the page has to be made in these lines too.
TEST(AdaptersPageModel, EachRecordShowsItsStatusDetailsAndTheStepThatMovesItOn) {
  struct Case {
    const char *what;
    std::vector<ExternalAdapterRecord> records;
    std::optional<std::string> failure;
    std::vector<std::string> expected;
    // Keyed by client ID, apart from the records, as in the snapshot. The default lets cases
    // without a failed run leave it out.
    std::map<std::string, HostWindowSnapshot::AdapterRunFailure> runFailures = {};
  };
  // With nothing installed the install section holds a third row saying so. The failure case below
  // reuses these lines to show that a failure adds a section at the end and takes nothing away.
  const std::vector<std::string> empty{"[install|||" + installFooter + " (secondary)]",
                                       "install: Install Adapter\u2026 =  (secondary)",
                                       "empty:  = No external adapters installed (secondary)"};
  // In the last case a run failure outranks the enabled flag, so the status is Failed in red. The
  // line feed that ends "panic: out of tools\n" is dropped, and an empty standard error gives no
  // row at all. The changed adapter is both unapproved and enabled, so it offers Review and
  // Enable… beside Restart and Disable.
  const Case cases[] = {
      {"nothing installed", {}, std::nullopt, empty},
      {"nothing installed but a failure",
       {},
       "Choose a .vesknimboclient adapter bundle",
       {empty[0], empty[1], empty[2], "[lastError|Last Error||-]",
        "lastError:  = Choose a .vesknimboclient adapter bundle (red)"}},
      {"three states in the manager's order",
       {sampleRecord("com.example.new", "New Tool", false, false,
                     {ClientTechnique::cli, ClientTechnique::URLs, ClientTechnique::osAPIs}),
        sampleRecord("com.example.off", "Off Tool", true, false, {}),
        sampleRecord("com.example.on", "On Tool", true, true,
                     {ClientTechnique::storageInspection, ClientTechnique::accessibilityAutomation,
                      ClientTechnique::customHooks})},
       "The adapter is not installed",
       {"[install|||" + installFooter + " (secondary)]", "install: Install Adapter\u2026 =  (secondary)",
        "[adapter:com.example.new|New Tool|hammer|" + unapprovedFooter + " (orange)]",
        "status: Status = Approval required (secondary)", "clientID: Client ID = com.example.new (secondary)",
        "version: Version = 1.0.0 (secondary)", "techniques: Techniques = URLs, cli, osAPIs (secondary)",
        "actions: Review and Enable\u2026 | Remove\u2026!", "[adapter:com.example.off|Off Tool|hammer|-]",
        "status: Status = Disabled (secondary)", "clientID: Client ID = com.example.off (secondary)",
        "version: Version = 1.0.0 (secondary)", "techniques: Techniques =  (secondary)",
        "actions: Enable | Remove\u2026!", "[adapter:com.example.on|On Tool|hammer|-]",
        "status: Status = Enabled (secondary)", "clientID: Client ID = com.example.on (secondary)",
        "version: Version = 1.0.0 (secondary)",
        "techniques: Techniques = accessibilityAutomation, customHooks, storageInspection (secondary)",
        "actions: Restart Disable | Remove\u2026!", "[lastError|Last Error||-]",
        "lastError:  = The adapter is not installed (red)"}},
      {"an enabled adapter that crashed, and one whose bundle changed while it ran",
       {sampleRecord("com.example.crashed", "Crashed Tool", true, true, {}),
        sampleRecord("com.example.changed", "Changed Tool", false, true, {}),
        sampleRecord("com.example.quiet", "Quiet Tool", true, true, {})},
       std::nullopt,
       {"[install|||" + installFooter + " (secondary)]", "install: Install Adapter\u2026 =  (secondary)",
        "[adapter:com.example.crashed|Crashed Tool|hammer|-]", "status: Status = Failed (red)",
        "clientID: Client ID = com.example.crashed (secondary)", "version: Version = 1.0.0 (secondary)",
        "techniques: Techniques =  (secondary)",
        "failure: Adapter exited with status 3 = Adapter exited with status 3 (red)",
        "standardError: panic: out of tools = panic: out of tools (secondary)",
        "actions: Restart Disable | Remove\u2026!",
        "[adapter:com.example.changed|Changed Tool|hammer|" + unapprovedFooter + " (orange)]",
        "status: Status = Failed (red)", "clientID: Client ID = com.example.changed (secondary)",
        "version: Version = 1.0.0 (secondary)", "techniques: Techniques =  (secondary)",
        "failure: The adapter has not been approved = The adapter has not been approved (red)",
        "actions: Review and Enable\u2026 Restart Disable | Remove\u2026!",
        "[adapter:com.example.quiet|Quiet Tool|hammer|-]", "status: Status = Enabled (secondary)",
        "clientID: Client ID = com.example.quiet (secondary)", "version: Version = 1.0.0 (secondary)",
        "techniques: Techniques =  (secondary)", "actions: Restart Disable | Remove\u2026!"},
       {{"com.example.crashed", {"Adapter exited with status 3", "panic: out of tools\n"}},
        {"com.example.changed", {"The adapter has not been approved", ""}}}},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.what);
    HostWindowSnapshot snapshot;
    snapshot.adapterRecords = entry.records;
    snapshot.adapterFailure = entry.failure;
    snapshot.adapterRunFailures = entry.runFailures;
    // Only the snapshot is set here, and the redraw function below is empty. The page has to draw
    // from that alone, and no button of this form is pressed.
    HostWindowEnvironment environment;
    environment.snapshot = std::make_shared<const HostWindowSnapshot>(snapshot);
    auto form = adaptersPage(environment, std::make_shared<AdaptersPageState>(), {});
    EXPECT_EQ(form.title, "Adapters");
    EXPECT_EQ(formLines(form), entry.expected);
    // The page state is new, so neither a dialog nor the chooser may be open, whatever the records
    // and failures say.
    EXPECT_FALSE(form.dialog);
    EXPECT_FALSE(form.chooser);
  }
}

// What is approved is what the manifest names: every technique by its own
// name, in the order of their characters' codes.
TEST(AdaptersPageModel, TheTechniquesAreTheManifestsNamesInCharacterOrder) {
  // The set is filled from the enum's own name table, so a technique added there makes this test
  // fail until its name is put in the expected text. Capital "U" has a lower code than the small
  // letters, which puts URLs first; "cli" precedes "customHooks" because "l" comes before "u".
  std::set<ClientTechnique> every;
  for (const auto &name : enumNames(ClientTechnique{}))
    every.insert(name.value);
  EXPECT_EQ(techniquesText(every), "URLs, accessibilityAutomation, cli, customHooks, inputInjection, localServers, "
                                   "osAPIs, storageInspection");
  EXPECT_EQ(techniquesText({}), "");
}

// The ending must close the last path component, match in case and have a name before it, so
// "tool.vesknimboclient.bak" and a bare ".vesknimboclient" are refused. A closing slash is
// allowed: the component before it is the one that counts, not the empty text after it.
TEST(AdaptersPageModel, TheChooserTakesOnlyFoldersNamedAsBundles) {
  struct Case {
    const char *folder;
    bool taken;
  };
  const Case cases[] = {
      {"/home/me/tool.vesknimboclient", true},
      {"/home/me/tool.vesknimboclient/", true},
      {"/home/me/tool", false},
      {"/home/me/tool.vesknimboclient.bak", false},
      {"/home/me/.vesknimboclient", false},
      {"/home/me/tool.VESKNIMBOCLIENT", false},
      {"", false},
  };
  for (const auto &entry : cases)
    EXPECT_EQ(isAdapterBundleFolder(entry.folder), entry.taken) << entry.folder;
}

// The script for the test adapter: its answer to adapter.refresh is a snapshot in the ready phase
// for the given client. The tests also write this text back to scenario.json, once with a space
// added, to change the bundle's bytes without changing what the script says.
json readyScenario(const std::string &clientID) {
  json snapshot = {{"clientID", clientID},       {"servicePhase", "ready"}, {"detail", "Ready"},
                   {"resources", json::array()}, {"behaviorStates", json::object()},
                   {"mappingRevision", 1},       {"sequence", 1}};
  return {{"methods", {{"adapter.refresh", {{"result", snapshot}}}}}};
}

// Signal 0 delivers nothing and only asks whether the process exists. A child that has exited but
// has not been waited for still exists, so this turns true only once its parent has collected it.
// Checking for ESRCH keeps a permission error from counting as gone.
bool reaped(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The real server on the simulated desktop, the real adapter manager over
// a store in a temporary folder registering its adapters with the server,
// and the window's bridge to both; the core runs on a pumped executor on
// virtual time, the store on a queue of its own.
struct AdaptersOnHost : ::testing::Test {
  AdaptersOnHost() {
    // The server takes its time from the pumped executor, so it moves with main.advance and not
    // with the computer's clock. The options have to be set before build is called below.
    inProcess.options.clock = main.manual.clock().wallClock();
    inProcess.options.adjust = [this](HelperServerEnvironment &environment) {
      testing::lookAtDesktop(environment, desktop);
    };
    auto &server = inProcess.build(main);

    adapters::ExternalAdapterManagerDependencies dependencies(
        main, adapters::TechniquePlatformServices{desktop, desktop, desktop, desktop, desktop, desktop});
    // These callbacks look up inProcess.server when they are called and capture only the fixture.
    // The destructor therefore waits for the adapters to stop before the members go away.
    dependencies.registerAdapter = [this](clients::ClientRegistration registration) {
      return inProcess.server->registerAdapter(std::move(registration));
    };
    // Taking an adapter out of the server's list hands it back, and it is stopped here. If the
    // list has none under that ID, nothing happens.
    dependencies.unregisterAdapter = [this](const domain::ClientID &clientID) {
      if (auto removed = inProcess.server->clientAdapters().unregisterAdapter(clientID))
        removed->stop();
    };
    manager = ExternalAdapterManager::make(std::move(dependencies), inProcess.defaults, store);
    // This link is what sends controllers a new catalogue when an adapter is enabled or disabled;
    // the controller test below counts those messages.
    manager->onCatalogChange = [this] { inProcess.server->broadcastClientCatalog(); };

    bridge = HostWindowBridge::make(main, main, HostServices{server, desktop, desktop, opener, {}, manager.get()});
    // The snapshot is only stored; nothing is redrawn. page() reads whatever is newest when it is
    // called, and a test with a real window has to call redraw itself. The handler is set before
    // attach, so that no snapshot is missed.
    bridge->setSnapshotHandler([this](std::shared_ptr<const HostWindowSnapshot> snapshot) {
      window.snapshot = std::move(snapshot);
    });
    window.post = bridge->poster();
    window.bundle = platform::BundleInfo::withStrings({{"CFBundleDisplayName", "VESK Nimbo Host"}});
    server.start();
    bridge->attach();
    // The first listing runs on the store's own queue, so the tests wait for the store's folder
    // before they begin. The checks here are EXPECT because a fatal ASSERT cannot be used in a
    // constructor or destructor.
    start(manager->reload(false));
    EXPECT_TRUE(pumpUntil([&] { return fs::is_directory(store.rootURL()); }));
  }

  ~AdaptersOnHost() override {
    // The order matters. The adapters are told to stop, virtual time is moved past the grace
    // period because it does not pass by itself, and the executor is pumped until the children are
    // gone. Only then are the bridge and the server taken down.
    manager->deactivateAll();
    main.advance(automation::StdioProcessChannel::killGrace);
    EXPECT_TRUE(main.pumpUntil([&] { return manager->allStopped(); }));
    bridge->detach();
    inProcess.server->stop();
    // Work still on the store's queue may post results back to the executor. The queue is emptied
    // first and the executor run afterwards, while the members those results refer to still exist.
    storeQueue.sync();
    main.runUntilIdle();
  }

  // The task's result is dropped. A failure is seen, as on the page, through the manager's
  // published failure text.
  void start(core::Task<void> task) { core::start(main, std::move(task), [](core::TaskResult<void>) {}); }
  bool pumpUntil(const std::function<bool()> &condition) { return main.pumpUntil(condition); }

  // The page as the window draws it now, with this test's page state.
  FormModel page() {
    // The form is built anew from the newest snapshot and the shared page state. Callers that keep
    // a section or row pointer must hold the form in a variable, since the pointer leads into it.
    return adaptersPage(window, state, [this] { ++redraws; });
  }
  static const FormSection *adapterSection(const FormModel &form, const std::string &clientID) {
    return form.section("adapter:" + clientID);
  }
  std::string status(const std::string &clientID) {
    auto form = page();
    const auto *section = adapterSection(form, clientID);
    // Relies on the status row being the first of each adapter section, an order the model test
    // above fixes. The text for a missing section lets a wait go on, or a failed check print
    // something readable.
    return section ? section->rows[0].value : std::string("<no section>");
  }
  // The buttons row is the last of the section, after any failure and standard error rows, so
  // rows.back() finds it in every state.
  std::vector<std::string> buttons(const std::string &clientID) {
    std::vector<std::string> titles;
    auto form = page();
    if (const auto *section = adapterSection(form, clientID))
      for (const auto &button : section->rows.back().buttons)
        titles.push_back(button.title);
    return titles;
  }
  // Presses the button titled `title` of the adapter's section.
  void press(const std::string &clientID, const std::string &title) {
    // The action only hands work to the core, so its outcome is visible after pumping. A failed
    // ASSERT or FAIL here ends this helper but not the test that called it.
    auto form = page();
    const auto *section = adapterSection(form, clientID);
    ASSERT_NE(section, nullptr) << clientID;
    for (const auto &button : section->rows.back().buttons)
      if (button.title == title) {
        button.action();
        return;
      }
    FAIL() << "no button " << title;
  }
  // Presses the dialog's button titled `title`, then closes it, as the
  // widget does.
  void answer(const std::string &title) {
    // The button's own action runs before closed, and closed runs for each choice. A button with
    // no action, as Cancel may be, therefore still takes the dialog away.
    auto form = page();
    ASSERT_TRUE(form.dialog);
    for (const auto &button : form.dialog->buttons)
      if (button.title == title) {
        if (button.action)
          button.action();
        if (form.dialog->closed)
          form.dialog->closed();
        return;
      }
    FAIL() << "no dialog button " << title;
  }
  // "Install Adapter…", then `folder` chosen.
  void install(const fs::path &folder) {
    // Pressing the row only changes the page state, so the page is drawn a second time to get the
    // chooser. The folder is checked with accepts first, as the window does, then passed to
    // chosen; closed must leave the state with no chooser open.
    page().row("install")->action();
    auto form = page();
    ASSERT_TRUE(form.chooser);
    ASSERT_TRUE(form.chooser->accepts(folder.string())) << folder;
    form.chooser->chosen(folder.string());
    form.chooser->closed();
    EXPECT_FALSE(state->choosingBundle);
  }
  // Installed through the page and listed.
  TestAdapterBundle &installBundle(const std::string &clientID = "com.example.tool") {
    // The bundles are held by pointer, so the returned reference stays valid when the vector
    // grows. They are kept until the fixture ends.
    bundles.push_back(std::make_unique<TestAdapterBundle>(readyScenario(clientID), clientID));
    install(bundles.back()->bundle());
    EXPECT_TRUE(pumpUntil([&] { return status(clientID) == "Approval required"; })) << status(clientID);
    return *bundles.back();
  }
  // Reviewed and approved through the page, then running.
  void approve(const std::string &clientID) {
    press(clientID, "Review and Enable\u2026");
    answer("Approve and Enable");
    ASSERT_TRUE(pumpUntil([&] { return status(clientID) == "Enabled"; })) << lastError();
    // The status can turn to Enabled before the child has written its pid, so both are awaited.
    // Tests that call this can count later launches from 1.
    ASSERT_TRUE(launched(clientID, 1));
  }
  std::string lastError() {
    auto form = page();
    const auto *row = form.row("lastError");
    return row ? row->value : std::string("<none>");
  }

  // The store names its copy after the client ID, whatever the chosen folder was called. Changing
  // this copy, and not the source bundle, is what the digest checks notice.
  fs::path installedBundle(const std::string &clientID) { return store.rootURL() / (clientID + ".vesknimboclient"); }
  // A sibling of the store's folder: with the store at "VESK Nimbo/Adapters", the data of
  // com.example.tool is in "VESK Nimbo/Adapter Data/com.example.tool". The pid log is thus outside
  // the bundle and does not alter it.
  fs::path dataFolder(const std::string &clientID) { return store.rootURL().parent_path() / "Adapter Data" / clientID; }
  // The pids the adapter logged in its data folder.
  std::vector<int> pids(const std::string &clientID) {
    return adapters::testing::testAdapterProcessIDs(dataFolder(clientID));
  }
  // The log gains one pid per launch and keeps the old ones, so count is the number of launches
  // since the test began, not of processes now running. After approving, disabling and enabling
  // again it is 2.
  bool launched(const std::string &clientID, std::size_t count) {
    return pumpUntil([&] { return pids(clientID).size() >= count; });
  }
  // Moves virtual time past the grace period, so a child that ignores the request to stop is due
  // to be killed, then checks each pid ever logged. An empty log passes, so callers make sure of a
  // launch first.
  bool allReaped(const std::string &clientID) {
    main.advance(automation::StdioProcessChannel::killGrace);
    return pumpUntil([&] {
      for (int pid : pids(clientID))
        if (!reaped(pid))
          return false;
      return true;
    });
  }
  // The approvals file as the store keeps it.
  adapters::AdapterApprovals approvals() {
    // The file is read directly to see what was saved, not what the manager remembers. A missing
    // file reads as empty text. The extra parentheses around the first iterator keep the line from
    // being parsed as a function declaration.
    std::ifstream in(store.rootURL() / "approvals.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return adapters::readAdapterApprovals(text);
  }
  // Asks the manager's running adapter and not the page, which does not show details such as the
  // restarting text. It is empty while the adapter is inactive, so callers may use the result
  // unchecked only where the adapter is known to be active.
  std::optional<domain::ClientStateSnapshot> adapterState(const std::string &clientID) {
    if (auto adapter = manager->activeAdapter(clientID))
      return adapter->state();
    return std::nullopt;
  }

  // The order of the members is the order of their construction, and they are destroyed in
  // reverse. The folder comes first so that it outlives everything that writes into it; the
  // executor and the queue come before the desktop and the store that are built on them.
  vesk::testing::TemporaryDirectory temporary;
  automation::testing::PumpedExecutor main;
  core::SerialQueue storeQueue{"adapter store"};
  platform::SimulatedDesktop desktop{main};
  clients::HostWindowOpener opener;
  host::testing::InProcessServer inProcess;
  adapters::AdapterBundleStore store{temporary / "VESK Nimbo" / "Adapters", storeQueue};
  std::shared_ptr<ExternalAdapterManager> manager;
  std::shared_ptr<HostWindowBridge> bridge;
  HostWindowEnvironment window;
  std::shared_ptr<AdaptersPageState> state = std::make_shared<AdaptersPageState>();
  int redraws = 0;
  std::vector<std::unique_ptr<TestAdapterBundle>> bundles;
};

// Follows one bundle through the page: listed for review, reviewed and cancelled, then approved
// and running. The two halves use the same installed copy, so the cancelled review must have left
// nothing behind that would alter the second.
TEST_F(AdaptersOnHost, InstallingListsTheBundleForReviewCancellingCallsNothingAndApprovingStartsIt) {
  EXPECT_EQ(page().row("empty")->value, "No external adapters installed");
  const auto &bundle = installBundle();
  const std::string id = bundle.clientID();
  {
    auto form = page();
    EXPECT_EQ(form.row("empty"), nullptr);
    const auto *section = adapterSection(form, id);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->header, "Example Tool");
    EXPECT_EQ(section->footer, unapprovedFooter);
    EXPECT_EQ(section->footerTint, Tint::orange);
  }
  EXPECT_EQ(buttons(id), (std::vector<std::string>{"Review and Enable\u2026", "Remove\u2026"}));

  // Reviewed, then cancelled: the store is not asked.
  press(id, "Review and Enable\u2026");
  {
    auto form = page();
    ASSERT_TRUE(form.dialog);
    EXPECT_EQ(form.dialog->title, "Give this adapter full trust?");
    // The sentence about the sandbox is what is true on this computer.
    const bool confined = adapters::probeAdapterSandbox("/usr/bin/bwrap").available;
    // The dialog is drawn again after the probe above, because the message depends on whether the
    // sandbox has been probed by the time it is made.
    const std::string message = page().dialog->message;
    if (confined) {
      EXPECT_TRUE(message.starts_with(trustMessage.substr(0, trustMessage.find(" It is not sandboxed")))) << message;
      EXPECT_EQ(message.find("not sandboxed"), std::string::npos) << message;
      for (const char *still : {"credentials", "display", "clipboard", "sound server", "network", "other files",
                                "It is not reviewed by VESK Nimbo."})
        EXPECT_NE(message.find(still), std::string::npos) << still << " in " << message;
      // The display is named as reachable: X libraries fail by default
      // where abstract sockets are scoped, and the adapter that speaks X
      // itself still reaches it.
      const bool scoped = adapters::adapterSocketScope().available;
      EXPECT_NE(message.find(scoped ? "X libraries in it cannot open the display by default, but the display stays "
                                      "reachable to an adapter that speaks X itself"
                                    : "it can still drive the display"),
                std::string::npos)
          << message;
      // The session bus is mentioned exactly when abstract sockets are scoped, so the check
      // compares the two truths and fails in either direction.
      EXPECT_EQ(message.find("session bus from it") != std::string::npos, scoped) << message;
    } else {
      EXPECT_EQ(message, trustMessage);
    }
    std::vector<std::string> titles;
    for (const auto &button : form.dialog->buttons)
      titles.push_back(button.title + (button.role == FormDialog::Role::cancel ? " (cancel)" : ""));
    EXPECT_EQ(titles, (std::vector<std::string>{"Approve and Enable", "Cancel (cancel)"}));
  }
  answer("Cancel");
  EXPECT_FALSE(page().dialog);
  // Work goes from the executor to the store's queue and its result comes back to the executor.
  // Running, emptying the queue and running again lets a mistaken approval reach the file, so the
  // checks below would catch it.
  main.runUntilIdle();
  storeQueue.sync();
  main.runUntilIdle();
  EXPECT_EQ(status(id), "Approval required");
  EXPECT_FALSE(approvals().contains(id));
  EXPECT_TRUE(pids(id).empty());

  // Approved: the dialog is gone before the approval is done.
  press(id, "Review and Enable\u2026");
  answer("Approve and Enable");
  // Nothing has been pumped since the press, so these two lines see the state before any of the
  // approval has run.
  EXPECT_FALSE(state->approval);
  EXPECT_FALSE(page().dialog);
  ASSERT_TRUE(pumpUntil([&] { return status(id) == "Enabled"; })) << lastError();
  EXPECT_TRUE(launched(id, 1));
  auto form = page();
  EXPECT_FALSE(adapterSection(form, id)->footer);
  EXPECT_EQ(buttons(id), (std::vector<std::string>{"Restart", "Disable", "Remove\u2026"}));
  EXPECT_EQ(form.section("lastError"), nullptr);
  EXPECT_TRUE(pumpUntil([&] {
    auto state = adapterState(id);
    return state && state->servicePhase == domain::ClientServicePhase::ready;
  }));
}

TEST_F(AdaptersOnHost, ABundleChangedAfterTheListingIsRefusedApprovalAndStaysUnapproved) {
  const auto &bundle = installBundle();
  const std::string id = bundle.clientID();
  // One byte of the installed copy changes after the page listed it.
  adapters::testing::writeBytes(installedBundle(id) / "scenario.json", readyScenario(id).dump() + " ");
  // The record under review is the one from the listing, with the digest of the bytes as they were
  // then. The store compares that with what is on disk now, so nobody approves contents that were
  // not the ones listed.
  press(id, "Review and Enable\u2026");
  answer("Approve and Enable");
  // The failure text is what the test waits for, since the status is Approval required both before
  // and after the refusal.
  ASSERT_TRUE(pumpUntil([&] { return lastError() != "<none>"; }));
  EXPECT_EQ(lastError(), "The adapter manifest is invalid: The adapter changed before approval");
  EXPECT_EQ(status(id), "Approval required");
  EXPECT_EQ(buttons(id), (std::vector<std::string>{"Review and Enable\u2026", "Remove\u2026"}));
  EXPECT_FALSE(manager->isActive(id));
  EXPECT_TRUE(pids(id).empty());
}

TEST_F(AdaptersOnHost, DisableEnableRestartAndRemoveActOnTheRunningAdapter) {
  const auto &bundle = installBundle();
  const std::string id = bundle.clientID();
  approve(id);

  // Disable stops it at once; the listing then says so.
  press(id, "Disable");
  ASSERT_TRUE(pumpUntil([&] { return status(id) == "Disabled"; }));
  EXPECT_FALSE(manager->isActive(id));
  EXPECT_EQ(buttons(id), (std::vector<std::string>{"Enable", "Remove\u2026"}));
  EXPECT_TRUE(allReaped(id));

  press(id, "Enable");
  ASSERT_TRUE(pumpUntil([&] { return status(id) == "Enabled"; })) << lastError();
  // The second launch in the log: the first came from approving. Enabling again needs no new
  // review, because the approved bundle has not changed.
  ASSERT_TRUE(launched(id, 2));
  ASSERT_TRUE(pumpUntil([&] {
    auto state = adapterState(id);
    return state && state->servicePhase == domain::ClientServicePhase::ready;
  }));

  // Restart: the adapter's own state says so, and it launches again.
  press(id, "Restart");
  // Waits for the restarting text first, to be sure the restart has begun; the old process is
  // given its grace period only after that. The page goes on showing Enabled meanwhile, as a
  // restart is not a failure.
  ASSERT_TRUE(pumpUntil([&] {
    auto state = adapterState(id);
    return state && state->detail == adapters::ExternalAdapter::restartingText;
  }));
  EXPECT_EQ(status(id), "Enabled");
  main.advance(automation::StdioProcessChannel::killGrace);
  ASSERT_TRUE(launched(id, 3));

  // Each launch checks the approved digest again: a changed bundle does not
  // run, and the next listing asks for approval.
  ASSERT_TRUE(pumpUntil([&] { return adapterState(id)->servicePhase == domain::ClientServicePhase::ready; }));
  // A space after the JSON leaves the script's meaning alone but changes the file's bytes, and
  // that is enough for the digest to differ.
  adapters::testing::writeBytes(installedBundle(id) / "scenario.json", readyScenario(id).dump() + " ");
  press(id, "Restart");
  main.advance(automation::StdioProcessChannel::killGrace);
  ASSERT_TRUE(pumpUntil([&] { return adapterState(id)->servicePhase == domain::ClientServicePhase::failed; }));
  EXPECT_EQ(adapterState(id)->detail, "The adapter has not been approved");
  // Still three pids: the launch was refused before a process was started.
  EXPECT_EQ(pids(id).size(), 3u);
  // The very bytes that were approved are put back, so the digest matches again and Restart works
  // without another review.
  adapters::testing::writeBytes(installedBundle(id) / "scenario.json", readyScenario(id).dump());
  press(id, "Restart");
  ASSERT_TRUE(launched(id, 4));

  // Remove…, then Cancel: nothing changes.
  press(id, "Remove\u2026");
  {
    auto form = page();
    ASSERT_TRUE(form.dialog);
    EXPECT_EQ(form.dialog->title, "Remove this adapter?");
    // It names the adapter, and Return keeps it.
    EXPECT_EQ(form.dialog->message, "\u201c" + adapterSection(form, id)->header + "\u201d (" + id +
                                        ") is stopped, and its bundle is deleted from this computer.");
    ASSERT_EQ(form.dialog->buttons.size(), 2u);
    EXPECT_EQ(form.dialog->buttons[0].title, "Remove");
    EXPECT_EQ(form.dialog->buttons[0].role, FormDialog::Role::destructive);
    // Remove is listed first but is not the default, so pressing Return by habit does not delete
    // the bundle.
    EXPECT_FALSE(form.dialog->buttons[0].isDefault);
    EXPECT_EQ(form.dialog->buttons[1].role, FormDialog::Role::cancel);
    EXPECT_TRUE(form.dialog->buttons[1].isDefault);
  }
  answer("Cancel");
  EXPECT_FALSE(state->removal);
  main.runUntilIdle();
  EXPECT_TRUE(manager->isActive(id));
  EXPECT_TRUE(fs::exists(installedBundle(id)));
  // Signal 0 still finds the newest process, so cancelling has not even restarted the adapter.
  EXPECT_FALSE(reaped(pids(id).back()));

  // Remove: stopped at once, then its bundle and its section go.
  press(id, "Remove\u2026");
  answer("Remove");
  // Only the executor is run here and the store's queue is not waited for, so the adapter must
  // already be inactive, whether or not its files are gone yet.
  main.runUntilIdle();
  EXPECT_FALSE(manager->isActive(id)) << "stopped before the removal runs";
  // The pointer leads into a form that ends with this expression, which is fine for a comparison
  // with null but not for keeping.
  ASSERT_TRUE(pumpUntil([&] { return adapterSection(page(), id) == nullptr; }));
  EXPECT_FALSE(fs::exists(installedBundle(id)));
  EXPECT_TRUE(allReaped(id));
  EXPECT_EQ(page().row("empty")->value, "No external adapters installed");
  EXPECT_EQ(lastError(), "<none>");
}

TEST_F(AdaptersOnHost, ACrashedAdapterShowsItsExitAndTheTailOfItsStandardErrorThenAChangedBundleIsReviewedAgain) {
  const std::string id = "com.example.tool";
  // It crashes as it is started, leaving its last words on standard error.
  json crashing = readyScenario(id);
  // The steps run before adapter.start is answered: a long output, the closing line, then exit
  // with status 3. The 6000 and the 21 characters of the closing line together exceed the
  // 4096-byte tail, so the start of the output must be lost and the end kept.
  crashing["methods"]["adapter.start"]["before"] =
      json::array({{{"stderr", 6000}}, {{"stderr", "\npanic: out of tools\n"}}, {{"exit", 3}}});
  bundles.push_back(std::make_unique<TestAdapterBundle>(crashing, id));
  install(bundles.back()->bundle());
  ASSERT_TRUE(pumpUntil([&] { return status(id) == "Approval required"; }));
  // The approve helper is not used, because it waits for Enabled and this adapter is meant to
  // fail.
  press(id, "Review and Enable\u2026");
  answer("Approve and Enable");

  // The crash shows on the adapter's own section, with the last of what it
  // wrote to its standard error, bounded.
  ASSERT_TRUE(pumpUntil([&] {
    auto form = page();
    const auto *output = form.row("standardError");
    // Both conditions are awaited, since the status may turn to Failed before the last of the
    // output has been published.
    return status(id) == "Failed" && output && output->value.ends_with("\npanic: out of tools");
  })) << status(id) << " " << (adapterState(id) ? adapterState(id)->detail : std::string("<inactive>")) << " "
      << (page().row("standardError") ? page().row("standardError")->value.size() : 0);
  auto form = page();
  ASSERT_NE(form.row("failure"), nullptr);
  EXPECT_EQ(form.row("failure")->value, "Adapter exited with status 3");
  EXPECT_EQ(form.row("failure")->tint, Tint::red);
  // The last 4 KiB, its closing line feed not shown.
  EXPECT_EQ(form.row("standardError")->value.size(), automation::StdioProcessChannel::standardErrorTailBytes - 1);
  EXPECT_TRUE(form.row("standardError")->selectable);
  // There is no review button: a crash does not withdraw the approval, as the bundle is still the
  // approved one.
  EXPECT_EQ(buttons(id), (std::vector<std::string>{"Restart", "Disable", "Remove\u2026"}));

  // The bundle changes on disk while the adapter is still active: after the
  // next listing it is offered for review again, and approving it runs the
  // bundle as it now is.
  adapters::testing::writeBytes(installedBundle(id) / "scenario.json", readyScenario(id).dump());
  // The page shows the records as last published, so the store has to be listed again before the
  // change on disk can appear.
  start(manager->refresh());
  ASSERT_TRUE(pumpUntil([&] {
    return buttons(id) == std::vector<std::string>{"Review and Enable\u2026", "Restart", "Disable", "Remove\u2026"};
  })) << status(id);
  press(id, "Review and Enable\u2026");
  answer("Approve and Enable");
  ASSERT_TRUE(launched(id, 2));
  ASSERT_TRUE(pumpUntil([&] {
    auto state = adapterState(id);
    return status(id) == "Enabled" && state && state->servicePhase == domain::ClientServicePhase::ready;
  })) << status(id) << " " << lastError();
  // The failure belongs to the earlier run, so the new run must clear both of its rows.
  EXPECT_EQ(page().row("failure"), nullptr);
  EXPECT_EQ(page().row("standardError"), nullptr);
  // The listing that knows of the new approval comes from the store's
  // queue, after the adapter is up.
  EXPECT_TRUE(pumpUntil([&] { return buttons(id) == std::vector<std::string>{"Restart", "Disable", "Remove\u2026"}; }))
      << ::testing::PrintToString(buttons(id));
  EXPECT_EQ(lastError(), "<none>");
}

TEST_F(AdaptersOnHost, ALaterFailureReplacesTheLastErrorAndASuccessRemovesIt) {
  // Bundles that fail to install, one after the other, then one that works.
  const fs::path noManifest = temporary / "empty.vesknimboclient";
  fs::create_directories(noManifest);
  // This bundle gets a valid manifest but no executable, so it passes the manifest check and fails
  // at the next one. The two folders therefore give different texts. Both are named as bundles, so
  // the chooser accepts them and the refusal comes from the manager.
  auto manifest = adapters::testing::sampleAdapterManifest("com.example.broken");
  const fs::path noExecutable = temporary / "broken.vesknimboclient";
  fs::create_directories(noExecutable);
  adapters::testing::writeBytes(noExecutable / "adapter.json", adapters::testing::manifestText(manifest));
  struct Step {
    fs::path folder;
    std::string lastError;
  };
  for (const auto &step : {Step{noManifest, "The adapter bundle has no adapter.json manifest"},
                           Step{noExecutable, "The adapter executable is missing or is not executable"}}) {
    install(step.folder);
    // The second wait can end only if the new text has replaced the first one, since the two
    // differ.
    EXPECT_TRUE(pumpUntil([&] { return lastError() == step.lastError; })) << lastError();
    auto form = page();
    EXPECT_EQ(form.row("lastError")->tint, Tint::red);
    EXPECT_EQ(form.row("empty")->value, "No external adapters installed");
  }
  installBundle();
  EXPECT_EQ(lastError(), "<none>");
  EXPECT_EQ(page().section("lastError"), nullptr);
}

TEST_F(AdaptersOnHost, ABrokenBundleInTheStoreLeavesTheOthersListed) {
  const auto &bundle = installBundle("com.example.alpha");
  const std::string id = bundle.clientID();
  approve(id);
  // A second bundle in the store that no longer loads.
  const fs::path broken = store.rootURL() / "com.example.zeta.vesknimboclient";
  fs::create_directories(broken);
  // Disabling is used here because a listing follows it, and that listing is the first to meet the
  // broken folder.
  press(id, "Disable");
  ASSERT_TRUE(pumpUntil([&] { return status(id) == "Disabled"; }));
  // The text begins with the folder's name, as a bundle without a manifest has no client ID or
  // display name to show.
  EXPECT_EQ(lastError(), "com.example.zeta.vesknimboclient: The adapter bundle has no adapter.json manifest");
  auto form = page();
  int adapterSections = 0;
  for (const auto &section : form.sections)
    adapterSections += section.id.starts_with("adapter:");
  EXPECT_EQ(adapterSections, 1);
}

// The newest catalogue the controller was sent, as client ids; none
// before the first.
std::optional<std::vector<std::string>> newestCatalog(const host::testing::FakeConnection &connection) {
  // Each catalogue found replaces the list from the one before, so the last one sent wins. An
  // empty catalogue gives an empty list, which differs from no catalogue at all.
  std::optional<std::vector<std::string>> ids;
  for (const auto &message : connection.sent)
    if (const auto *catalog = message.payload.get<wire::ControllerWirePayload::ClientCatalog>()) {
      ids.emplace();
      for (const auto &manifest : catalog->body)
        ids->push_back(manifest.id.rawValue);
    }
  return ids;
}

TEST_F(AdaptersOnHost, TheControllerIsOfferedTheAdapterOnlyWhileItIsEnabled) {
  std::uint64_t sequence = 0;
  auto phone = host::testing::connectPairedController(*inProcess.server, "phone-A", sequence);
  main.runUntilIdle();
  auto catalogues = [&] {
    std::size_t count = 0;
    for (const auto &message : phone->sent)
      count += message.payload.get<wire::ControllerWirePayload::ClientCatalog>() != nullptr;
    return count;
  };
  auto offered = [&] {
    auto ids = newestCatalog(*phone);
    return ids && std::find(ids->begin(), ids->end(), "com.example.tool") != ids->end();
  };
  const auto &bundle = installBundle();
  EXPECT_FALSE(offered());
  // Counted after the install, so whatever was sent up to then does not matter. Approving must add
  // exactly one catalogue and disabling exactly one more.
  const auto before = catalogues();
  approve(bundle.clientID());
  EXPECT_TRUE(pumpUntil(offered));
  EXPECT_EQ(catalogues(), before + 1);
  press(bundle.clientID(), "Disable");
  // Waits for the message count and not for the adapter's absence, so that the check below reads
  // the catalogue sent because of the disabling.
  EXPECT_TRUE(pumpUntil([&] { return catalogues() == before + 2; }));
  EXPECT_FALSE(offered());
}

// The chooser as the window shows it: Qt's folder dialog, opened without
// blocking, that keeps itself open on a folder not named as a bundle.
TEST_F(AdaptersOnHost, TheWindowsChooserTakesOnlyABundleFolderAndACancelChangesNothing) {
  // Qt needs its application object before any widget is made, so this comes ahead of the window.
  testing::qtApplication();
  bundles.push_back(std::make_unique<TestAdapterBundle>(readyScenario("com.example.tool")));
  const fs::path bundle = bundles.back()->bundle();
  const fs::path plain = temporary / "plain-folder";
  fs::create_directories(plain);

  HostWindow hostWindow(window);
  hostWindow.navigate(HostSection::adapters());
  auto openChooser = [&]() -> QFileDialog * {
    // The view names each row's widget after the row's id, so the button is found by
    // "row:install".
    auto *button = hostWindow.page().findChild<QAbstractButton *>("row:install");
    if (!button)
      return nullptr;
    // The click returns as soon as the dialog is shown. A dialog that blocked would keep the test
    // inside this call, and the chooser could not be examined.
    button->click();
    return hostWindow.page().chooser();
  };

  auto *chooser = openChooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(chooser->fileMode(), QFileDialog::Directory);
  EXPECT_TRUE(chooser->isVisible()) << "opened without blocking the test";
  chooser->reject();
  EXPECT_EQ(hostWindow.page().chooser(), nullptr);

  chooser = openChooser();
  ASSERT_NE(chooser, nullptr);
  chooser->setDirectory(QString::fromStdString(plain.parent_path().string()));
  chooser->selectFile(QString::fromStdString(plain.string()));
  // Makes sure the dialog has taken the plain folder as its selection; otherwise a refusal below
  // could have another cause.
  ASSERT_EQ(chooser->selectedFiles().value(0).toStdString(), plain.string());
  // QFileDialog makes accept protected while QDialog has it public. Calling through the base class
  // reaches the same virtual function, so the dialog's own handling still runs.
  static_cast<QDialog *>(chooser)->accept(); // as the Choose button does
  EXPECT_EQ(hostWindow.page().chooser(), chooser) << "a plain folder is refused and the chooser stays";

  chooser->setDirectory(QString::fromStdString(bundle.parent_path().string()));
  chooser->selectFile(QString::fromStdString(bundle.string()));
  static_cast<QDialog *>(chooser)->accept(); // as the Choose button does
  EXPECT_EQ(hostWindow.page().chooser(), nullptr);
  main.runUntilIdle();
  storeQueue.sync();
  EXPECT_TRUE(pumpUntil([&] {
    // The fixture's snapshot handler does not redraw, so the window is redrawn on each round until
    // the section appears.
    hostWindow.redraw();
    return hostWindow.page().model().section("adapter:com.example.tool") != nullptr;
  }));
  // One record and no failure show that the cancelled chooser and the refused folder did not reach
  // the manager: a folder without a manifest would have left a failure text.
  EXPECT_EQ(manager->records().size(), 1u);
  EXPECT_EQ(manager->failureDetail(), std::nullopt);
}

} // namespace adapters_page_tests
} // namespace vesk::host::window
