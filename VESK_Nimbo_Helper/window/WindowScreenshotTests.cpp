// The window as it is drawn: each case a real window on a virtual X
// server (the test runs under xvfb-run), Fusion with DejaVu Sans at scale
// 1, grabbed once exposed and compared with its committed reference by
// ImageMagick's compare, within a tolerance for the rasteriser's
// anti-aliasing. With VESK_UPDATE_SCREENSHOTS set, the grabs become the
// references instead.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QFont>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QMessageBox>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTreeView>
#include <QTreeWidget>

#include <xcb/xcb.h>

#include "VESK_Nimbo_Helper/window/DiagnosticsPage.h"
#include "VESK_Nimbo_Helper/window/FormView.h"
#include "VESK_Nimbo_Helper/window/HostTray.h"
#include "VESK_Nimbo_Helper/window/HostWindow.h"
#include "VESK_Nimbo_Helper/window/testing/WindowTestSupport.h"
#include "observability/ObservabilityCenter.h"
#include "observability/testing/DiagnosticsTestEvents.h"
#include "platform/simulated/SimulatedSystemLog.h"
#include "test_support/BuildPaths.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::window {
namespace {

// Pixels that may differ (of 780 x 620) after a fuzz of 8% per channel.
constexpr long differingPixelsAllowed = 600;

struct Differences {
  int status = -1;
  long pixels = -1;
  std::string report;
};

// `compare -metric AE` writes the count of differing pixels to standard
// error, and a picture of where they are to `diff`.
Differences compareImages(const std::filesystem::path &reference, const std::filesystem::path &grabbed,
                          const std::filesystem::path &diff) {
  Differences result;
  std::string command = "compare -metric AE -fuzz 8% '" + reference.string() + "' '" + grabbed.string() + "' '" +
                        diff.string() + "' 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe)
    return result;
  char buffer[256];
  while (std::size_t got = fread(buffer, 1, sizeof buffer, pipe))
    result.report.append(buffer, got);
  result.status = pclose(pipe);
  try {
    result.pixels = std::stol(result.report);
  } catch (...) {
  }
  return result;
}

struct WindowScreenshots : ::testing::Test {
  WindowScreenshots() {
    testing::qtApplication();
    QApplication::setFont(QFont("DejaVu Sans", 10));
  }

  // Shows a window on `section` drawn from `snapshot`, grabs it once
  // exposed, and compares it with the reference named `name`.
  void check(const std::string &name, HostWindowSnapshot snapshot, const HostSection &section) {
    environment.snapshot = std::make_shared<const HostWindowSnapshot>(std::move(snapshot));
    environment.bundle = platform::BundleInfo::withStrings({{"CFBundleDisplayName", "VESK Nimbo Host"}});
    HostWindow window(environment);
    window.navigate(section);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    grabAndCompare(window, name);
  }

  // Grabs `window` and compares it with the reference named `name` (or,
  // with VESK_UPDATE_SCREENSHOTS set, makes the grab the reference).
  static void grabAndCompare(QWidget &window, const std::string &name) { compareWithReference(window.grab(), name); }

  static void compareWithReference(const QPixmap &picture, const std::string &name) {
    const std::filesystem::path output = vesk::testing::buildPath("VESK_SCREENSHOT_OUTPUT");
    std::filesystem::create_directories(output);
    const auto grabbed = output / (name + ".png");
    ASSERT_TRUE(picture.save(QString::fromStdString(grabbed.string()), "PNG"));
    const auto reference =
        std::filesystem::path(vesk::testing::buildPath("VESK_SCREENSHOT_REFERENCES")) / (name + ".png");
    if (const char *update = std::getenv("VESK_UPDATE_SCREENSHOTS"); update && *update) {
      std::filesystem::copy_file(grabbed, reference, std::filesystem::copy_options::overwrite_existing);
      return;
    }
    ASSERT_TRUE(std::filesystem::exists(reference)) << reference;
    auto differences = compareImages(reference, grabbed, output / (name + "-diff.png"));
    EXPECT_GE(differences.pixels, 0) << differences.report;
    EXPECT_LE(differences.pixels, differingPixelsAllowed)
        << name << ": " << differences.report << " pixels differ; see " << (output / (name + "-diff.png"));
  }

  // A grab of the screen sees a window's paint only once the X server has
  // its pixels, which may be well after it is exposed on a busy machine:
  // waits until the screen shows `widget` as it draws itself (all but a few
  // pixels, for the rounding at its edges).
  static bool shownOnScreen(QWidget &widget) {
    return QTest::qWaitFor(
        [&] {
          QGuiApplication::sync();
          const QImage drawn = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
          const QPoint origin = widget.mapToGlobal(QPoint(0, 0));
          const QImage shown = QGuiApplication::primaryScreen()
                                   ->grabWindow(0, origin.x(), origin.y(), drawn.width(), drawn.height())
                                   .toImage()
                                   .convertToFormat(QImage::Format_RGB32);
          if (shown.size() != drawn.size())
            return false;
          long differing = 0;
          for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
              differing += drawn.pixel(x, y) != shown.pixel(x, y);
          return differing * 50 <= static_cast<long>(drawn.width()) * drawn.height();
        },
        10000);
  }

