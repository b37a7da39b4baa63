#include "platform/desktop/LinuxDesktop.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <utility>

#include <gio/gio.h>

#include "core/Error.h"
#include "platform/accessibility/UnavailableAccessibility.h"
#include "platform/applications/DesktopApplications.h"
#include "platform/accessibility/X11WindowAccessibility.h"
#include "platform/audio/PulseAudioConnection.h"
#include "platform/audio/PulseAudioInput.h"
#include "platform/audio/PulseAudioOutput.h"
#include "platform/audio/UnavailableAudio.h"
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
#include "platform/workspace/X11ClientWindows.h"
#include "platform/workspace/X11Workspace.h"
#include "platform/x11/X11Backlight.h"
#include "platform/x11/X11DesktopCommands.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/XcbConnection.h"

namespace vesk::platform {

// The readings of the application entries as the main executor sees them.
struct LinuxDesktopApplicationsReadings {
  LinuxDesktop::ApplicationsObserver observer;
  std::optional<DesktopApplicationsRead> last;
};

struct LinuxDesktop::Services {
  core::Executor *main = nullptr;
  // Where the services report what fails after they answered.
  std::shared_ptr<DesktopFailures> failures;
  std::shared_ptr<PulseAudioConnection> sound;
  std::shared_ptr<XcbConnection> x;
  // The system refused the display's connection a thread.
  std::optional<core::ThreadRefused> displayRefused;
  std::shared_ptr<X11Monitors> monitors;
  std::shared_ptr<X11ClientWindows> windows;
  std::shared_ptr<DesktopApplications> applications;
  // Main executor only.
  std::shared_ptr<LinuxDesktopApplicationsReadings> readings = std::make_shared<LinuxDesktopApplicationsReadings>();
  std::shared_ptr<X11InputEvents> x11Input;
  std::shared_ptr<InputEventService> input;
  std::unique_ptr<AccessibilityService> accessibility;
  std::unique_ptr<Workspace> workspace;
  std::unique_ptr<Pasteboard> pasteboard;
  std::unique_ptr<Pasteboard> primarySelection;
  std::unique_ptr<AudioOutput> audioOutput;
  std::unique_ptr<AudioInput> audioInput;
  std::unique_ptr<DisplayPower> displayPower;
  std::unique_ptr<ScreenService> screens;
  std::unique_ptr<X11DesktopCommands> commands;
  // Declared before its services, so it outlives them: each releases what
  // it holds on the bus thread when it goes.
  std::shared_ptr<DBusBuses> buses;
  std::unique_ptr<PowerAssertions> powerAssertions;
  std::unique_ptr<SessionMediaKeys> mediaKeys;
  std::shared_ptr<X11Backlight> x11Backlight;
  std::shared_ptr<SessionLock> lock;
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
  unsigned sessionWatch = 0;
  unsigned systemWatch = 0;

