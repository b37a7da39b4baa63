#include "platform/desktop/LinuxDesktop.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <X11/keysym.h>
#include <gio/gio.h>
#include <unistd.h>

#include "core/Error.h"
#include "platform/accessibility/UnavailableAccessibility.h"
#include "platform/applications/DesktopApplications.h"
#include "platform/accessibility/X11WindowAccessibility.h"
#include "platform/audio/PulseAudioConnection.h"
#include "platform/audio/PulseAudioInput.h"
#include "platform/audio/PulseAudioOutput.h"
#include "platform/audio/UnavailableAudio.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/frontwindow/AtspiFrontWindowReader.h"
#include "platform/frontwindow/FrontWindowRule.h"
#include "platform/input/GnomeRemoteDesktopInput.h"
#include "platform/input/X11SeatKeyboard.h"
#include "platform/input/UnavailableInputEvents.h"
#include "platform/input/X11InputEvents.h"
#include "platform/media/SessionMediaKeys.h"
#include "platform/pasteboard/UnavailablePasteboard.h"
#include "platform/pasteboard/X11Pasteboard.h"
#include "platform/power/SessionLock.h"
#include "platform/power/SessionPowerAssertions.h"
#include "platform/power/UnavailablePower.h"
#include "platform/power/X11DisplayPower.h"
#include "platform/screens/UnavailableScreens.h"
#include "platform/screens/X11Screens.h"
#include "platform/workspace/UnavailableWorkspace.h"
#include "platform/workspace/X11ApplicationIdentifier.h"
#include "platform/workspace/X11ClientWindows.h"
#include "platform/workspace/X11Workspace.h"
#include "platform/x11/X11Backlight.h"
#include "platform/x11/X11DesktopCommands.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/X11StartupNotification.h"
#include "platform/x11/XcbConnection.h"

namespace vesk::platform {

// The readings of the application entries as the main executor sees them.
struct LinuxDesktopApplicationsReadings {
  LinuxDesktop::ApplicationsObserver observer;
  std::optional<DesktopApplicationsRead> last;
  // The windows, whose programs named by their class before the entries
  // were read are looked up again with each reading.
  std::weak_ptr<X11ClientWindows> windows;
};

// A status line's sentence: what answers, or why nothing does.
using StatusSentence = core::Expected<std::string, std::string>;

// Which input backend carries the host's input on this desktop, and what
// follows from it: what its status line says, and whether what it posts
// reaches the windows the host reads, which is the windows' trust (an
// application's windows are acted on as the user would, so the host is
// trusted with them where its input reaches them).
struct LinuxDesktopInput {
  std::shared_ptr<InputEventService> events;
  // Its line as it reads now (a route may come and go: a compositor's
  // service, the user's end of a remote-control session).
  std::function<StatusSentence()> line = [] { return StatusSentence(core::Unexpected(std::string())); };
  // Any thread; asked before every window action and pointer step.
  std::function<bool()> reachesWindows = [] { return false; };
  // Sends the Print key, which the desktop's screenshot tool takes; false
  // when it could not be sent.
  std::function<bool()> pressPrint = [] { return false; };
  // Where the desktop has windows it does not tell other programs of (a
  // Wayland compositor's own), why the one in front cannot be named.
  std::optional<std::string> untoldWindows;
  // Whether the window in front is moved by GNOME's own shortcuts sent
  // through this route.
  bool gnomeShortcuts = false;
  // What the host's window says of it.
  InputRouteWords words{"Not needed on X11", "No X11 input", "Every window, through XTest", "Every window (EWMH)"};
};

struct LinuxDesktop::Services {
  core::Executor *main = nullptr;
  // Where the services report what fails after they answered.
  std::shared_ptr<DesktopFailures> failures;
  std::shared_ptr<PulseAudioConnection> sound;
  // Why there is no sound server's connection at all (none: there is one).
  std::optional<std::string> soundUnavailable;
  std::shared_ptr<XcbConnection> x;
  // The system refused the display's connection a thread.
  std::optional<core::ThreadRefused> displayRefused;
  // The system refused one of the desktop entries' queues its thread.
  std::optional<core::ThreadRefused> applicationsRefused;
  // Why there is no X display (empty: there is one).
  std::string displayUnavailable;
  std::shared_ptr<X11Monitors> monitors;
  std::shared_ptr<X11ClientWindows> windows;
  // Why the windows or the clipboard are not there on the display.
  std::optional<std::string> windowsUnavailable;
  std::optional<std::string> clipboardUnavailable;
  std::shared_ptr<DesktopApplications> applications;
  // Main executor only.
  std::shared_ptr<LinuxDesktopApplicationsReadings> readings = std::make_shared<LinuxDesktopApplicationsReadings>();
  std::shared_ptr<X11InputEvents> x11Input;
  // XWayland's view of the seat's keyboard, on a Wayland session.
  std::shared_ptr<X11SeatKeyboard> seatKeyboard;
  LinuxDesktopInput input;
  std::unique_ptr<AccessibilityService> accessibility;
  std::unique_ptr<Workspace> workspace;
  std::unique_ptr<Pasteboard> pasteboard;
  std::unique_ptr<Pasteboard> primarySelection;
  std::unique_ptr<AudioOutput> audioOutput;
  std::unique_ptr<AudioInput> audioInput;
  X11DisplayPower *x11DisplayPower = nullptr;
  std::unique_ptr<DisplayPower> displayPower;
  std::unique_ptr<ScreenService> screens;
  std::unique_ptr<X11DesktopCommands> commands;
  // Declared before its services, so it outlives them: each releases what
  // it holds on the bus thread when it goes.
  std::shared_ptr<DBusBuses> buses;
  std::unique_ptr<PowerAssertions> powerAssertions;
  // The inhibitor chosen at start, or why none could be.
  core::Expected<std::string, std::string> keepAwake = core::Unexpected(std::string());
  std::unique_ptr<SessionMediaKeys> mediaKeys;
  std::shared_ptr<X11Backlight> x11Backlight;
  std::shared_ptr<SessionLock> lock;
  // Where the compositor's windows are untold: the reader that names the
  // one in front (which the workspace holds too), or why there is none.
  std::shared_ptr<FrontWindowReader> frontWindow;
  std::optional<std::string> frontWindowUnavailable;
  // Main executor: whether the start's line said the accessibility bus
  // missing and no reading was made since; whether the reader's going was
  // told since its last return.
  bool frontWindowMissingSaid = false;
  bool frontWindowGoneTold = false;
  // What answers each service, as last decided (`decideServices`): at
  // opening, and on the main executor when a service came or went. Read
  // from any thread.
  mutable std::mutex statusLock;
  std::vector<DesktopServiceStatus> status;
  // Main executor: whether each service that comes and goes answered when
  // last looked at, and whether it ever did.
  struct Seen {
    bool available = false;
    bool ever = false;
  };
  std::map<std::string, Seen> seen;
  // The desktop while it lives, for work posted to the main executor; and
  // where the buses' threads post to it, closed when it goes.
  std::shared_ptr<LinuxDesktop *> self;
  std::shared_ptr<core::AnswerPoster> toMain;
  // Any thread: has the main executor decide the lines again
  // (`noteComingAndGoing`), for a service that came or went.
  std::function<void()> noteChange;
  unsigned sessionWatch = 0;
  unsigned systemWatch = 0;