  HostWindowEnvironment environment;
};

TEST_F(WindowScreenshots, OverviewAvailable) {
  HostWindowSnapshot snapshot;
  snapshot.status = HostLinkStatus::available();
  snapshot.accessibilityGranted = true;
  snapshot.microphonePermission = MicrophonePermission::granted;
  snapshot.dictationPhase = domain::TranscriptionPhase::idle;
  snapshot.clientPhases = {{"mac", domain::ClientServicePhase::ready},
                           {"codex", domain::ClientServicePhase::ready},
                           {"claude", domain::ClientServicePhase::ready},
                           {"cursor", domain::ClientServicePhase::unavailable}};
  check("overview-available", snapshot, HostSection::overview());
}

TEST_F(WindowScreenshots, OverviewConnectedWithAnIssueWithoutX11InputOrMicrophone) {
  HostWindowSnapshot snapshot;
  snapshot.status = HostLinkStatus::updateRequired();
  snapshot.compatibilityIssue = domain::ControllerCompatibilityIssue{domain::ControllerUpdateTarget::controller,
                                                                     "Mac", std::nullopt, 3};
  snapshot.controllersSummary = "1 connected";
  snapshot.accessibilityGranted = false;
  snapshot.microphonePermission = MicrophonePermission::denied;
  snapshot.dictationPhase = domain::TranscriptionPhase::ready;
  snapshot.clientPhases = {{"mac", domain::ClientServicePhase::ready},
                           {"codex", domain::ClientServicePhase::authenticationRequired},
                           {"claude", domain::ClientServicePhase::permissionRequired},
                           {"cursor", domain::ClientServicePhase::incompatible}};
  check("overview-connected-issue", snapshot, HostSection::overview());
}

// A failed listener, no X11 input and a sound server without a source;
// then everything there, the microphone named by its source.
TEST_F(WindowScreenshots, PermissionsWithAFailedListenerThenAvailable) {
  HostWindowSnapshot snapshot;
  snapshot.status = HostLinkStatus::failed("The listener could not be started: Address already in use");
  snapshot.accessibilityGranted = false;
  snapshot.microphonePermission = MicrophonePermission::denied;
  check("permissions-failed-listener", snapshot, HostSection::permissions());
  snapshot.status = HostLinkStatus::available();
  snapshot.accessibilityGranted = true;
  snapshot.microphonePermission = MicrophonePermission::granted;
  snapshot.microphoneSource = "Built-in Audio Analog Stereo";
  check("permissions-available", snapshot, HostSection::permissions());
}

TEST_F(WindowScreenshots, ClientPagesCodexRestartAndClaudeAccessibility) {
  HostWindowSnapshot snapshot;
  snapshot.status = HostLinkStatus::available();
  snapshot.clientPhases = {{"mac", domain::ClientServicePhase::ready},
                           {"codex", domain::ClientServicePhase::ready},
                           {"claude", domain::ClientServicePhase::permissionRequired},
                           {"cursor", domain::ClientServicePhase::unavailable}};
  snapshot.clientDetails = {{"codex", "Codex is ready."},
                            {"claude", "1 Claude Desktop task"}};
  snapshot.installedClientVersions = {{"codex", {true, "1.2", "345"}}, {"claude", {true, "0.9.3", "0.9.3"}}};
  snapshot.testedConfigurations = {
      {"codex", domain::ClientTestedConfiguration{"1.2", "345", "2.0", "20", "2025-04-05"}},
      {"claude", std::nullopt}};
  snapshot.codexKeybindings = CodexKeybindingStatus{4, 0, true};
  check("client-codex-restart", snapshot, HostSection::forClient(HostClient::codex));
  check("client-claude-accessibility", snapshot, HostSection::forClient(HostClient::claude));
  // Without the ChatGPT desktop application, as on every Linux computer.
  snapshot.clientPhases["codex"] = domain::ClientServicePhase::unavailable;
  snapshot.clientDetails["codex"] = "Task slots need the ChatGPT desktop application, which has no Linux build";
  snapshot.installedClientVersions["codex"] = {false, std::nullopt, std::nullopt};
  snapshot.codexKeybindings = std::nullopt;
  check("client-codex-unavailable", snapshot, HostSection::forClient(HostClient::codex));
  // The Mac on a display without DPMS or a backlight, and no bus: its
  // sentence, and under it a row for each control that cannot act, with
  // why, in the order of the Mac behaviour table.
  snapshot.macVolumeAvailable = true;
  snapshot.macUnavailableControls = {
      {"Siri", "Siri is not available: this desktop has no equivalent"},
      {"Previous", "Media keys are not available: no session bus"},
      {"Play/Pause", "Media keys are not available: no session bus"},
      {"Next", "Media keys are not available: no session bus"},
      {"Lock Mac", "Lock screen is not available: no session bus and no system bus"},
      {"Sleep Display", "Display sleep is not available: the X server on :57 has no DPMS"},
      {"Mission Control", "Mission Control is not available: this desktop has no equivalent"},
      {"Spotlight", "Spotlight is not available: this desktop has no equivalent"},
      {"Display brightness", "Brightness is not available: no backlight that logind sets for this session"},
      {"Keep Awake",
       "Keep Awake is not available: no logind (no system bus), no screensaver (no session bus)"}};
  check("client-mac-unavailable", snapshot, HostSection::forClient(HostClient::mac));
}

// A code that paired a controller: the window it closed, and why.
TEST_F(WindowScreenshots, ControllerAfterAPairing) {
  HostWindowSnapshot snapshot;
  snapshot.status = HostLinkStatus::available();
  snapshot.helperName = "Desk";
  snapshot.pairedControllers = {{"phone-P", "Phone P", true, domain::ControllerSoftwareVersion{"3.1", "310"}}};
  snapshot.pairingAvailability = {PairingAvailabilityKind::paired, {}, "Phone P"};
  check("controller-paired", snapshot, HostSection::controller());
}

// Where no key can be stored: the whole sentence saying what to change,
// wrapped, and no code, countdown or button that makes one; with no
// keyring, and with one locked.
TEST_F(WindowScreenshots, ControllerWhereNoKeyCanBeStored) {
  HostWindowSnapshot snapshot;
  snapshot.status = HostLinkStatus::available();
  snapshot.helperName = "Desk";
  snapshot.pairingAvailability = {
      PairingAvailabilityKind::noKeyStore, {}, {},
      "No pairing code: a controller's key could be stored nowhere (the key file cannot be written, and no Secret "
      "Service takes keys); make /home/me/.local/share/VESK Nimbo/Credentials writable or run a Secret Service "
      "(GNOME Keyring) on the session bus, then quit the host and start it again"};
  check("controller-no-key-store", snapshot, HostSection::controller());
  // The keyring only locked: the longer sentence, unlocking it being enough.
  snapshot.pairingAvailability.why =
      "No pairing code: a controller's key could be stored nowhere (the key file cannot be written, and the keyring "
      "takes no key now: Secret Service on the session bus (locked: keys wait in the file until it is unlocked)). "
      "Unlocking the keyring is enough: a code is shown as soon as it takes keys. A folder made writable "
      "(/home/me/.local/share/VESK Nimbo/Credentials) is seen once the host is started again";
  check("controller-no-key-store-locked", snapshot, HostSection::controller());
}

TEST_F(WindowScreenshots, DictationDownloading) {
  HostWindowSnapshot snapshot;
  snapshot.microphonePermission = MicrophonePermission::granted;
  snapshot.microphoneSource = "Built-in Audio Analog Stereo";
  auto &state = snapshot.dictation;
  state.provider = domain::TranscriptionProviderID::localWhisper;
  state.phase = domain::TranscriptionPhase::modelMissing;
  state.detail = "Download a model to dictate on this computer.";
  state.providers = {{domain::TranscriptionProviderID::localWhisper, "Local Whisper", "Runs on this computer.", true},
                     {domain::TranscriptionProviderID::appleSpeech, "Apple Speech", "Not available here.", false}};
  state.modelCatalog = {{"tiny", "Tiny", "ggml-tiny.bin", 77'691'713, false},
                        {"base", "Base", "ggml-base.bin", 147'951'465, false}};
  state.model = state.modelCatalog[1];
  state.modelDownload = domain::TranscriptionModelDownload{"base", 0.42, std::nullopt};
  state.inputDevices = {{"system-default", "System Default", true, true}, {"mic-2", "Studio Mic", true, false}};
  state.selectedInputDeviceID = "mic-2";
  check("dictation-downloading", snapshot, HostSection::dictation());
}

TEST_F(WindowScreenshots, DictationUnavailableWithItsReason) {
  HostWindowSnapshot snapshot;
  snapshot.microphonePermission = MicrophonePermission::denied;
  auto &state = snapshot.dictation;
  state.provider = domain::TranscriptionProviderID::localWhisper;
  state.phase = domain::TranscriptionPhase::unavailable;
  state.detail = "The dictation engine is unavailable";
  state.providers = {{domain::TranscriptionProviderID::localWhisper, "Local Whisper",
                      "More accurate. Needs a model download.", true},
                     {domain::TranscriptionProviderID::appleSpeech, "PocketSphinx",
                      "Runs on this computer. No download.", false}};
  state.modelCatalog = {{"tiny", "Tiny", "ggml-tiny.bin", 77'691'713, false},
                        {"base", "Base", "ggml-base.bin", 147'951'465, false}};
  state.model = state.modelCatalog[1];
  snapshot.dictationReasons = {
      "no whisper-cli program (looked beside the host and in ~/.local/bin, /usr/local/bin and /usr/bin)",
      "no Base model file (ggml-base.bin) in ~/.cache/whisper.cpp or in the Hugging Face cache"};
  check("dictation-unavailable", snapshot, HostSection::dictation());
}

adapters::ExternalAdapterRecord screenshotAdapter(const std::string &clientID, const std::string &name,
                                                 const std::string &symbol, bool approved, bool enabled) {
  adapters::ExternalAdapterRecord record;
  auto &manifest = record.installed.manifest;
  manifest.adapterVersion = "1.4.2";
  manifest.client.id = domain::ClientID(clientID);
  manifest.client.displayName = name;
  manifest.client.symbol = symbol;
  manifest.client.techniques = {domain::ClientTechnique::cli, domain::ClientTechnique::URLs,
                                domain::ClientTechnique::osAPIs};
  record.installed.digest = std::string(64, '0');
  record.installed.isApproved = approved;
  record.isEnabled = enabled;
  return record;
}

TEST_F(WindowScreenshots, AdaptersUnapprovedThenEnabledWithALastError) {
  HostWindowSnapshot snapshot;
  snapshot.adapterRecords = {screenshotAdapter("com.example.tool", "Example Tool", "hammer", false, false)};
  check("adapters-unapproved", snapshot, HostSection::adapters());
  // A symbol the icon table knows, beside the header.
  snapshot.adapterRecords = {screenshotAdapter("com.example.voice", "Voice Notes", "waveform", true, true)};
  snapshot.adapterFailure = "com.example.zeta.vesknimboclient: The adapter bundle has no adapter.json manifest";
  check("adapters-enabled-error", snapshot, HostSection::adapters());
}

TEST_F(WindowScreenshots, AdaptersFailedWithItsStandardErrorAndChangedWhileRunning) {
  HostWindowSnapshot snapshot;
  snapshot.adapterRecords = {screenshotAdapter("com.example.tool", "Example Tool", "hammer", true, true),
                             screenshotAdapter("com.example.voice", "Voice Notes", "waveform", false, true)};
  snapshot.adapterRunFailures["com.example.tool"] = {
      "Adapter exited with status 3", "Loading the tool's index\nthread 'main' panicked at 'index is corrupt'\n"};
  snapshot.adapterRunFailures["com.example.voice"] = {"The adapter has not been approved", ""};
  check("adapters-failed", snapshot, HostSection::adapters());
}

// openbox on the virtual X server for the life of this object, with its
// settings in `folder`, so that dialogs have the title bars a desktop
// gives them; not running when it is not installed.
class OpenboxOnDisplay {
public:
  explicit OpenboxOnDisplay(const std::filesystem::path &folder) {
    const auto settings = folder / "rc.xml";
    std::ofstream(settings) << R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
</openbox_config>
)";
    const std::string path = settings.string();
    char *arguments[] = {const_cast<char *>("openbox"), const_cast<char *>("--config-file"),
                         const_cast<char *>(path.c_str()), nullptr};
    if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, arguments, environ) != 0)
      pid_ = -1;
  }
  ~OpenboxOnDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  OpenboxOnDisplay(const OpenboxOnDisplay &) = delete;
  OpenboxOnDisplay &operator=(const OpenboxOnDisplay &) = delete;

  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
  pid_t pid_ = -1;
};