  void available(std::string service, std::string backend) {
    status.push_back(DesktopServiceStatus{std::move(service), std::move(backend), {}});
  }
  void unavailable(std::string service, std::string reason) {
    status.push_back(DesktopServiceStatus{std::move(service), {}, std::move(reason)});
  }
};

namespace {

constexpr const char *mprisBackend = "MPRIS on the session bus";

// The services that come and go with the sound server or a bus, whose
// lines say what holds now; each with the service its failures name (none
// for the sound server's, whose connection tells of its loss itself).
struct ComingAndGoing {
  const char *line;
  std::optional<DesktopService> service;
};
constexpr std::array<ComingAndGoing, 5> comingAndGoing{{
    {"Volume", std::nullopt},
    {"Microphones", std::nullopt},
    {keepAwakeService.data(), DesktopService::keepAwake},
    {"Media keys", DesktopService::mediaKeys},
    {"Lock screen", DesktopService::lockScreen},
}};

// The services on the session and system buses, each with its status line.
void openSessionServices(LinuxDesktop::Services &services, const DBusBusAddresses &addresses,
                         const std::filesystem::path &sysfsRoot) {
  services.buses = DBusBuses::open(addresses);
  const auto &buses = services.buses;
  if (auto power = SessionPowerAssertions::open(buses, services.failures, services.main)) {
    services.available(std::string(keepAwakeService), (*power)->description());
    services.powerAssertions = std::move(*power);
  } else {
    services.unavailable(std::string(keepAwakeService), power.error());
    services.powerAssertions = std::make_unique<UnavailablePowerAssertions>(power.error());
  }
  services.mediaKeys = SessionMediaKeys::open(buses, sysfsRoot, services.failures, services.main);
  if (services.mediaKeys->hasSessionBus())
    services.available("Media keys", mprisBackend);
  else
    services.unavailable("Media keys", buses->sessionUnavailableReason());
  if (const auto &backlight = services.mediaKeys->backlight()) {
    services.available("Brightness", "logind on the system bus (backlight " + *backlight + ")");
  } else if (services.x11Backlight && services.x11Backlight->output()) {
    services.mediaKeys->setBrightnessFallback(
        [backlight = services.x11Backlight](int direction) { backlight->step(direction); });
    services.available("Brightness", "RandR's backlight property of X output " + *services.x11Backlight->output());
  } else {
    services.unavailable("Brightness", SessionMediaKeys::noBacklight);
  }
  services.lock = SessionLock::open(buses, services.failures, services.main);
  if (auto why = services.lock->unavailableReason())
    services.unavailable("Lock screen", *why);
  else
    services.available("Lock screen", services.lock->description());
}

// What opening the services that need the X display found there, for their
// status lines.
struct DisplayServicesFound {
  // " on :1".
  std::string on;
  bool canPost = false;
  bool wayland = false;
  std::optional<std::string> displaySleepUnavailable;
  std::optional<std::string> showDesktopUnavailable;
  std::optional<std::string> windowsUnavailable;
  std::optional<std::string> clipboardUnavailable;
};

// A status line's sentence: what answers, or why nothing does.
using StatusSentence = core::Expected<std::string, std::string>;

StatusSentence answeredBy(const std::optional<std::string> &unavailable, std::string backend) {
  if (unavailable)
    return core::Unexpected(*unavailable);
  return backend;
}

struct DisplayServiceRow {
  const char *service;
  // On a display: whether the service is available there, with its sentence.
  StatusSentence (*onDisplay)(const DisplayServicesFound &found);
  // Without a display the service is unavailable: the display's error, then this.
  const char *withoutDisplay;
};

// The services that need the X display, in the order of their status lines
// (the order `serviceStatus` gives and the host prints), each line written
// from here once the display's services are open, or found missing.
const std::array<DisplayServiceRow, 9> displayServiceRows{{
    {"Input",
     [](const DisplayServicesFound &found) -> StatusSentence {
       // Without XTest nothing can be posted, on a Wayland session too.
       if (!found.canPost)
         return core::Unexpected("the X server" + found.on + " has no XTest");
       if (found.wayland)
         return "X11 with XTest" + found.on + ", which reaches only XWayland windows on this Wayland session";
       return "X11 with XTest" + found.on;
     },
     ""},
    {"Screens", [](const DisplayServicesFound &found) -> StatusSentence { return "X11 RandR" + found.on; }, ""},
    {"Display sleep",
     [](const DisplayServicesFound &found) { return answeredBy(found.displaySleepUnavailable, "X11 DPMS" + found.on); },
     ""},
    {"Show desktop",
     [](const DisplayServicesFound &found) {
       return answeredBy(found.showDesktopUnavailable, "EWMH's _NET_SHOWING_DESKTOP" + found.on);
     },
     ""},
    {"Windows", [](const DisplayServicesFound &found) { return answeredBy(found.windowsUnavailable, "EWMH" + found.on); },
     ""},
    {"Workspace",
     [](const DisplayServicesFound &found) {
       return answeredBy(found.windowsUnavailable, "EWMH" + found.on + " (running applications)");
     },
     ""},
    // The entries themselves need no display, but what they start does.
    {"Applications",
     [](const DisplayServicesFound &found) {
       return answeredBy(found.windowsUnavailable,
                         "desktop entries (being read), launched through GIO, icons from the icon themes");
     },
     "; the entries' programs need one for their windows"},
    {"Links",
     [](const DisplayServicesFound &found) {
       return answeredBy(found.windowsUnavailable, "the application registered for each URL scheme");
     },
     ""},
    {"Clipboard",
     [](const DisplayServicesFound &found) {
       return answeredBy(found.clipboardUnavailable, "X11 CLIPBOARD selection" + found.on);
     },
     ""},
}};

} // namespace

std::unique_ptr<LinuxDesktop> LinuxDesktop::open(core::Executor &mainExecutor, const std::string &displayName,
                                                 const DBusBusAddresses &buses,
                                                 const std::filesystem::path &sysfsRoot) {
  auto services = std::make_unique<Services>();
  services->main = &mainExecutor;
  services->failures = DesktopFailures::make(mainExecutor);
  services->self = std::make_shared<LinuxDesktop *>(nullptr);
  services->toMain = std::make_shared<core::AnswerPoster>(&mainExecutor);
  auto connected = displayName.empty()
                       ? core::Expected<std::shared_ptr<XcbConnection>, XcbConnection::OpenFailure>(
                             core::Unexpected(XcbConnection::OpenFailure{"no display", std::nullopt}))
                       : XcbConnection::connect(displayName);
  if (!connected)
    services->displayRefused = connected.error().threadRefused;
  auto x = connected ? core::Expected<std::shared_ptr<XcbConnection>, std::string>(*connected)
                     : core::Expected<std::shared_ptr<XcbConnection>, std::string>(
                           core::Unexpected(std::move(connected.error().reason)));
  DisplayServicesFound found;
  if (x) {
    services->x = *x;
    found.on = " on " + services->x->displayName();
    services->monitors = X11Monitors::start(services->x);
    services->x11Backlight = X11Backlight::start(services->x);
    auto input = X11InputEvents::start(services->monitors);
    found.canPost = input->canPost();
    found.wayland = isWaylandSession();
    services->x11Input = input;
    services->input = std::move(input);
    services->screens = std::make_unique<X11Screens>(services->monitors);
    auto power = X11DisplayPower::start(services->x);
    found.displaySleepUnavailable = power->unavailableReason();
    services->displayPower = std::move(power);
    services->commands = std::make_unique<X11DesktopCommands>(services->x);
    found.showDesktopUnavailable = services->commands->showDesktopUnavailableReason();
  } else {
    services->input = std::make_shared<UnavailableInputEvents>();
    services->screens = std::make_unique<UnavailableScreens>();
    services->displayPower = std::make_unique<UnavailableDisplayPower>();
  }
  if (x) {
    // The entries are read before the windows, whose identifiers they give.
    DesktopApplications::Options options;
    options.entries = DesktopEntrySearch::fromEnvironment();
    options.icons = IconThemeSearch::fromEnvironment(options.entries.dataFolders);
    options.launchEnvironment = {{"DISPLAY", services->x->displayName()}};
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
        if (locked->observer)
          locked->observer(read);
      });
    };
    services->applications = DesktopApplications::start(std::move(options));
    auto lookup = [applications = std::weak_ptr<DesktopApplications>(services->applications)](
                      const WindowClass &windowClass) -> std::optional<std::string> {
      auto entries = applications.lock();
      return entries ? entries->idForWindowClass(windowClass.instance, windowClass.className) : std::nullopt;
    };
    auto windows = X11ClientWindows::start(services->monitors, lookup);
    if (windows) {
      services->windows = *windows;
      // Asked before every window action and pointer step.
      auto trusted = [input = std::weak_ptr<X11InputEvents>(services->x11Input)] {
        auto events = input.lock();
        return events && events->trusted();
      };
      services->accessibility = std::make_unique<X11WindowAccessibility>(services->windows, trusted);
      services->workspace = std::make_unique<X11Workspace>(services->windows, mainExecutor, services->applications);
    } else {
      found.windowsUnavailable = windows.error();
      services->accessibility = std::make_unique<UnavailableAccessibility>();
      services->workspace = std::make_unique<UnavailableWorkspace>(mainExecutor, windows.error());
    }
    auto clipboard = X11Pasteboard::start(services->x);
    if (clipboard) {
      services->pasteboard = std::move(*clipboard);
      if (auto primary = X11Pasteboard::start(services->x, X11Selection::primary))
        services->primarySelection = std::move(*primary);
    } else {
      found.clipboardUnavailable = clipboard.error();
      services->pasteboard = std::make_unique<UnavailablePasteboard>();
    }
  } else {
    services->accessibility = std::make_unique<UnavailableAccessibility>();
    services->workspace = std::make_unique<UnavailableWorkspace>(mainExecutor, x.error());
    services->pasteboard = std::make_unique<UnavailablePasteboard>();
  }
  for (const auto &row : displayServiceRows) {
    if (!x) {
      services->unavailable(row.service, x.error() + row.withoutDisplay);
    } else if (auto sentence = row.onDisplay(found)) {
      services->available(row.service, std::move(*sentence));
    } else {
      services->unavailable(row.service, std::move(sentence).error());
    }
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
    const bool there = services->sound->state().connected;
    for (const char *service : {"Volume", "Microphones"})
      if (there)
        services->available(service, "PulseAudio server at " + services->sound->serverName());
      else
        services->unavailable(service, services->sound->unavailableReason().value_or("no sound server"));
  } else {
    services->audioOutput = std::make_unique<UnavailableAudioOutput>();
    services->unavailable("Volume", sound.error());
    services->audioInput = std::make_unique<UnavailableAudioInput>(mainExecutor, sound.error());
    services->unavailable("Microphones", sound.error());
  }
  openSessionServices(*services, buses, sysfsRoot);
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