  // Why `service` cannot act now, as last decided; none when it can.
  std::optional<std::string> unavailableReason(std::string_view service) const {
    std::lock_guard guard(statusLock);
    for (const auto &line : status)
      if (line.service == service && !line.isAvailable())
        return line.unavailableReason;
    return std::nullopt;
  }
};

namespace {

constexpr const char *mprisBackend = "MPRIS on the session bus";
// Why a command the system the controller was made for has is not here.
constexpr const char *noEquivalent = "this desktop has no equivalent";

// The services that come and go with the sound server or a bus, whose
// lines say what holds now; each with the service its failures name (none
// for the sound server's, whose connection tells of its loss itself).
struct ComingAndGoing {
  const char *line;
  std::optional<DesktopService> service;
};
constexpr std::array<ComingAndGoing, 6> comingAndGoing{{
    // A Wayland compositor's service: it may leave the bus, and the user
    // may end the host's remote-control session.
    {"Input", DesktopService::input},
    {"Volume", std::nullopt},
    {"Microphones", std::nullopt},
    {keepAwakeService.data(), DesktopService::keepAwake},
    {"Media keys", DesktopService::mediaKeys},
    {"Lock screen", DesktopService::lockScreen},
}};

// The services on the session and system buses (opened before input,
// which may be one of them).
void openSessionServices(LinuxDesktop::Services &services, const std::filesystem::path &sysfsRoot) {
  const auto &buses = services.buses;
  if (auto power = SessionPowerAssertions::open(buses, services.failures, services.main)) {
    services.keepAwake = (*power)->description();
    services.powerAssertions = std::move(*power);
  } else {
    services.keepAwake = core::Unexpected(power.error());
    services.powerAssertions = std::make_unique<UnavailablePowerAssertions>(power.error());
  }
  services.mediaKeys = SessionMediaKeys::open(buses, sysfsRoot, services.failures, services.main);
  // Where logind sets no backlight, X's own backlight property does.
  if (!services.mediaKeys->backlight() && services.x11Backlight && services.x11Backlight->output())
    services.mediaKeys->setBrightnessFallback(
        [backlight = services.x11Backlight](int direction) { backlight->step(direction); });
  services.lock = SessionLock::open(buses, services.failures, services.main);
}

// The Wayland display's name for people ("wayland-0").
std::string waylandDisplayName() {
  const char *name = std::getenv("WAYLAND_DISPLAY");
  return name && *name ? name : "wayland-0";
}

// Why GNOME on Wayland names no window of its own to other programs.
constexpr const char *gnomeUntoldWindows = "GNOME on Wayland does not tell other programs about its windows";

// The input backends, in the order looked at: the first that answers on
// this desktop carries the host's input. A backend that is not there
// gives none and leaves it to the next.
//
// A Wayland session: GNOME's compositor's remote-desktop service, whose
// input reaches every window; XTest would reach XWayland's alone, so
// without the service there is no input. XWayland still serves the
// pointer's place over X windows and brings an X process's window forward
// for the keys addressed to it.
std::optional<LinuxDesktopInput> waylandInput(LinuxDesktop::Services &services) {
  if (!isWaylandSession())
    return std::nullopt;
  LinuxDesktopInput route;
  std::shared_ptr<X11InputEvents> xwayland;
  if (services.x)
    xwayland = X11InputEvents::start(services.monitors);
  GnomeRemoteDesktopOptions options;
  if (xwayland) {
    options.pointerLocation = [weak = std::weak_ptr<X11InputEvents>(xwayland)]() -> std::optional<EventLocation> {
      auto events = weak.lock();
      auto where = events ? events->createNullEvent(std::nullopt) : std::nullopt;
      return where ? std::optional(where->location) : std::nullopt;
    };
    options.bringForward = [weak = std::weak_ptr<X11InputEvents>(xwayland)](pid_t process, std::function<void()> done) {
      if (auto events = weak.lock())
        events->bringForward(process, std::move(done));
      else
        done();
    };
    services.seatKeyboard = X11SeatKeyboard::start(services.x);
    options.keyboardArrival = [weak = std::weak_ptr<X11SeatKeyboard>(services.seatKeyboard)](
                                  std::function<void(bool came)> arrived) {
      if (auto keyboard = weak.lock())
        return keyboard->await(std::move(arrived));
      arrived(false);
      return Subscription();
    };
    options.seatHasKeyboard = [weak = std::weak_ptr<X11SeatKeyboard>(services.seatKeyboard)] {
      auto keyboard = weak.lock();
      return keyboard && keyboard->hasItsOwn();
    };
  }
  // The user's end of a session, and a new press after it, change the
  // input's line.
  options.onChange = services.noteChange;
  auto gnome = GnomeRemoteDesktopInput::open(services.buses, *services.main, std::move(options));
  services.x11Input = xwayland;
  if (!gnome) {
    const std::string missing =
        services.buses->session()
            ? "this Wayland session has no GNOME remote-desktop service (" +
                  std::string(GnomeRemoteDesktopInput::serviceName) +
                  ") on its session bus, and XTest would reach only XWayland's windows"
            : "this Wayland session's input needs GNOME's remote-desktop service on the session bus (" +
                  services.buses->sessionUnavailableReason() + ")";
    route.events = std::make_shared<UnavailableInputEvents>();
    route.line = [missing] { return StatusSentence(core::Unexpected(missing)); };
    route.untoldWindows = "a Wayland compositor does not tell other programs about its windows";
    route.words = {"Not needed on Wayland", "No Wayland input",
                   "None: this Wayland session has no GNOME remote-desktop service",
                   "None: without input they are not sent"};
    return route;
  }
  const std::string backend = "GNOME's remote-desktop service on " + waylandDisplayName();
  std::weak_ptr<GnomeRemoteDesktopInput> weak = gnome;
  route.line = [weak, backend]() -> StatusSentence {
    auto input = weak.lock();
    if (!input)
      return core::Unexpected(std::string("GNOME's remote-desktop service is closed"));
    if (auto why = input->unavailableReason())
      return core::Unexpected(*why);
    return backend;
  };
  route.reachesWindows = [weak] {
    auto input = weak.lock();
    return input && input->reachesWindows();
  };
  // Print is the compositor's own shortcut (its screenshot), which only
  // the service's keys reach.
  route.pressPrint = [weak] {
    auto input = weak.lock();
    return input && input->pressKeysym(XK_Print);
  };
  route.untoldWindows = gnomeUntoldWindows;
  route.gnomeShortcuts = true;
  route.words = {"Not needed with GNOME's remote-desktop service", "No input through GNOME's remote-desktop service",
                 "Every window, through GNOME's remote-desktop service",
                 "X windows by EWMH; Wayland windows by GNOME's own shortcuts"};
  route.events = std::move(gnome);
  return route;
}

std::optional<LinuxDesktopInput> x11Input(LinuxDesktop::Services &services) {
  if (!services.x)
    return std::nullopt;
  auto input = X11InputEvents::start(services.monitors);
  const std::string on = " on " + services.x->displayName();
  LinuxDesktopInput route;
  if (input->canPost())
    route.line = [line = "X11 with XTest" + on] { return StatusSentence(line); };
  else
    route.line = [why = "the X server" + on + " has no XTest"] { return StatusSentence(core::Unexpected(why)); };
  route.reachesWindows = [weak = std::weak_ptr<X11InputEvents>(input)] {
    auto events = weak.lock();
    return events && events->trusted();
  };
  route.pressPrint = [&services] { return services.commands && services.commands->pressPrintKey(); };
  services.x11Input = input;
  route.events = std::move(input);
  return route;
}

using InputBackendRow = std::optional<LinuxDesktopInput> (*)(LinuxDesktop::Services &services);
constexpr std::array<InputBackendRow, 2> inputBackendRows{{waylandInput, x11Input}};

LinuxDesktopInput openInput(LinuxDesktop::Services &services) {
  for (auto row : inputBackendRows)
    if (auto input = row(services))
      return std::move(*input);
  LinuxDesktopInput none;
  none.events = std::make_shared<UnavailableInputEvents>();
  none.line = [why = services.displayUnavailable] { return StatusSentence(core::Unexpected(why)); };
  none.words.inputReaches = "None: " + services.displayUnavailable;
  none.words.windowActionsReach = "None: " + services.displayUnavailable;
  return none;
}

StatusSentence answeredBy(const std::optional<std::string> &unavailable, std::string backend) {
  if (unavailable)
    return core::Unexpected(*unavailable);
  return backend;
}

StatusSentence soundServer(const LinuxDesktop::Services &services) {
  if (!services.sound)
    return core::Unexpected(services.soundUnavailable.value_or("no sound server"));
  if (!services.sound->state().connected)
    return core::Unexpected(services.sound->unavailableReason().value_or("no sound server"));
  return "PulseAudio server at " + services.sound->serverName();
}

StatusSentence noEquivalentHere(const LinuxDesktop::Services &) { return core::Unexpected(std::string(noEquivalent)); }

// " on :1".
std::string onDisplay(const LinuxDesktop::Services &services) { return " on " + services.x->displayName(); }
// " on :1", or on a Wayland session " through XWayland on :1".
std::string throughDisplay(const LinuxDesktop::Services &services) {
  return (services.input.untoldWindows ? " through XWayland" : "") + onDisplay(services);
}
// What the windows' line leaves out where the compositor's own windows
// are not told of, and whether the one in front is named all the same: as
// the reader's last reading went (main executor).
std::string untoldWindows(const LinuxDesktop::Services &services) {
  if (!services.input.untoldWindows)
    return {};
  std::string line = ", X windows alone: " + *services.input.untoldWindows;
  if (!services.frontWindow) {
    if (services.frontWindowUnavailable)
      line += "; the Wayland window in front is not named: " + *services.frontWindowUnavailable;
  } else if (auto failure = services.frontWindow->lastFailure()) {
    line += "; the Wayland window in front is not named: " + failure->why;
  } else {
    line += "; the Wayland window in front named through the accessibility bus, where its application publishes "
            "accessibility";
  }
  return line;
}

// The accessibility bus's address, asked of its launcher on the session
// bus only where the launcher runs (nothing is asked to start one), or why
// there is none. Waits for the bus thread's calls, each within its bound:
// at start, and on the front window's reader's own queue.
core::Expected<std::string, std::string> accessibilityBusAddress(const std::weak_ptr<DBusBuses> &weak) {
  using Found = core::Expected<std::string, std::string>;
  auto buses = weak.lock();
  if (!buses)
    return core::Unexpected(std::string("the session bus is closed"));
  auto promise = std::make_shared<std::promise<Found>>();
  auto future = promise->get_future();
  buses->thread().post([weak, promise] {
    auto open = weak.lock();
    auto *session = open ? open->session() : nullptr;
    if (!session) {
      promise->set_value(core::Unexpected(open ? open->sessionUnavailableReason() : "the session bus is closed"));
      return;
    }
    session->call(
        {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner"},
        g_variant_new("(s)", "org.a11y.Bus"),
        [weak, promise](DBusConnection::Result owned) {
          if (!owned) {
            promise->set_value(core::Unexpected(owned.error().sentence("The session bus", "tell its services")));
            return;
          }
          gboolean running = FALSE;
          g_variant_get(owned->body.get(), "(b)", &running);
          auto still = weak.lock();
          auto *bus = still ? still->session() : nullptr;
          if (!running || !bus) {
            promise->set_value(core::Unexpected(std::string("the accessibility bus is not running")));
            return;
          }
          bus->call(
              {"org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"}, nullptr,
              [promise](DBusConnection::Result address) {
                if (!address) {
                  promise->set_value(
                      core::Unexpected(address.error().sentence("The accessibility bus", "tell its address")));
                  return;
                }
                const gchar *text = nullptr;
                g_variant_get(address->body.get(), "(&s)", &text);
                if (!text || !*text)
                  promise->set_value(core::Unexpected(std::string("the accessibility bus has no address")));
                else
                  promise->set_value(std::string(text));
              },
              "(s)", DBusConnection::answerTimeout);
        },
        "(b)", DBusConnection::answerTimeout);
  });
  return future.get();
}

// Where the compositor's windows are untold, the second of the sources
// that name the application in front (after the active X window, the
// workspace's own): the active window of an application that publishes
// accessibility, read through the front-window program beside the host's
// own. The reader is made whether or not the accessibility bus runs at
// the start (a host started at login may come before it), and waits for a
// bus that is missing; the bus is asked for at the start only so that the
// windows' line is true from the first. Without the program there is
// none, and the windows' line says why, once.
// `onHealth` is the reader's (AtspiFrontWindowReader::Options).
void openUntoldFrontWindow(LinuxDesktop::Services &services, const core::QueueFactory &makeQueue,
                           decltype(AtspiFrontWindowReader::Options::onHealth) onHealth,
                           decltype(AtspiFrontWindowReader::Options::onSilenceEnded) onSilenceEnded) {
  if (!services.input.untoldWindows)
    return;
  const std::weak_ptr<DBusBuses> buses = services.buses;
  const auto folder = programDirectory();
  const auto program = folder ? *folder / AtspiFrontWindowReader::programName : std::filesystem::path();
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
    services.frontWindowUnavailable =
        "the program " + std::string(AtspiFrontWindowReader::programName) + " is not beside the host's";
    return;
  }
  AtspiFrontWindowReader::Options options;
  if (auto address = accessibilityBusAddress(buses); !address) {
    options.before = FrontWindowUnread{FrontWindowUnread::Kind::busMissing, address.error()};
    services.frontWindowMissingSaid = true;
  }
  options.onHealth = std::move(onHealth);
  options.onSilenceEnded = std::move(onSilenceEnded);
  options.program = program;
  options.busAddress = [buses] { return accessibilityBusAddress(buses); };
  options.queues = makeQueue;
  options.environmentUnset = hostOnlyEnvironment();
  // Its launch's desktop entry, else the entry its GApplication id or its
  // name stands for, else that name or its program's.
  options.name = [applications = std::weak_ptr<DesktopApplications>(services.applications)](
                     pid_t process, const std::string &name,
                     const std::optional<std::string> &applicationId) -> std::optional<std::string> {
    auto environment = readProcessEnvironment(process);
    auto launched = environment ? launchedDesktopFileId(*environment, process) : std::nullopt;
    std::optional<WindowClass> names;
    if (!name.empty() || applicationId)
      names = WindowClass{applicationId.value_or(std::string()), name};
    auto lookup = [applications](const WindowClass &windowClass) -> std::optional<std::string> {
      auto entries = applications.lock();
      return entries ? entries->idForWindowClass(windowClass.instance, windowClass.className) : std::nullopt;
    };
    return runningApplicationIdentifier(launched, names, lookup, readExecutableName(process));
  };
  options.entryName = [applications = std::weak_ptr<DesktopApplications>(services.applications)](
                          const std::string &identifier) -> std::optional<std::string> {
    auto entries = applications.lock();
    auto entry = entries ? entries->application(identifier) : std::nullopt;
    return entry ? std::optional(entry->name) : std::nullopt;
  };
  services.frontWindow = std::make_shared<AtspiFrontWindowReader>(*services.main, std::move(options));
}

struct ServiceRow {
  const char *service;
  // Whether the service answers now, with its sentence; each reads the
  // backends opened for it, as they have it now.
  StatusSentence (*decide)(const LinuxDesktop::Services &services);
};

// Every service's one decision, in the order of the status lines (the
// order `serviceStatus` gives and the host prints): at opening, and again
// whenever a service that comes and goes did (the window manager, the
// sound server, a bus, the screensaver). A service on the X display is
// unavailable for the display's reason without one.
const std::array<ServiceRow, 18> serviceRows{{
    {"Input", [](const LinuxDesktop::Services &services) { return services.input.line(); }},
    {"Screens",
     [](const LinuxDesktop::Services &services) -> StatusSentence {
       if (!services.x)
         return core::Unexpected(services.displayUnavailable);
       return "X11 RandR" + onDisplay(services);
     }},
    {"Display sleep",
     [](const LinuxDesktop::Services &services) -> StatusSentence {
       if (!services.x)
         return core::Unexpected(services.displayUnavailable);
       return answeredBy(services.x11DisplayPower->unavailableReason(), "X11 DPMS" + onDisplay(services));
     }},
    // Follows the window manager as it comes and goes.
    {"Show desktop",
     [](const LinuxDesktop::Services &services) -> StatusSentence {
       if (!services.x)
         return core::Unexpected(services.displayUnavailable);
       return answeredBy(services.commands->showDesktopUnavailableReason(),
                         "EWMH's _NET_SHOWING_DESKTOP" + throughDisplay(services));
     }},
    {"Windows",
     [](const LinuxDesktop::Services &services) -> StatusSentence {
       if (!services.x)
         return core::Unexpected(services.displayUnavailable);
       return answeredBy(services.windowsUnavailable, "EWMH" + throughDisplay(services) + untoldWindows(services));
     }},
    {"Workspace",
     [](const LinuxDesktop::Services &services) -> StatusSentence {
       if (!services.x)
         return core::Unexpected(services.displayUnavailable);
       return answeredBy(services.windowsUnavailable,
                         "EWMH" + throughDisplay(services) + " (running applications" +
                             (services.input.untoldWindows ? " with X windows" : "") + ")");
     }},
    // The entries themselves need no display, but what they start does.
    {"Applications",
     [](const LinuxDesktop::Services &services) -> StatusSentence {
       if (!services.x)
         return core::Unexpected(services.displayUnavailable + "; the entries' programs need one for their windows");
       return answeredBy(services.windowsUnavailable,
                         "desktop entries (being read), launched through GIO, icons from the icon themes");
     }},
    {"Links",
     [](const LinuxDesktop::Services &services) -> StatusSentence {
       if (!services.x)
         return core::Unexpected(services.displayUnavailable);
       return answeredBy(services.windowsUnavailable, "the application registered for each URL scheme");
     }},
    {"Clipboard",
     [](const LinuxDesktop::Services &services) -> StatusSentence {
       if (!services.x)
         return core::Unexpected(services.displayUnavailable);
       // On Wayland the compositor hands XWayland's clipboard on to its own
       // windows.
       return answeredBy(services.clipboardUnavailable,
                         "X11 CLIPBOARD selection" + throughDisplay(services) +
                             (services.input.untoldWindows ? ", which the compositor hands on to Wayland windows" : ""));
     }},
    // The sound server found first, or the one found later.
    {"Volume", [](const LinuxDesktop::Services &services) { return soundServer(services); }},
    {"Microphones", [](const LinuxDesktop::Services &services) { return soundServer(services); }},
    // Chosen at start; the bus it speaks on may go and come back.
    {keepAwakeService.data(),
     [](const LinuxDesktop::Services &services) -> StatusSentence {
       if (!services.keepAwake)
         return services.keepAwake;
       return answeredBy(services.powerAssertions->unavailableReason(), *services.keepAwake);
     }},
    {"Media keys",
     [](const LinuxDesktop::Services &services) -> StatusSentence {
       if (auto why = services.buses->sessionUnavailableReason(); !why.empty())
         return core::Unexpected(why);
       return mprisBackend;
     }},
    {"Brightness",
     [](const LinuxDesktop::Services &services) -> StatusSentence {
       if (const auto &backlight = services.mediaKeys->backlight())
         return "logind on the system bus (backlight " + *backlight + ")";
       if (services.x11Backlight && services.x11Backlight->output())
         return "RandR's backlight property of X output " + *services.x11Backlight->output();
       return core::Unexpected(std::string(SessionMediaKeys::noBacklight));
     }},
    {"Lock screen",
     [](const LinuxDesktop::Services &services) {
       return answeredBy(services.lock->unavailableReason(), services.lock->description());
     }},
    // What the system the controller was made for has of its own.
    {"Siri", noEquivalentHere},
    {"Spotlight", noEquivalentHere},
    {"Mission Control", noEquivalentHere},
}};

// What every service's row decides now.
std::vector<DesktopServiceStatus> decideServices(const LinuxDesktop::Services &services) {
  std::vector<DesktopServiceStatus> status;
  status.reserve(serviceRows.size());
  for (const auto &row : serviceRows) {
    auto sentence = row.decide(services);
    if (sentence)
      status.push_back(DesktopServiceStatus{row.service, std::move(*sentence), {}});
    else
      status.push_back(DesktopServiceStatus{row.service, {}, std::move(sentence).error()});
  }
  return status;
}

} // namespace

std::unique_ptr<LinuxDesktop> LinuxDesktop::open(core::Executor &mainExecutor, const std::string &displayName,
                                                 const DBusBusAddresses &buses,
                                                 const std::filesystem::path &sysfsRoot,
                                                 const core::QueueFactory &makeQueue) {
  auto services = std::make_unique<Services>();
  services->main = &mainExecutor;
  services->failures = DesktopFailures::make(mainExecutor);
  services->self = std::make_shared<LinuxDesktop *>(nullptr);
  services->toMain = std::make_shared<core::AnswerPoster>(&mainExecutor);
  services->noteChange = [toMain = services->toMain, self = std::weak_ptr<LinuxDesktop *>(services->self)] {
    toMain->post([self] {
      if (auto desktop = self.lock(); desktop && *desktop)
        (*desktop)->noteComingAndGoing();
    });
  };
  auto connected = displayName.empty()
                       ? core::Expected<std::shared_ptr<XcbConnection>, XcbConnection::OpenFailure>(
                             core::Unexpected(XcbConnection::OpenFailure{"no display", std::nullopt}))
                       : XcbConnection::connect(displayName);
  if (!connected)
    services->displayRefused = connected.error().threadRefused;
  auto x = connected ? core::Expected<std::shared_ptr<XcbConnection>, std::string>(*connected)
                     : core::Expected<std::shared_ptr<XcbConnection>, std::string>(
                           core::Unexpected(std::move(connected.error().reason)));
  if (x) {
    services->x = *x;
    services->monitors = X11Monitors::start(services->x);
    services->x11Backlight = X11Backlight::start(services->x);
  } else {
    services->displayUnavailable = x.error();
  }
  services->buses = DBusBuses::open(buses);
  services->input = openInput(*services);
  if (x) {
    services->screens = std::make_unique<X11Screens>(services->monitors);
    auto power = X11DisplayPower::start(services->x);
    services->x11DisplayPower = power.get();
    services->displayPower = std::move(power);
    services->commands = std::make_unique<X11DesktopCommands>(services->x);
    // A window manager that comes or goes changes what show desktop's line
    // says.
    services->commands->onShowDesktopChange(
        [toMain = services->toMain, self = std::weak_ptr<LinuxDesktop *>(services->self)] {
          toMain->post([self] {
            if (auto desktop = self.lock(); desktop && *desktop)
              (*desktop)->noteComingAndGoing();
          });
        });
  } else {
    services->screens = std::make_unique<UnavailableScreens>();
    services->displayPower = std::make_unique<UnavailableDisplayPower>();
  }
  if (x) {
    // The entries are read before the windows, whose identifiers they give.
    DesktopApplications::Options options;
    options.entries = DesktopEntrySearch::fromEnvironment();
    options.icons = IconThemeSearch::fromEnvironment(options.entries.dataFolders);
    options.launchEnvironment = {{"DISPLAY", services->x->displayName()}};
    options.launchUnset = hostOnlyEnvironment();
    // Each entry the bounds skip is a failure of its own in the journal,
    // once; the readings' counts go to the main executor.
    options.onRead = [failures = std::weak_ptr<DesktopFailures>(services->failures),
                      readings = std::weak_ptr<LinuxDesktopApplicationsReadings>(services->readings),
                      &mainExecutor](const DesktopApplicationsRead &read) {
      if (auto route = failures.lock()) {
        for (const auto &skipped : read.newlySkipped)
          route->failed(DesktopService::applications,
                        "The desktop entry " + skipped.file.string() + " is skipped: " + skipped.reason);
        if (read.newlySkippedUnreported > 0)
          route->failed(DesktopService::applications,
                        std::to_string(read.newlySkippedUnreported) + " more desktop entries are skipped");
      }
      mainExecutor.post([readings, read] {
        auto locked = readings.lock();
        if (!locked)
          return;
        locked->last = read;
        if (auto windows = locked->windows.lock())
          windows->lookUpUnmatchedClasses();
        if (locked->observer)
          locked->observer(read);
      });
    };
    if (auto started = DesktopApplications::start(std::move(options), makeQueue))
      services->applications = std::move(*started);
    else
      services->applicationsRefused = started.error();
    auto lookup = [applications = std::weak_ptr<DesktopApplications>(services->applications)](
                      const WindowClass &windowClass) -> std::optional<std::string> {
      auto entries = applications.lock();
      return entries ? entries->idForWindowClass(windowClass.instance, windowClass.className) : std::nullopt;
    };
    auto windows = X11ClientWindows::start(services->monitors, lookup);
    if (windows) {
      services->windows = *windows;
      services->readings->windows = services->windows;
      services->accessibility =
          std::make_unique<X11WindowAccessibility>(services->windows, services->input.reachesWindows);
      auto workspace = std::make_unique<X11Workspace>(services->windows, mainExecutor, services->applications);
      if (services->input.untoldWindows) {
        workspace->setUntoldWindows(*services->input.untoldWindows);
        // GNOME lets a Wayland window in front only with an activation
        // token: XWayland's startup notices are taken as such.
        workspace->setStartupNotification(std::make_shared<X11StartupNotification>(services->x));
      }
      openUntoldFrontWindow(*services, makeQueue,
                            [self = std::weak_ptr<LinuxDesktop *>(services->self)](
                                const std::optional<FrontWindowUnread> &failure, bool newBus) {
                              if (auto desktop = self.lock(); desktop && *desktop)
                                (*desktop)->noteFrontWindowHealth(failure, newBus);
                            },
                            [self = std::weak_ptr<LinuxDesktop *>(services->self)](const std::string &why) {
                              if (auto desktop = self.lock(); desktop && *desktop)
                                (*desktop)->noteFrontWindowSilenceEnded(why);
                            });
      if (services->frontWindow)
        workspace->setUntoldFrontWindow(services->frontWindow);
      services->workspace = std::move(workspace);
    } else {
      services->windowsUnavailable = windows.error();
      services->accessibility = std::make_unique<UnavailableAccessibility>();
      services->workspace = std::make_unique<UnavailableWorkspace>(mainExecutor, windows.error());
    }
    auto clipboard = X11Pasteboard::start(services->x);
    if (clipboard) {
      services->pasteboard = std::move(*clipboard);
      if (auto primary = X11Pasteboard::start(services->x, X11Selection::primary))
        services->primarySelection = std::move(*primary);
    } else {
      services->clipboardUnavailable = clipboard.error();
      services->pasteboard = std::make_unique<UnavailablePasteboard>();
    }
  } else {
    // Without XWayland a compositor's service may still take the input.
    services->accessibility = std::make_unique<UnavailableAccessibility>(services->input.reachesWindows);
    services->workspace = std::make_unique<UnavailableWorkspace>(mainExecutor, x.error());
    services->pasteboard = std::make_unique<UnavailablePasteboard>();
  }
  // The sound server from libpulse's own search ($PULSE_SERVER first);
  // one output serves the Mac controls and the adapters alike. One that is
  // not up yet (a host started at login before it) is looked for until it
  // is, without holding up the start.
  if (auto sound = PulseAudioConnection::open({}, PulseAudioConnection::WhenAbsent::keepTrying)) {
    services->sound = *sound;
    // A server that goes away (restarted by the user's session) is tried
    // again by the connection; its loss and return reach the journal once,
    // and its return the console with the lines of what it serves.
    services->sound->onServerChange(
        mainExecutor, [failures = std::weak_ptr<DesktopFailures>(services->failures),
                       self = std::weak_ptr<LinuxDesktop *>(services->self)](auto change) {
          auto desktop = self.lock();
          auto route = failures.lock();
          if (!route || !desktop || !*desktop)
            return;
          if (change == PulseAudioConnection::ServerChange::lost) {
            route->failed(DesktopService::sound, "The sound server went away; trying to reach it again");
            (*desktop)->noteSoundServerLost();
          } else {
            route->succeeded(DesktopService::sound);
          }
          (*desktop)->noteComingAndGoing();
        });
    services->audioOutput = std::make_unique<PulseAudioOutput>(services->sound, services->failures);
    services->audioInput = std::make_unique<PulseAudioInput>(mainExecutor, services->sound);
  } else {
    services->soundUnavailable = sound.error();
    services->audioOutput = std::make_unique<UnavailableAudioOutput>();
    services->audioInput = std::make_unique<UnavailableAudioInput>(mainExecutor, sound.error());
  }
  openSessionServices(*services, sysfsRoot);
  services->status = decideServices(*services);
  return std::unique_ptr<LinuxDesktop>(new LinuxDesktop(std::move(services)));
}

LinuxDesktop::LinuxDesktop(std::unique_ptr<Services> services) : services_(std::move(services)) {
  *services_->self = this;
  for (const auto &line : services_->status)
    services_->seen[line.service] = {line.isAvailable(), line.isAvailable()};
  // A bus that goes or comes back changes what its services' lines say,
  // and so does a screensaver that comes or goes (the lock's). Once a bus
  // is back, its services look again for what is on it: a round trip to
  // the bus, asked after theirs, is answered after them, and the lines are
  // read then; the lock hears of the screensaver before this does, having
  // subscribed first.
  auto &buses = *services_->buses;
  auto note = [toMain = services_->toMain, self = std::weak_ptr<LinuxDesktop *>(services_->self)] {
    toMain->post([self] {
      if (auto desktop = self.lock(); desktop && *desktop)
        (*desktop)->noteComingAndGoing();
    });
  };
  // The bus sends the changes of the screensaver's name alone, not every
  // program's coming and going on the session bus.
  auto followScreenSaver = [note](DBusConnection &session) {
    session.subscribe(
        "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", "(sss)",
        [note](const std::string &, const std::string &, GVariant *body) {
          const gchar *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
          g_variant_get(body, "(&s&s&s)", &name, &oldOwner, &newOwner);
          if (std::string_view(name) == "org.freedesktop.ScreenSaver")
            note();
        },
        {"org.freedesktop.ScreenSaver"});
  };
  buses.thread().run([&] {
    if (auto *session = buses.session())
      followScreenSaver(*session);
    for (auto bus : {DBusBus::session, DBusBus::system})
      (bus == DBusBus::session ? services_->sessionWatch : services_->systemWatch) =
          buses.watch(bus, [note, followScreenSaver, bus](DBusConnection *connection) {
            if (!connection)
              return note();
            if (bus == DBusBus::session)
              followScreenSaver(*connection);
            connection->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"},
                             nullptr, [note](auto) { note(); });
          });
  });
}