// The window manager's frame around `widget` on the screen, as the X server
// has it (Qt learns of a window manager that starts after its first
// windows only in part); none while the window has no frame.
std::optional<QRect> frameOnScreen(QWidget &widget) {
  auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11)
    return std::nullopt;
  xcb_connection_t *connection = x11->connection();
  // The frame is the widget's ancestor that is a child of the root.
  xcb_window_t window = static_cast<xcb_window_t>(widget.winId());
  bool framed = false;
  for (int depth = 0; depth < 8; ++depth) {
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr), &std::free);
    if (!tree)
      return std::nullopt;
    if (tree->parent == tree->root)
      break;
    window = tree->parent;
    framed = true;
  }
  if (!framed)
    return std::nullopt;
  std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr), &std::free);
  if (!geometry)
    return std::nullopt;
  const int border = geometry->border_width;
  return QRect(geometry->x, geometry->y, geometry->width + 2 * border, geometry->height + 2 * border);
}

// Whether a window manager has announced itself on the root window.
bool windowManagerRunning() {
  auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11)
    return false;
  xcb_connection_t *connection = x11->connection();
  constexpr std::string_view name = "_NET_SUPPORTING_WM_CHECK";
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(connection,
                            xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data()),
                            nullptr),
      &std::free);
  if (!atom || atom->atom == XCB_ATOM_NONE)
    return false;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> property(
      xcb_get_property_reply(connection,
                             xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr),
      &std::free);
  return property && xcb_get_property_value_length(property.get()) > 0;
}