void LinuxDesktop::noteComingAndGoing() {
  for (const auto &line : serviceStatus()) {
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
    // cause, however often.
    services_->failures->back(line.line() + (seen.ever ? " (back)" : ""));
    seen.ever = true;
  }
}

void LinuxDesktop::noteSoundServerLost() {
  for (const char *service : {"Volume", "Microphones"})
    services_->seen[service].available = false;
}

AccessibilityService &LinuxDesktop::accessibility() { return *services_->accessibility; }
InputEventService &LinuxDesktop::input() { return *services_->input; }
Workspace &LinuxDesktop::workspace() { return *services_->workspace; }
Pasteboard &LinuxDesktop::pasteboard() { return *services_->pasteboard; }
Pasteboard *LinuxDesktop::primarySelection() { return services_->primarySelection.get(); }
AudioOutput &LinuxDesktop::audioOutput() { return *services_->audioOutput; }
AudioInput &LinuxDesktop::audioInput() { return *services_->audioInput; }
PowerAssertions &LinuxDesktop::power() { return *services_->powerAssertions; }
DisplayPower &LinuxDesktop::displayPower() { return *services_->displayPower; }
ScreenService &LinuxDesktop::displays() { return *services_->screens; }
MediaKeys &LinuxDesktop::mediaKeys() { return *services_->mediaKeys; }
std::vector<DesktopServiceStatus> LinuxDesktop::serviceStatus() const {
  // The lines of services that come and go (the window manager, the sound
  // server) say what holds now.
  auto status = services_->status;
  const bool soundThere = services_->sound && services_->sound->state().connected;
  for (auto &line : status) {
    std::optional<std::string> reason;
    std::string backend;
    if (line.service == "Show desktop" && services_->commands) {
      reason = services_->commands->showDesktopUnavailableReason();
      backend = "EWMH's _NET_SHOWING_DESKTOP on " + services_->x->displayName();
    } else if ((line.service == "Volume" || line.service == "Microphones") && services_->sound) {
      if (!soundThere)
        reason = services_->sound->unavailableReason().value_or("no sound server");
      // The server found first, or the one found later.
      backend = "PulseAudio server at " + services_->sound->serverName();
    } else if (line.service == keepAwakeService && !line.backend.empty()) {
      // Chosen at start; the bus it speaks on may go and come back.
      reason = services_->powerAssertions->unavailableReason();
      backend = line.backend;
    } else if (line.service == "Lock screen" && services_->lock) {
      reason = services_->lock->unavailableReason();
      backend = services_->lock->description();
    } else if (line.service == "Media keys" && services_->buses) {
      if (auto why = services_->buses->sessionUnavailableReason(); !why.empty())
        reason = why;
      backend = mprisBackend;
    } else {
      continue;
    }
    line.backend = reason ? std::string() : std::move(backend);
    line.unavailableReason = reason.value_or("");
  }
  return status;
}