LinuxDesktop::~LinuxDesktop() {
  // The services' threads may still answer after the desktop (and the main
  // executor after it) went: what they report from now on is dropped.
  if (services_ && services_->failures)
    services_->failures->close();
  if (services_) {
    services_->toMain->close();
    services_->self.reset();
    // Never waits on the bus thread: the watchers find nothing to tell.
    services_->buses->thread().post(
        [buses = services_->buses, session = services_->sessionWatch, system = services_->systemWatch] {
          buses->unwatch(session);
          buses->unwatch(system);
        });
  }
}

std::vector<DesktopServiceStatus> LinuxDesktop::decideStatus() {
  auto decided = decideServices(*services_);
  std::lock_guard guard(services_->statusLock);
  services_->status = decided;
  return decided;
}

void LinuxDesktop::noteComingAndGoing() {
  const auto decided = decideStatus();
  for (const auto &line : decided) {
    const auto found = std::find_if(comingAndGoing.begin(), comingAndGoing.end(),
                                    [&](const ComingAndGoing &entry) { return line.service == entry.line; });
    if (found == comingAndGoing.end())
      continue;
    auto &seen = services_->seen[line.service];
    if (seen.available == line.isAvailable())
      continue;
    seen.available = line.isAvailable();
    if (!line.isAvailable()) {
      if (found->service)
        services_->failures->failed(*found->service,
                                    core::notAvailableSentence(line.service, line.unavailableReason));
      continue;
    }
    // The cause stands: a service that goes the same way again is one
    // cause, however often, and its return is told as often as its going
    // was (once), never a " (back)" without the line that said it went.
    // Input alone goes by the user's hand, each time anew: its end is told
    // each time.
    const bool returned = seen.ever;
    services_->failures->back(line.line() + (returned ? " (back)" : ""),
                              returned ? found->service : std::nullopt);
    if (found->service == DesktopService::input)
      services_->failures->succeeded(DesktopService::input);
    seen.ever = true;
  }
}