// The Adapters page's review and remove dialogs with openbox's title bars,
// each grabbed from the screen with its frame, so that a title the window
// manager cut short shows; and the folder chooser, whose every column must
// end inside its list. A test of its own process (WindowDialogScreenshots):
// Qt learns of a window manager that starts after it has shown windows
// without one only in part, and never sees the frames.
struct WindowDialogScreenshots : WindowScreenshots {};

TEST_F(WindowDialogScreenshots, AdapterDialogsShowTheirTitlesAndTheChooserItsColumnsInFull) {
  vesk::testing::TemporaryDirectory folder;
  OpenboxOnDisplay openbox(folder.path());
  ASSERT_TRUE(openbox.running()) << "openbox is not installed (scripts/debian-packages.txt)";
  // The window comes once openbox manages the screen, not while it starts.
  ASSERT_TRUE(QTest::qWaitFor(windowManagerRunning, 10000)) << "openbox did not start";
  HostWindowSnapshot snapshot;
  snapshot.adapterRecords = {screenshotAdapter("com.example.tool", "Example Tool", "hammer", false, false)};
  environment.snapshot = std::make_shared<const HostWindowSnapshot>(std::move(snapshot));
  environment.bundle = platform::BundleInfo::withStrings({{"CFBundleDisplayName", "VESK Nimbo Host"}});
  HostWindow window(environment);
  window.navigate(HostSection::adapters());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  auto press = [&](const char *name) {
    auto *button = window.page().findChild<QAbstractButton *>(name);
    ASSERT_NE(button, nullptr) << name;
    button->click();
    QCoreApplication::processEvents();
  };
  const std::pair<const char *, const char *> dialogs[] = {
      {"action:Review and Enable\u2026", "adapters-review-dialog"},
      {"action:Remove\u2026", "adapters-remove-dialog"},
  };
  for (const auto &[button, name] : dialogs) {
    SCOPED_TRACE(name);
    press(button);
    QMessageBox *box = window.page().dialog();
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    // Framed once openbox has taken it in, and placed where it stays.
    std::optional<QRect> frame;
    int unchanged = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          auto now = frameOnScreen(*box);
          unchanged = now && now == frame ? unchanged + 1 : 0;
          frame = now;
          return unchanged >= 10;
        },
        10000))
        << "openbox gave the dialog no frame";
    // Its title bar drawn as the focused window's.
    box->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(box)) << "the dialog never had the focus";
    ASSERT_TRUE(shownOnScreen(*box)) << "the dialog's paint never reached the screen";
    QTest::qWait(200); // the frame's own paint
    *frame &= QGuiApplication::primaryScreen()->geometry();
    compareWithReference(
        QGuiApplication::primaryScreen()->grabWindow(0, frame->x(), frame->y(), frame->width(), frame->height()),
        name);
    box->reject();
    QCoreApplication::processEvents();
  }

  // A folder of known contents; the chooser's path and places differ from
  // one machine to the next, so its picture is kept to look at, not
  // compared.
  const auto bundles = folder.path() / "bundles";
  std::filesystem::create_directories(bundles / "Example Tool.vesknimboclient");
  std::filesystem::create_directories(bundles / "Voice Notes.vesknimboclient");
  press("row:install");
  QFileDialog *chooser = window.page().chooser();
  ASSERT_NE(chooser, nullptr);
  chooser->setDirectory(QString::fromStdString(bundles.string()));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(chooser));
  auto *list = chooser->findChild<QTreeView *>(QStringLiteral("treeView"));
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->model()->rowCount(list->rootIndex()) == 2; }, 10000));
  QCoreApplication::processEvents();
  EXPECT_LE(chooser->width(), HostWindow::defaultWidth);
  EXPECT_LE(chooser->height(), HostWindow::defaultHeight);
  const auto *header = list->header();
  for (int column = 0; column < header->count(); ++column) {
    if (header->isSectionHidden(column))
      continue;
    EXPECT_LE(header->sectionViewportPosition(column) + header->sectionSize(column), list->viewport()->width())
        << "column " << column << " runs past the list";
    if (column == 0)
      continue;
    for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row) {
      const QModelIndex index = list->model()->index(row, column, list->rootIndex());
      EXPECT_GE(header->sectionSize(column), list->sizeHintForIndex(index).width())
          << "column " << column << " cuts " << list->model()->data(index).toString().toStdString();
    }
  }
  auto *places = chooser->findChild<QAbstractItemView *>(QStringLiteral("sidebar"));
  ASSERT_NE(places, nullptr);
  for (int row = 0; row < places->model()->rowCount(); ++row) {
    const QModelIndex index = places->model()->index(row, 0);
    EXPECT_LE(places->sizeHintForIndex(index).width(), places->viewport()->width())
        << "the place " << places->model()->data(index).toString().toStdString() << " is cut";
  }
  ASSERT_TRUE(chooser->grab().save(QString::fromStdString(
      (std::filesystem::path(vesk::testing::buildPath("VESK_SCREENSHOT_OUTPUT")) / "adapters-folder-chooser.png")
          .string())));
  chooser->reject();
  QCoreApplication::processEvents();
}