std::optional<std::string> LinuxDesktop::commandDoneText(DesktopCommand command) const {
  if (command == DesktopCommand::screenshot && services_->commands)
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

void LinuxDesktop::performCommandAndAwait(DesktopCommand command, CommandAnswered answered) {
  if (command != DesktopCommand::lockScreen)
    return answered(performCommand(command));
  services_->lock->lockAndAwait([answered = std::move(answered)](auto outcome) {
    answered(std::optional<core::Expected<void, std::string>>(std::move(outcome)));
  });
}

std::optional<std::string> LinuxDesktop::commandUnavailableReason(DesktopCommand command) const {
  if (command == DesktopCommand::lockScreen)
    return services_->lock->unavailableReason();
  return std::nullopt;
}

std::optional<core::Expected<void, std::string>> LinuxDesktop::performCommand(DesktopCommand command) {
  auto notHere = [](std::string_view what, std::string_view why) -> core::Expected<void, std::string> {
    return core::Unexpected(core::notAvailableSentence(what, why));
  };
  constexpr const char *noEquivalent = "this desktop has no equivalent";
  switch (command) {
  case DesktopCommand::showDesktop:
    if (!services_->commands)
      return notHere("Show desktop", "no display");
    if (services_->commands->toggleShowingDesktop())
      return core::Expected<void, std::string>();
    return notHere("Show desktop",
                   services_->commands->showDesktopUnavailableReason().value_or("the X connection is lost"));
  case DesktopCommand::screenshot:
    // The Print key is input: without XTest it cannot be sent.
    if (!services_->commands)
      return notHere("Screenshot", "no display");
    if (!services_->x11Input || !services_->x11Input->canPost())
      return notHere("Screenshot", "the X server on " + services_->x->displayName() + " has no XTest");
    if (services_->commands->pressPrintKey())
      return core::Expected<void, std::string>();
    return notHere("Screenshot", "the Print key could not be sent");
  case DesktopCommand::spotlight:
    return notHere("Spotlight", noEquivalent);
  case DesktopCommand::lockScreen:
    return services_->lock->lock();
  case DesktopCommand::missionControl:
    return notHere("Mission Control", noEquivalent);
  case DesktopCommand::siri:
    return notHere("Siri", noEquivalent);
  }
  return notHere("This command", noEquivalent);
}

} // namespace vesk::platform