void LinuxDesktop::noteFrontWindowHealth(const std::optional<FrontWindowUnread> &failure, bool newBus) {
  const auto decided = decideStatus();
  auto &services = *services_;
  if (failure) {
    if (services.frontWindowGoneTold ||
        (failure->kind == FrontWindowUnread::Kind::busMissing && services.frontWindowMissingSaid))
      return;
    services.failures->failed(DesktopService::frontWindow,
                              failure->kind == FrontWindowUnread::Kind::readingFailed
                                  ? "The Wayland window in front cannot be named: " + failure->why
                                  : "The Wayland window in front is not named: " + failure->why);
    services.frontWindowGoneTold = true;
    return;
  }
  services.frontWindowMissingSaid = false;
  const bool returned = std::exchange(services.frontWindowGoneTold, false);
  if (!returned && !newBus)
    return;
  const auto windows = std::find_if(decided.begin(), decided.end(),
                                    [](const DesktopServiceStatus &line) { return line.service == "Windows"; });
  if (windows == decided.end())
    return;
  std::string line = windows->line();
  // Toolkits register with the bus once, at their application's start.
  if (newBus)
    line += "; applications that were running before the accessibility bus started are named once they start "
            "again";
  if (returned) {
    services.failures->back(line + " (back)", DesktopService::frontWindow);
    services.failures->succeeded(DesktopService::frontWindow);
  } else {
    services.failures->back(line);
  }
}