// The Diagnostics page over a real observability center on the core's
// manual executor, the page's requests run there through the real bridge.
struct DiagnosticsScreenshots : WindowScreenshots, testing::ServerOnSimulatedDesktop {
  DiagnosticsScreenshots() {
    window.timeZone = "GMT";
    observability::ObservabilityCenter::setShared(center);
  }
  ~DiagnosticsScreenshots() override { observability::ObservabilityCenter::setShared(nullptr); }

  void settle() {
    do {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } while (main.runUntilIdle() > 0);
  }

  // Shows the window on Diagnostics, lets `prepare` act on the page, then
  // grabs and compares as check() does.
  void checkDiagnostics(const std::string &name, const std::function<void(DiagnosticsPage &)> &prepare) {
    HostWindow hostWindow(window);
    hostWindow.navigate(HostSection::diagnostics());
    hostWindow.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&hostWindow));
    settle();
    ASSERT_NE(hostWindow.diagnosticsPage(), nullptr);
    prepare(*hostWindow.diagnosticsPage());
    settle();
    QCoreApplication::processEvents();
    grabAndCompare(hostWindow, name);
  }

  vesk::testing::TemporaryDirectory folder;
  std::shared_ptr<observability::ObservabilityCenter> center = std::make_shared<observability::ObservabilityCenter>(
      main, main, main.clock().wallClock(), std::make_shared<platform::SimulatedSystemLog>(), platform::BundleInfo(),
      observability::ObservabilityRole::host, folder / "host.jsonl");
};