void LinuxDesktop::noteFrontWindowSilenceEnded(const std::string &why) {
  const auto decided = decideStatus();
  const auto windows = std::find_if(decided.begin(), decided.end(),
                                    [](const DesktopServiceStatus &line) { return line.service == "Windows"; });
  if (windows == decided.end())
    return;
  services_->failures->back(windows->line() + "; " + why + ", but has not answered for " +
                            std::to_string(FrontWindowRule::silenceBound.count() / 1000) +
                            " s: the window in front is taken as one that nothing names");
}

void LinuxDesktop::noteSoundServerLost() {
  for (const char *service : {"Volume", "Microphones"})
    services_->seen[service].available = false;
}

AccessibilityService &LinuxDesktop::accessibility() { return *services_->accessibility; }
InputEventService &LinuxDesktop::input() { return *services_->input.events; }
Workspace &LinuxDesktop::workspace() { return *services_->workspace; }
Pasteboard &LinuxDesktop::pasteboard() { return *services_->pasteboard; }
Pasteboard *LinuxDesktop::primarySelection() { return services_->primarySelection.get(); }
FrontWindowReader *LinuxDesktop::frontWindowReader() { return services_->frontWindow.get(); }
AudioOutput &LinuxDesktop::audioOutput() { return *services_->audioOutput; }
AudioInput &LinuxDesktop::audioInput() { return *services_->audioInput; }
PowerAssertions &LinuxDesktop::power() { return *services_->powerAssertions; }
DisplayPower &LinuxDesktop::displayPower() { return *services_->displayPower; }
ScreenService &LinuxDesktop::displays() { return *services_->screens; }
MediaKeys &LinuxDesktop::mediaKeys() { return *services_->mediaKeys; }
std::optional<InputRouteWords> LinuxDesktop::inputRouteWords() const { return services_->input.words; }

Desktop::WindowShortcutReader LinuxDesktop::windowShortcuts() const {
  if (!services_->input.gnomeShortcuts)
    return {};
  return readGnomeWindowShortcut;
}

std::vector<DesktopServiceStatus> LinuxDesktop::serviceStatus() const {
  std::lock_guard guard(services_->statusLock);
  return services_->status;
}

std::optional<std::string> LinuxDesktop::commandDoneText(DesktopCommand command) const {
  if (command == DesktopCommand::screenshot && (services_->commands || services_->input.untoldWindows))
    return std::string("Print key sent");
  return std::nullopt;
}
void LinuxDesktop::observeLaterFailures(DesktopFailures::Observer observer) {
  services_->failures->setObserver(std::move(observer));
}
void LinuxDesktop::observeServicesBack(DesktopFailures::BackObserver observer) {
  services_->failures->setBackObserver(std::move(observer));
}
void LinuxDesktop::observeApplications(ApplicationsObserver observer) {
  auto &readings = *services_->readings;
  readings.observer = std::move(observer);
  if (readings.observer && readings.last)
    readings.observer(*readings.last);
}

void LinuxDesktop::stopReading() {
  if (services_->applications)
    services_->applications->stopReading();
}

std::optional<core::ThreadRefused> LinuxDesktop::displayRefused() const { return services_->displayRefused; }