TEST_F(DiagnosticsScreenshots, DiagnosticsEmpty) {
  checkDiagnostics("diagnostics-empty", [](DiagnosticsPage &) {});
}

TEST_F(DiagnosticsScreenshots, DiagnosticsWithTracedUntracedFailedAndMetricOperations) {
  using observability::ObservabilityDomain;
  using observability::ObservabilityEventName;
  using observability::ObservabilityOutcome;
  using observability::testing::diagnosticsTestTrace;
  using observability::testing::makeDiagnosticsEvent;
  auto keepAwake = diagnosticsTestTrace("1A2B3C4D-0000-4000-8000-000000000001", "mac", "acrylic0", "mac.keepAwake");
  auto submit = diagnosticsTestTrace("5E6F7A8B-0000-4000-8000-000000000002", "codex", "command2", "composer.submit");
  auto sidebar = diagnosticsTestTrace("9C0D1E2F-0000-4000-8000-000000000003", "claude", "acrylic1", "sidebar.select");
  for (const auto &fields : std::vector<observability::testing::DiagnosticsTestEvent>{
           {.seconds = 54245, .name = ObservabilityEventName::commandReceived, .trace = keepAwake},
           {.seconds = 54245.2, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::techniqueCompleted,
            .trace = keepAwake, .outcome = ObservabilityOutcome::succeeded, .durationMilliseconds = 12},
           {.seconds = 54245.3, .name = ObservabilityEventName::resultSent, .trace = keepAwake,
            .outcome = ObservabilityOutcome::succeeded},
           {.seconds = 54300, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::diagnostic,
            .failureCode = "mac.keepAwake.line275.error"},
           {.seconds = 54360, .name = ObservabilityEventName::commandReceived, .trace = submit},
           {.seconds = 54361, .domain = ObservabilityDomain::codex, .name = ObservabilityEventName::techniqueCompleted,
            .trace = submit, .outcome = ObservabilityOutcome::failed, .failureCode = "codex.composer.missing",
            .durationMilliseconds = 40},
           {.seconds = 54420, .domain = ObservabilityDomain::claude,
            .name = ObservabilityEventName::techniqueCompleted, .trace = sidebar,
            .outcome = ObservabilityOutcome::succeeded, .durationMilliseconds = 85,
            .accessibilityMetrics = observability::ObservabilityAccessibilityMetrics{"sidebar.row", "found", 12, 30, 0,
                                                                                     1, false}},
           {.seconds = 54480, .domain = ObservabilityDomain::connection,
            .name = ObservabilityEventName::pairingCompleted, .outcome = ObservabilityOutcome::succeeded},
           {.seconds = 54540, .name = ObservabilityEventName::clientStateChanged,
            .outcome = ObservabilityOutcome::failed,
            .failureCode = "org.newcomer.stamp:adapter.malformedMessage:adapter.state.behaviorStates.stamp.options"},
           {.seconds = 54600, .name = ObservabilityEventName::clientStateChanged,
            .outcome = ObservabilityOutcome::failed, .failureCode = "org.newcomer.stamp:adapter.exited.15"},
       })
    center->publish(makeDiagnosticsEvent(fields));
  checkDiagnostics("diagnostics-operations", [](DiagnosticsPage &page) {
    auto &list = *page.findChild<QTreeWidget *>("operations");
    // Composer Submit, the second newest, opened.
    for (int i = 0; i < list.topLevelItemCount(); ++i)
      if (list.topLevelItem(i)->data(0, Qt::UserRole).toString().startsWith("trace-5E6F7A8B"))
        list.topLevelItem(i)->setExpanded(true);
  });
}