std::optional<core::ThreadRefused> LinuxDesktop::startRefused() const {
  return services_->displayRefused ? services_->displayRefused : services_->applicationsRefused;
}

std::optional<std::string> LinuxDesktop::siriUnavailableSentence() const {
  if (auto why = services_->unavailableReason("Siri"))
    return core::notAvailableSentence("Siri", *why);
  return std::nullopt;
}

DesktopAnswer LinuxDesktop::performCommand(DesktopCommand command, DesktopAnswered answered) {
  auto notHere = [](std::string_view what, std::string_view why) {
    return desktopRefusal(DesktopRefusalKind::unavailable, core::notAvailableSentence(what, why));
  };
  // Sent, and nothing is left to wait for.
  auto done = [&answered]() -> DesktopAnswer {
    if (answered)
      answered({});
    return {};
  };
  switch (command) {
  case DesktopCommand::showDesktop:
    if (auto why = services_->unavailableReason("Show desktop"))
      return notHere("Show desktop", *why);
    if (services_->commands->toggleShowingDesktop())
      return done();
    // The window manager or the display went since it was decided.
    return notHere("Show desktop",
                   services_->commands->showDesktopUnavailableReason().value_or("the X connection is lost"));
  case DesktopCommand::screenshot:
    // The Print key is input: where input cannot be posted, it cannot be
    // sent. A service that still reaches the windows (GNOME's, after a
    // failure or the user's end) tries again at a press: it is asked.
    if (auto why = services_->unavailableReason("Input"); why && !services_->input.reachesWindows())
      return notHere("Screenshot", *why);
    if (!services_->input.pressPrint())
      return notHere("Screenshot",
                     services_->unavailableReason("Input").value_or("the Print key could not be sent"));
    // Done once the desktop took the key.
    services_->input.events->awaitPosted(std::move(answered));
    return {};
  case DesktopCommand::spotlight:
    return notHere("Spotlight", services_->unavailableReason("Spotlight").value_or(noEquivalent));
  case DesktopCommand::lockScreen:
    if (auto why = services_->unavailableReason(SessionLock::serviceName))
      return notHere(SessionLock::serviceName, *why);
    return services_->lock->lock(std::move(answered));
  case DesktopCommand::missionControl:
    return notHere("Mission Control", services_->unavailableReason("Mission Control").value_or(noEquivalent));
  }
  return notHere("This command", noEquivalent);
}

} // namespace vesk::platform