// A Mac control that failed because its service could not act, opened:
// beside its diagnostic, which service; under it an application that
// opened no window and a pairing refused for the host's own cause.
TEST_F(DiagnosticsScreenshots, DiagnosticsOfAFailedMacControlOpened) {
  using observability::ObservabilityDomain;
  using observability::ObservabilityEventName;
  using observability::ObservabilityOutcome;
  using observability::testing::diagnosticsTestTrace;
  using observability::testing::makeDiagnosticsEvent;
  auto sleep = diagnosticsTestTrace("3C4D5E6F-0000-4000-8000-000000000004", "mac", "command3", "mac.sleepDisplay");
  for (const auto &fields : std::vector<observability::testing::DiagnosticsTestEvent>{
           {.seconds = 54000, .domain = ObservabilityDomain::connection, .name = ObservabilityEventName::diagnostic,
            .outcome = ObservabilityOutcome::failed, .failureCode = "pairing.keyNotStored.line270.error"},
           {.seconds = 54100, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::diagnostic,
            .outcome = ObservabilityOutcome::failed, .failureCode = "mac.applications.noWindow.line245.error"},
           {.seconds = 54200, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::commandReceived,
            .trace = sleep, .outcome = ObservabilityOutcome::started},
           {.seconds = 54200.1, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::techniqueStarted,
            .trace = sleep, .outcome = ObservabilityOutcome::started},
           {.seconds = 54200.2, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::diagnostic,
            .trace = sleep, .outcome = ObservabilityOutcome::failed, .failureCode = "mac.unavailable.displaySleep"},
           {.seconds = 54200.2, .domain = ObservabilityDomain::mac,
            .name = ObservabilityEventName::techniqueCompleted, .trace = sleep,
            .outcome = ObservabilityOutcome::failed, .failureCode = "internalFailure", .durationMilliseconds = 3},
           {.seconds = 54200.3, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::resultSent,
            .trace = sleep, .outcome = ObservabilityOutcome::failed, .failureCode = "internalFailure",
            .durationMilliseconds = 3},
       })
    center->publish(makeDiagnosticsEvent(fields));
  checkDiagnostics("diagnostics-mac-control-failed", [](DiagnosticsPage &page) {
    auto &list = *page.findChild<QTreeWidget *>("operations");
    for (int i = 0; i < list.topLevelItemCount(); ++i)
      if (list.topLevelItem(i)->data(0, Qt::UserRole).toString().startsWith("trace-3C4D5E6F"))
        list.topLevelItem(i)->setExpanded(true);
  });
}

// Mac controls that failed for a reason said in words, as the host now
// journals them (the sentence beside the result's code): a lock the
// screensaver refused, opened; a window action on a Wayland window; a
// launch that showed no window, with its site's report beside it.
TEST_F(DiagnosticsScreenshots, DiagnosticsOfMacControlsThatSaidWhy) {
  using observability::ObservabilityDomain;
  using observability::ObservabilityEventName;
  using observability::ObservabilityOutcome;
  using observability::testing::diagnosticsTestTrace;
  using observability::testing::makeDiagnosticsEvent;
  auto open = diagnosticsTestTrace("2B3C4D5E-0000-4000-8000-000000000005", "mac", "command1", "resource.open");
  auto window = diagnosticsTestTrace("4D5E6F7A-0000-4000-8000-000000000006", "mac", "joystick", "mac.joystick");
  auto lock = diagnosticsTestTrace("6F7A8B9C-0000-4000-8000-000000000007", "mac", "command2", "mac.lockScreen");
  std::vector<observability::testing::DiagnosticsTestEvent> written;
  auto failedControl = [&](double seconds, const observability::ObservabilityTraceContext &trace,
                           const std::string &cause) {
    written.push_back({.seconds = seconds, .domain = ObservabilityDomain::mac,
                       .name = ObservabilityEventName::commandReceived, .trace = trace,
                       .outcome = ObservabilityOutcome::started});
    written.push_back({.seconds = seconds + 0.1, .domain = ObservabilityDomain::mac,
                       .name = ObservabilityEventName::techniqueCompleted, .trace = trace,
                       .outcome = ObservabilityOutcome::failed, .failureCode = "internalFailure",
                       .durationMilliseconds = 4, .failureCause = cause});
    written.push_back({.seconds = seconds + 0.2, .domain = ObservabilityDomain::mac,
                       .name = ObservabilityEventName::resultSent, .trace = trace,
                       .outcome = ObservabilityOutcome::failed, .failureCode = "internalFailure",
                       .durationMilliseconds = 4});
  };
  failedControl(54000, open, "Ghost did not open a window within 3 seconds");
  written.push_back({.seconds = 54003, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::diagnostic,
                     .outcome = ObservabilityOutcome::failed, .failureCode = "mac.applications.line245.error"});
  failedControl(54100, window,
                "Window actions are not available: GNOME on Wayland does not tell other programs about its windows; "
                "the window in front is not an X window");
  failedControl(54200, lock,
                "The screensaver refused to lock the screen: org.freedesktop.DBus.Error.AccessDenied: not now");
  for (const auto &fields : written)
    center->publish(makeDiagnosticsEvent(fields));
  checkDiagnostics("diagnostics-mac-control-cause", [](DiagnosticsPage &page) {
    auto &list = *page.findChild<QTreeWidget *>("operations");
    for (int i = 0; i < list.topLevelItemCount(); ++i)
      if (list.topLevelItem(i)->data(0, Qt::UserRole).toString().startsWith("trace-6F7A8B9C"))
        list.topLevelItem(i)->setExpanded(true);
  });
}

// trayer, a system tray of the desktop's own packages, on the virtual X
// server for the life of this object; none when it is not installed.
class TrayerOnDisplay {
public:
  TrayerOnDisplay() {
    char *arguments[] = {const_cast<char *>("trayer"), const_cast<char *>("--edge"), const_cast<char *>("top"),
                         const_cast<char *>("--align"), const_cast<char *>("right"),
                         const_cast<char *>("--widthtype"), const_cast<char *>("request"),
                         const_cast<char *>("--heighttype"), const_cast<char *>("pixel"),
                         const_cast<char *>("--height"), const_cast<char *>("28"),
                         const_cast<char *>("--transparent"), const_cast<char *>("false"),
                         const_cast<char *>("--SetPartialStrut"), const_cast<char *>("false"), nullptr};
    if (posix_spawnp(&pid_, "trayer", nullptr, nullptr, arguments, environ) != 0)
      pid_ = -1;
  }
  ~TrayerOnDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  TrayerOnDisplay(const TrayerOnDisplay &) = delete;
  TrayerOnDisplay &operator=(const TrayerOnDisplay &) = delete;

  // Whether trayer started and still runs.
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
  pid_t pid_ = -1;
};

// The tray icon embedded in trayer and its panel opened by a click on it:
// each grab is the screen around both, so that the icon's symbol shows
// beside the panel's rows.
TEST_F(WindowScreenshots, TrayIconAndPanel) {
  TrayerOnDisplay trayer;
  ASSERT_TRUE(trayer.running()) << "trayer is not installed (scripts/debian-packages.txt)";
  ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
  HostTray tray("VESK Nimbo Host", {});
  ASSERT_TRUE(tray.showIcon());
  // Until trayer takes the icon in, it stands at the screen's origin;
  // trayer keeps it at the right.
  ASSERT_TRUE(QTest::qWaitFor([&] { return tray.icon().geometry().x() > 0; }, 10000)) << "the icon is not embedded";
  // trayer may still move or resize the icon after taking it in, and the
  // panel is placed from the icon's geometry at the click: each click waits
  // until that geometry has held for twenty checks in a row.
  const auto iconSettled = [&] {
    QRect last;
    int unchanged = 0;
    return QTest::qWaitFor(
        [&] {
          const QRect now = tray.icon().geometry();
          unchanged = now == last ? unchanged + 1 : 0;
          last = now;
          return unchanged >= 20;
        },
        10000);
  };
  // The icon's own widget, which takes the click.
  QWidget *iconWidget = nullptr;
  for (auto *widget : QApplication::allWidgets())
    if (QByteArray(widget->metaObject()->className()) == "QSystemTrayIconSys")
      iconWidget = widget;
  ASSERT_NE(iconWidget, nullptr);

  const domain::ControllerCompatibilityIssue issue{domain::ControllerUpdateTarget::controller, "Mac", std::nullopt,
                                                   3};
  HostWindowSnapshot notPaired;
  notPaired.status = HostLinkStatus::available();
  HostWindowSnapshot connectedWithAnIssue;
  connectedWithAnIssue.status = HostLinkStatus::connected();
  connectedWithAnIssue.connectedControllerIDs = {"phone-1"};
  connectedWithAnIssue.controllersSummary = "1 connected";
  connectedWithAnIssue.compatibilityIssue = issue;
  HostWindowSnapshot issueAlone;
  issueAlone.status = HostLinkStatus::updateRequired();
  issueAlone.controllersSummary = "1 paired";
  issueAlone.compatibilityIssue = issue;
  const std::pair<const char *, HostWindowSnapshot> cases[] = {
      {"tray-not-paired", notPaired},
      {"tray-connected-issue", connectedWithAnIssue},
      {"tray-issue", issueAlone},
  };
  for (const auto &[name, snapshot] : cases) {
    SCOPED_TRACE(name);
    tray.snapshotArrived(std::make_shared<const HostWindowSnapshot>(snapshot));
    ASSERT_TRUE(iconSettled()) << "the icon keeps moving";
    QTest::mouseClick(iconWidget, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tray.panel()));
    ASSERT_TRUE(shownOnScreen(tray.panel())) << "the panel's paint never reached the screen";
    const QRect around = tray.icon().geometry().united(tray.panel().frameGeometry()).adjusted(-4, -4, 4, 4) &
                         QGuiApplication::primaryScreen()->geometry();
    compareWithReference(QGuiApplication::primaryScreen()->grabWindow(0, around.x(), around.y(), around.width(),
                                                                      around.height()),
                         name);
    tray.panel().hide();
    QCoreApplication::processEvents();
  }
}

// The icon shown while no tray runs is taken in by a tray that starts
// later: the program shows it once and says once that there is no tray.
TEST_F(WindowScreenshots, AnIconShownWithoutATrayIsTakenInByATrayThatStartsLater) {
  ASSERT_TRUE(QTest::qWaitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 10000))
      << "a tray still runs";
  HostTray tray("VESK Nimbo Host", {});
  EXPECT_FALSE(tray.showIcon());
  TrayerOnDisplay trayer;
  ASSERT_TRUE(trayer.running()) << "trayer is not installed (scripts/debian-packages.txt)";
  EXPECT_TRUE(QTest::qWaitFor([&] { return tray.icon().geometry().x() > 0; }, 10000)) << "the icon is not embedded";
}

} // namespace
} // namespace vesk::host::window
