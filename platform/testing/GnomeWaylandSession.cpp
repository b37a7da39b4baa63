/*
 * Gives tests a whole GNOME Wayland desktop without a screen: a private session bus, a headless
 * mutter with XWayland, and windows started inside it. start checks for the needed programs, then
 * startAll brings up the bus, the compositor, the seat's devices and, if asked, the accessibility
 * bus, in that order because each step uses what the one before it left. What it learns on the way
 * (bus address, display names, authority file) is kept in the session, and environment() hands it
 * to whatever is started later. The methods that open a window go through startProgram, then poll
 * the program's output file, or the X server for xclock, until the window can be used. Their
 * programs belong to the caller, while the destructor ends the session's own processes.
 */
#include "platform/testing/GnomeWaylandSession.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <string_view>

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/QueueFactory.h"
#include "platform/testing/FixtureChild.h"
#include "test_support/BuildPaths.h"

extern char **environ;

namespace vesk::platform::testing {

namespace {

constexpr const char *remoteDesktopName = "org.gnome.Mutter.RemoteDesktop";

// Reads the file afresh at every call; a file that is not there gives no lines. The last element
// may be a line still being written, since getline also returns text without a newline at its end.
std::vector<std::string> sessionFileLines(const std::filesystem::path &path) {
  std::ifstream stream(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

std::string sessionFileText(const std::filesystem::path &path) {
  std::ifstream stream(path);
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// This process's environment without what names a desktop, a bus or the
// user's own folders: the session gives its own.
std::vector<std::string> cleanEnvironment() {
  // These are prefixes of NAME=value entries: with the equals sign one variable goes, while "XDG_"
  // takes the whole family, such as XDG_RUNTIME_DIR and XDG_SESSION_TYPE. environment() appends
  // its own values without looking for older ones, so a variable it sets must be dropped here or
  // the child would get it twice.
  constexpr std::string_view replaced[] = {"DISPLAY=",          "WAYLAND_DISPLAY=", "XAUTHORITY=",
                                           "HOME=",             "XDG_",             "DBUS_SESSION_BUS_ADDRESS=",
                                           "GDK_BACKEND=",      "QT_QPA_PLATFORM=", "GSETTINGS_BACKEND="};
  std::vector<std::string> variables;
  for (char **entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    if (std::none_of(std::begin(replaced), std::end(replaced),
                     [&](std::string_view name) { return text.starts_with(name); }))
      variables.emplace_back(text);
  }
  return variables;
}

// Runs a program to its end, quietly; its exit status, or -1.
int runQuietly(const std::vector<std::string> &arguments, const std::vector<std::string> &environment,
               const std::filesystem::path &log) {
  // Without an outputFd the program's standard output goes to the log together with its standard
  // error; xWindowGeometry relies on this to read what xwininfo prints.
  auto pid = spawnChild(arguments, environment, log);
  if (!pid)
    return -1;
  int status = 0;
  // Waits without a time limit and reaps the child. A program killed by a signal has no exit
  // status and so counts as -1, which callers comparing with 0 take as a failure.
  if (::waitpid(*pid, &status, 0) != *pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

// Calls a method on mutter's remote-desktop service and waits up to ten seconds. The caller owns
// the reply and must unref it; null means that the call failed, and the reason is dropped. A
// floating `parameters` is consumed by the call, and a null `replyType` accepts whatever type
// comes back.
GVariant *callSync(GDBusConnection *connection, const char *path, const char *interface, const char *member,
                   GVariant *parameters, const char *replyType) {
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(connection, remoteDesktopName, path, interface, member, parameters,
                                                replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  if (error)
    g_error_free(error);
  return reply;
}

// The first field names what is not installed. Failures of a program that was found leave that
// field empty, so the two kinds can be told apart.
XvfbStartFailure missing(const std::string &program, const std::string &package) {
  return {program, program + " is not installed (the Debian package " + package + ", scripts/debian-packages.txt)"};
}

// Asks the bus itself, which does not start the service in question. A call that fails counts as
// "no owner", so this can be polled while the service is still coming up.
bool nameHasOwner(GDBusConnection *connection, const char *name) {
  GVariant *owned = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  gboolean there = FALSE;
  if (owned) {
    g_variant_get(owned, "(b)", &there);
    g_variant_unref(owned);
  }
  return there == TRUE;
}

// at-spi's bus launcher, where Debian puts it.
constexpr const char *accessibilityLauncher = "/usr/libexec/at-spi-bus-launcher";

} // namespace

std::vector<std::string> SessionProgram::lines() const { return sessionFileLines(output_); }

// `after` is the number of lines to pass over: with three lines already written, 3 makes the
// fourth the first one looked at. Taking lines().size() before an action therefore keeps older,
// equal lines from matching.
bool SessionProgram::waitForLineAfter(std::size_t after, const std::function<bool(const std::string &line)> &match) {
  bool found = false;
  // The wait also stops when the program has ended, so its own result does not tell whether a line
  // matched; `found` does.
  eventually([&] {
    auto written = lines();
    for (std::size_t index = after; index < written.size(); ++index)
      if (match(written[index])) {
        found = true;
        return true;
      }
    return !process_.running();
  });
  return found;
}

bool SessionProgram::waitForLine(const std::function<bool(const std::string &line)> &match) {
  return waitForLineAfter(0, match);
}

core::Expected<std::unique_ptr<GnomeWaylandSession>, XvfbStartFailure>
GnomeWaylandSession::start(GnomeWaylandSessionOptions options) {
  // The launcher is required only when the option asks for it. These checks come before anything
  // is started, so that a missing program is reported by name and package rather than as a
  // compositor that failed to start.
  if (options.accessibilityBus && ::access(accessibilityLauncher, X_OK) != 0)
    return core::Unexpected(missing(accessibilityLauncher, "at-spi2-core"));
  if (!programOnPath("mutter"))
    return core::Unexpected(missing("mutter", "mutter"));
  if (!programOnPath("Xwayland"))
    return core::Unexpected(missing("Xwayland", "xwayland"));
  if (!programOnPath("dbus-daemon"))
    return core::Unexpected(missing("dbus-daemon", "dbus"));
  // Already owned by the pointer when startAll runs: a failure halfway destroys the session, and
  // the destructor ends what had been started.
  std::unique_ptr<GnomeWaylandSession> session(new GnomeWaylandSession(options));
  if (auto started = session->startAll(); !started)
    return core::Unexpected(started.error());
  return session;
}

// Picks from environment() rather than building its own list, so the values are the very ones that
// the session's programs get.
std::vector<std::string> GnomeWaylandSession::displayVariables() const {
  std::vector<std::string> kept;
  for (const auto &variable : environment())
    for (const char *name : {"DISPLAY=", "XAUTHORITY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=", "XDG_SESSION_TYPE="})
      if (variable.starts_with(name))
        kept.push_back(variable);
  return kept;
}

// Needs bus_, so it may be called only once startAll has set it. Until XWayland's display is
// known, DISPLAY and XAUTHORITY are left out altogether instead of being given empty.
std::vector<std::string> GnomeWaylandSession::environment() const {
  auto variables = cleanEnvironment();
  const auto home = home_.path();
  variables.insert(variables.end(), {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                     "XDG_CACHE_HOME=" + (home / "cache").string(),
                                     "XDG_DATA_HOME=" + (home / "data").string(),
                                     "XDG_RUNTIME_DIR=" + runtime_.path().string(), "XDG_SESSION_TYPE=wayland",
                                     "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
                                     // Settings live in memory: nothing writes a dconf database.
                                     "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1"});
  if (!xDisplay_.empty())
    variables.insert(variables.end(), {"DISPLAY=" + xDisplay_, "XAUTHORITY=" + xauthority_.string()});
  variables.push_back("WAYLAND_DISPLAY=" + waylandDisplay_);
  return variables;
}

core::Expected<void, XvfbStartFailure> GnomeWaylandSession::startAll() {
  auto failed = [](std::string message) { return core::Unexpected(XvfbStartFailure{{}, std::move(message)}); };
  // The compositor refuses a runtime folder that others may read.
  ::chmod(runtime_.path().c_str(), 0700);
  // The bus comes first: environment() reads its address, and mutter must find it there to offer
  // its services.
  auto bus = PrivateDBus::start();
  if (!bus)
    return failed("the session bus: " + bus.error());
  bus_ = std::move(*bus);

  auto variables = environment();
  // The compositor is the display: it is given none.
  std::erase_if(variables, [](const std::string &variable) {
    return variable.starts_with("DISPLAY=") || variable.starts_with("XAUTHORITY=") ||
           variable.starts_with("WAYLAND_DISPLAY=");
  });
  const auto log = home_.path() / "mutter.log";
  // A headless compositor has no screen of its own, so it is given a virtual one. startEventLogger
  // opens its window at this same 1280x800 so that places on the monitor and in the window agree;
  // the two sizes have to change together.
  auto pid = spawnChild({"mutter", "--headless", "--wayland", "--virtual-monitor", "1280x800",
                         "--wayland-display=" + waylandDisplay_},
                        variables, log);
  if (!pid)
    return failed(pid.error());
  compositor_ = FixtureProcess(*pid, log);

  // Ready once it serves Wayland, has opened XWayland's display (whose
  // authority file it writes in the runtime folder) and offers its
  // remote-desktop service.
  const std::regex publicDisplay("Using public X11 display (:[0-9]+)");
  // Each poll goes on from where the last one stopped, because the display, the authority file and
  // the connection are kept in members once found. A compositor that has ended also answers true,
  // to end the wait at once instead of using up its time.
  const bool ready = eventually([&] {
    if (!compositor_.running())
      return true;
    if (xDisplay_.empty()) {
      std::smatch found;
      // The match refers into this string, so it must be a named variable that outlives the
      // search. A log line "Using public X11 display :1" gives ":1".
      const std::string text = sessionFileText(log);
      if (std::regex_search(text, found, publicDisplay))
        xDisplay_ = found[1];
    }
    if (xauthority_.empty()) {
      std::error_code ignored;
      // With an error code, a folder that cannot be opened yields no entries instead of throwing,
      // and the next poll looks again.
      for (const auto &entry : std::filesystem::directory_iterator(runtime_.path(), ignored))
        if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth."))
          xauthority_ = entry.path();
    }
    if (xDisplay_.empty() || xauthority_.empty() || !std::filesystem::exists(runtime_.path() / waylandDisplay_))
      return false;
    if (!seatConnection_) {
      GError *error = nullptr;
      // A connection of the session's own, kept until the destructor: the remote-desktop session
      // that holds the seat's devices lasts only as long as it does. The message-bus flag makes
      // GIO register with the bus daemon, without which no calls could be sent to names on the
      // bus. When connecting fails the member stays null and the next poll tries again.
      seatConnection_ = g_dbus_connection_new_for_address_sync(
          bus_->address().c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (error)
        g_error_free(error);
      if (!seatConnection_)
        return false;
    }
    return nameHasOwner(seatConnection_, remoteDesktopName);
  });
  // Being ready is not enough, since the wait also ends with true when mutter has gone.
  if (!ready || !compositor_.running())
    return failed("mutter did not start: " + compositor_.ending() + "\n" + compositor_.log());
  if (auto given = giveTheSeatDevices(); !given)
    return given;
  if (options_.accessibilityBus)
    if (auto started = startAccessibilityBus(); !started)
      return started;
  return {};
}

// The headless seat gets its keyboard and pointer from events sent through a remote-desktop
// session, which is left open afterwards. Without the keyboard option no key is sent and the seat
// has only a pointer. Needs seatConnection_, and leaves seatSession_ for startEventLogger, which
// moves the pointer through it, and for remoteDesktopSessions, which leaves it out.
core::Expected<void, XvfbStartFailure> GnomeWaylandSession::giveTheSeatDevices() {
  auto failed = [](std::string message) { return core::Unexpected(XvfbStartFailure{{}, std::move(message)}); };
  GVariant *made = callSync(seatConnection_, "/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
                            "CreateSession", nullptr, "(o)");
  if (!made)
    return failed("mutter made no remote-desktop session for the seat's devices");
  const gchar *path = nullptr;
  g_variant_get(made, "(&o)", &path);
  // "&o" lends a pointer into the reply, so the path is copied before the reply is released.
  seatSession_ = path;
  g_variant_unref(made);
  const char *session = seatSession_.c_str();
  constexpr const char *sessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
  bool devices = true;
  auto call = [&](const char *member, GVariant *parameters) {
    GVariant *reply = callSync(seatConnection_, session, sessionInterface, member, parameters, nullptr);
    // One failed call is remembered while the later ones are still made; the result is looked at
    // once, after the last.
    devices = devices && reply;
    if (reply)
      g_variant_unref(reply);
  };
  call("Start", nullptr);
  if (options_.keyboard) {
    // Pressed and released straight away, so that no key is still held when a test begins.
    call("NotifyKeyboardKeysym", g_variant_new("(ub)", 0xffe1u, TRUE));
    call("NotifyKeyboardKeysym", g_variant_new("(ub)", 0xffe1u, FALSE));
  }
  // A motion of no distance brings in the pointer without moving it.
  call("NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0));
  if (!devices)
    return failed("mutter's remote-desktop session for the seat's devices did not start");
  return {};
}

core::Expected<void, XvfbStartFailure> GnomeWaylandSession::startAccessibilityBus() {
  auto failed = [](std::string message) { return core::Unexpected(XvfbStartFailure{{}, std::move(message)}); };
  // Checked here as well because start looks for the launcher only when the option is set.
  if (::access(accessibilityLauncher, X_OK) != 0)
    return core::Unexpected(missing(accessibilityLauncher, "at-spi2-core"));
  // A second call finds the launcher running and changes nothing.
  if (accessibilityLauncher_.running())
    return {};
  // The launcher is given no display: it would write the bus's address on
  // XWayland's root window, which nothing here reads.
  auto variables = environment();
  std::erase_if(variables, [](const std::string &variable) {
    return variable.starts_with("DISPLAY=") || variable.starts_with("XAUTHORITY=");
  });
  const auto log = home_.path() / "at-spi-bus-launcher.log";
  auto pid = spawnChild({accessibilityLauncher}, variables, log);
  if (!pid)
    return failed(pid.error());
  accessibilityLauncher_ = FixtureProcess(*pid, log);
  // Owning the name on the session bus is the sign that the launcher can be asked for its address.
  // As with mutter, an ended launcher also stops the wait, hence the second check of running()
  // below.
  const bool ready = eventually([&] {
    return !accessibilityLauncher_.running() || nameHasOwner(seatConnection_, "org.a11y.Bus");
  });
  if (!ready || !accessibilityLauncher_.running())
    return failed("the accessibility bus did not start: " + accessibilityLauncher_.ending() + "\n" +
                  accessibilityLauncher_.log());
  return {};
}

// Works only while the launcher runs. The call forbids auto-start, so that asking never makes the
// bus start a launcher by itself, with an environment the session did not choose; the answer is
// then an error.
core::Expected<std::string, std::string> GnomeWaylandSession::accessibilityBusAddress() const {
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(seatConnection_, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 10'000, nullptr, &error);
  if (!reply) {
    std::string why = error ? error->message : "no answer";
    if (error)
      g_error_free(error);
    return core::Unexpected("the accessibility bus's launcher did not tell its address: " + why);
  }
  const gchar *address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  std::string told = address ? address : "";
  g_variant_unref(reply);
  return told;
}

// Takes the session down in the reverse of the order in startAll, with the bus last because all
// the others are connected to it.
GnomeWaylandSession::~GnomeWaylandSession() {
  // The accessibility bus's launcher ends its bus, and the registry with it.
  accessibilityLauncher_.end();
  // The seat's session ends with its connection.
  if (seatConnection_) {
    g_dbus_connection_close_sync(seatConnection_, nullptr, nullptr);
    g_object_unref(seatConnection_);
  }
  // XWayland ends with the compositor.
  compositor_.end();
  bus_.reset();
}

core::Expected<std::unique_ptr<SessionProgram>, XvfbStartFailure>
GnomeWaylandSession::startProgram(const std::string &name, std::vector<std::string> arguments,
                                  std::vector<std::string> extraEnvironment) {
  auto program = std::make_unique<SessionProgram>();
  // The number counts all programs of the session, not those of one name, so two windows of the
  // same program get separate files: an xev numbered 3 writes xev-3.out and xev-3.log.
  const int index = ++programs_;
  program->output_ = home_.path() / (name + "-" + std::to_string(index) + ".out");
  const auto log = home_.path() / (name + "-" + std::to_string(index) + ".log");
  // Created here and handed to the child as its standard output, which is the file that lines()
  // reads; standard error goes to the log. Close-on-exec keeps this descriptor itself out of the
  // children, and the parent's copy is closed whether or not the start succeeds.
  const int output = ::open(program->output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (output < 0)
    return core::Unexpected(XvfbStartFailure{{}, "cannot write " + program->output_.string()});
  auto variables = environment();
  // Appended, not merged: a name that environment() already sets would be there twice. GDK_BACKEND
  // and QT_QPA_PLATFORM can be given here because cleanEnvironment has removed them.
  variables.insert(variables.end(), extraEnvironment.begin(), extraEnvironment.end());
  auto pid = spawnChild(arguments, variables, log, output);
  ::close(output);
  if (!pid)
    return core::Unexpected(XvfbStartFailure{{}, pid.error()});
  program->process_ = FixtureProcess(*pid, log);
  return program;
}

core::Expected<std::unique_ptr<SessionProgram>, XvfbStartFailure> GnomeWaylandSession::startEventLogger() {
  if (!programOnPath("weston-eventdemo"))
    return core::Unexpected(missing("weston-eventdemo", "weston"));
  // stdbuf: its lines go to a file, which the C library would otherwise
  // fill a buffer at a time.
  auto logger = startProgram("weston-eventdemo",
                             {"stdbuf", "-oL", "weston-eventdemo", "--title=events", "--width=1280", "--height=800",
                              "--no-border", "--log-key", "--log-button", "--log-axis", "--log-motion", "--log-focus"},
                             {"GDK_BACKEND=wayland"});
  if (!logger)
    return logger;
  // Its keyboard focus is logged with the pointer's place.
  if (options_.keyboard &&
      !(*logger)->waitForLine([](const std::string &line) { return line.starts_with("focus x:"); }))
    return core::Unexpected(XvfbStartFailure{{}, "weston-eventdemo never had the keyboard: " + (*logger)->log()});
  // The compositor zooms a new window in from half its size as it maps it
  // (its default plugin's effect, which no setting turns off), and a
  // pointer event meanwhile lands where the growing window then is, which
  // on a busy machine is a while: ready once the seat's pointer, sent to
  // the monitor's corner and then to (100, 100), is logged there.
  const std::string grown = "x: 100.000000, y: 100.000000";
  // Polls 0, 10, 20 and so on send the pointer and look at nothing; the nine between them only
  // read the log. Sending again is needed because a motion that arrived while the window was still
  // growing was logged at another place and is not repeated by itself.
  int polls = 0;
  const bool placed = eventually([&] {
    if (polls++ % 10 == 0) {
      // Only relative motions are sent, so the first one makes the start known: -5000 is more than
      // the monitor's width and height, and from (640, 400), say, the pointer stops at the corner
      // (0, 0). Adding 100 to both then gives (100, 100).
      for (double delta : {-5000.0, 100.0}) {
        GVariant *reply = callSync(seatConnection_, seatSession_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                                   "NotifyPointerMotionRelative", g_variant_new("(dd)", delta, delta), nullptr);
        if (reply)
          g_variant_unref(reply);
      }
      return false;
    }
    // Only motion lines count, since a focus line carries the pointer's place too.
    const auto lines = (*logger)->lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
      return line.starts_with("motion ") && line.find(grown) != std::string::npos;
    });
  });
  if (!placed)
    return core::Unexpected(XvfbStartFailure{{}, "weston-eventdemo's window never took the pointer where it is: " +
                                                     (*logger)->log()});
  return logger;
}

core::Expected<std::unique_ptr<SessionProgram>, XvfbStartFailure> GnomeWaylandSession::startXev() {
  if (!programOnPath("xev"))
    return core::Unexpected(missing("xev", "x11-utils"));
  // The structure events are what make xev print MapNotify, the line waited for below; the
  // keyboard events are for the test to read.
  auto xev = startProgram("xev", {"stdbuf", "-oL", "xev", "-event", "keyboard", "-event", "structure"}, {});
  if (!xev)
    return xev;
  if (!(*xev)->waitForLine([](const std::string &line) { return line.starts_with("MapNotify"); }))
    return core::Unexpected(XvfbStartFailure{{}, "xev's window was never mapped: " + (*xev)->log()});
  return xev;
}

core::Expected<std::unique_ptr<SessionProgram>, XvfbStartFailure> GnomeWaylandSession::startXClock() {
  if (!programOnPath("xclock"))
    return core::Unexpected(missing("xclock", "x11-apps"));
  // xclock's output is not used to tell when its window is there, so the X server is asked through
  // xwininfo instead.
  if (!programOnPath("xwininfo"))
    return core::Unexpected(missing("xwininfo", "x11-utils"));
  // Size first, then place: the clock is asked to cover 900 to 1100 across and 500 to 700 down,
  // inside the 1280x800 monitor.
  auto clock = startProgram("xclock", {"xclock", "-geometry", "200x200+900+500"}, {});
  if (!clock)
    return clock;
  if (!eventually([&] { return !xWindowGeometry("xclock").empty(); }))
    return core::Unexpected(XvfbStartFailure{{}, "xclock's window was never mapped: " + (*clock)->log()});
  return clock;
}

// Returns "x y width height" in XWayland's root coordinates, or an empty string when there is no
// window of that title or it is not viewable. Each call runs xwininfo to its end, so polling it
// starts a process every time.
std::string GnomeWaylandSession::xWindowGeometry(const std::string &title) const {
  const auto output = home_.path() / "xwininfo.out";
  std::error_code ignored;
  // Removed first, so that what is read below can only come from this run.
  std::filesystem::remove(output, ignored);
  if (runQuietly({"xwininfo", "-name", title}, environment(), output) != 0)
    return {};
  std::ifstream file(output);
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(file, line);) {
    // In "  Absolute upper-left X:  900" the name starts at 2 and the colon is at 23, giving the
    // key "Absolute upper-left X" and the value "900". Lines without a colon, or with nothing
    // before it, are passed over.
    const auto colon = line.find(':');
    const auto key = line.find_first_not_of(' ');
    if (colon == std::string::npos || key >= colon)
      continue;
    const auto value = line.find_first_not_of(' ', colon + 1);
    fields[line.substr(key, colon - key)] = value == std::string::npos ? "" : line.substr(value);
  }
  // A field that was not printed reads as empty here, so output without a map state counts as a
  // window that is not shown.
  if (fields["Map State"] != "IsViewable")
    return {};
  return fields["Absolute upper-left X"] + " " + fields["Absolute upper-left Y"] + " " + fields["Width"] + " " +
         fields["Height"];
}

std::string GnomeWaylandSession::gtk4Python() {
  // The Python that has GTK 4's introspection: the system's, whatever
  // comes first on PATH. Looked for once per session: a test that opens
  // eight windows would otherwise start GTK eight more times to ask.
  if (gtk4Python_)
    return *gtk4Python_;
  const auto probe = home_.path() / "python-probe.log";
  // The first candidate that both exists and can import GTK 4 wins; require_version raises an
  // error when that version's introspection is not installed, which makes the probe's exit status
  // non-zero.
  for (const std::string candidate : {"/usr/bin/python3", "python3"})
    if (programOnPath(candidate) &&
        runQuietly({candidate, "-c", "import gi; gi.require_version('Gtk', '4.0'); from gi.repository import Gtk"},
                   environment(), probe) == 0)
      return *(gtk4Python_ = candidate);
  // The empty answer is remembered as well, so later callers fail at once without probing again.
  return *(gtk4Python_ = std::string());
}

namespace {

// The GTK 4 windows draw with cairo, in memory: GTK's default, OpenGL, has
// no graphics card here and falls to Mesa's software rasteriser, which
// compiles its shaders anew in every window's process and costs more
// processor time than the rest of a test. What the tests look at (focus,
// text, the active window, accessibility) does not depend on how a window
// is drawn.
constexpr const char *gtk4Renderer = "GSK_RENDERER=cairo";

XvfbStartFailure noGtk4Python() {
  return XvfbStartFailure{"python3-gi", "python3 with GTK 4's introspection is not installed (the Debian packages "
                                        "python3-gi and gir1.2-gtk-4.0, scripts/debian-packages.txt)"};
}

} // namespace

core::Expected<std::unique_ptr<SessionProgram>, XvfbStartFailure>
GnomeWaylandSession::startTextEntry(std::chrono::milliseconds slow) {
  const std::string python = gtk4Python();
  if (python.empty())
    return core::Unexpected(noGtk4Python());
  // "-u" turns off Python's output buffering, so each line reaches the file as it is printed; the
  // waits depend on it. `slow` travels in the environment as whole milliseconds, 250 ms becoming
  // "250".
  auto entry = startProgram("text-entry", {python, "-u", vesk::testing::buildPath("VESK_GTK4_TEXT_ENTRY")},
                            {"GDK_BACKEND=wayland", gtk4Renderer,
                             "VESK_TEXT_ENTRY_SLOW_MS=" + std::to_string(slow.count())});
  if (!entry)
    return entry;
  // Waited for whatever the keyboard option says, unlike in startWindowLog and startQtWindow.
  if (!(*entry)->waitForLine([](const std::string &line) { return line == "focus in"; }))
    return core::Unexpected(XvfbStartFailure{{}, "the GTK 4 entry never had the keyboard: " + (*entry)->log()});
  return entry;
}

core::Expected<std::unique_ptr<SessionProgram>, XvfbStartFailure> GnomeWaylandSession::startWindowLog() {
  const std::string python = gtk4Python();
  if (python.empty())
    return core::Unexpected(noGtk4Python());
  // The id given here is also the bus name that activateWindowLogAction calls, so both must use
  // the same constant.
  auto log = startProgram("window-log", {python, "-u", vesk::testing::buildPath("VESK_GTK4_WINDOW_LOG"), windowLogId},
                          {"GDK_BACKEND=wayland", gtk4Renderer});
  if (!log)
    return log;
  // Without a keyboard on the seat GTK 4 never takes its window for active.
  const std::string ready = options_.keyboard ? "active window 1 true" : "shown window 1";
  if (!(*log)->waitForLine([&](const std::string &line) { return line == ready; }))
    return core::Unexpected(XvfbStartFailure{{}, "the window log's window never said \"" + ready +
                                                     "\": " + (*log)->log()});
  return log;
}

core::Expected<std::unique_ptr<SessionProgram>, XvfbStartFailure>
GnomeWaylandSession::startQtWindow(const std::string &name) {
  // Given to the probe and to the window alike, so that the probe fails where the window would.
  // The second variable keeps Qt's accessibility on without waiting for the desktop to report that
  // it is wanted.
  const std::vector<std::string> qtOnWayland{"QT_QPA_PLATFORM=wayland", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"};
  // Qt on Wayland, which python3-pyqt6 and qt6-wayland give, asked as the
  // window would be: a platform Qt cannot load ends the probe.
  auto variables = environment();
  variables.insert(variables.end(), qtOnWayland.begin(), qtOnWayland.end());
  const auto probe = home_.path() / "qt-probe.log";
  std::string python;
  // Stops at the first Python that works. The result is not kept, so each window started probes
  // again.
  for (const std::string candidate : {"/usr/bin/python3", "python3"})
    if (python.empty() && programOnPath(candidate) &&
        runQuietly({candidate, "-c", "from PyQt6.QtGui import QGuiApplication; QGuiApplication([])"}, variables,
                   probe) == 0)
      python = candidate;
  // The probe's own output is added because it holds Qt's reason, such as a platform plugin that
  // could not be loaded.
  if (python.empty())
    return core::Unexpected(XvfbStartFailure{
        "python3-pyqt6", "Qt 6 on Wayland through Python is not installed (the Debian packages python3-pyqt6 and "
                         "qt6-wayland, scripts/debian-packages.txt): " + sessionFileText(probe)});
  auto window = startProgram("qt-window", {python, "-u", vesk::testing::buildPath("VESK_QT6_WINDOW"), name},
                             qtOnWayland);
  if (!window)
    return window;
  // Without a keyboard there is no line to wait for, and the program is returned as soon as its
  // process has started, perhaps before its window is there.
  if (options_.keyboard && !(*window)->waitForLine([](const std::string &line) { return line == "active true"; }))
    return core::Unexpected(XvfbStartFailure{{}, "the Qt window never became active: " + (*window)->log()});
  return window;
}

core::Expected<std::unique_ptr<SessionProgram>, XvfbStartFailure>
GnomeWaylandSession::startAccessibleFlood(std::size_t windows) {
  const std::string python = gtk4Python();
  if (python.empty())
    return core::Unexpected(noGtk4Python());
  auto flood = startProgram("flood", {python, "-u", vesk::testing::buildPath("VESK_ACCESSIBLE_FLOOD"),
                                      std::to_string(windows)},
                            {});
  if (!flood)
    return flood;
  // The number of windows is passed on as an argument, and the program is returned only after its
  // "ready " line, so a test does not begin while the flood is still being set up.
  if (!(*flood)->waitForLine([](const std::string &line) { return line.starts_with("ready "); }))
    return core::Unexpected(XvfbStartFailure{{}, "the flood never reached the accessibility bus: " + (*flood)->log()});
  return flood;
}

// Success means that the program answered the call, not that the window is there; that has to be
// read from the program's own lines.
core::Expected<void, std::string> GnomeWaylandSession::openWindowLogWindow() const {
  return activateWindowLogAction("new-window");
}

core::Expected<void, std::string> GnomeWaylandSession::closeWindowLogWindow() const {
  return activateWindowLogAction("close-window");
}

core::Expected<void, std::string> GnomeWaylandSession::activateWindowLogAction(const char *name) const {
  // GApplication exports its actions under a path made from its id: "org.example.Log" would be at
  // "/org/example/Log". GIO also turns a hyphen into an underscore, which is not done here, so the
  // id must have none.
  std::string path = "/" + std::string(windowLogId);
  std::replace(path.begin(), path.end(), '.', '/');
  GError *error = nullptr;
  // The two null arguments stand for empty arrays: the action takes no parameter, and there is no
  // platform data.
  GVariant *reply = g_dbus_connection_call_sync(
      seatConnection_, windowLogId, path.c_str(), "org.gtk.Actions", "Activate",
      g_variant_new("(sava{sv})", name, nullptr, nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  if (!reply) {
    std::string why = error ? error->message : "no answer";
    if (error)
      g_error_free(error);
    return core::Unexpected("the window log did not take its action " + std::string(name) + ": " + why);
  }
  g_variant_unref(reply);
  return {};
}

// Writes a desktop entry through which something other than startProgram can launch the window
// log. The file is named after the program's id, which is how a desktop matches a Wayland window
// to its entry, and the settings go through env on the Exec line because startProgram is not there
// to give them.
core::Expected<void, std::string>
GnomeWaylandSession::writeWindowLogEntry(const std::filesystem::path &applicationsFolder,
                                         const std::filesystem::path &logFile,
                                         std::chrono::milliseconds busyOnceActive) {
  const std::string python = gtk4Python();
  if (python.empty())
    return core::Unexpected(noGtk4Python().message);
  std::error_code error;
  // The error is not looked at: if the folder could not be made, the stream below fails to open
  // and the check after the flush reports it.
  std::filesystem::create_directories(applicationsFolder, error);
  std::ofstream entry(applicationsFolder / (std::string(windowLogId) + ".desktop"));
  entry << "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Window Log\n"
           "Exec=env GDK_BACKEND=wayland "
        << gtk4Renderer << " VESK_WINDOW_LOG_BUSY_MS="
        << busyOnceActive.count() << " " << python << " -u " << vesk::testing::buildPath("VESK_GTK4_WINDOW_LOG") << " " << windowLogId << " "
        << logFile.string()
        << "\n"
           "DBusActivatable=false\n";
  // Flushed before the check, since a write error such as a full disk may only show when the
  // buffer goes out.
  entry.flush();
  if (!entry)
    return core::Unexpected("cannot write the window log's entry in " + applicationsFolder.string());
  return {};
}

core::Expected<AtspiFrontWindowReader::Options, std::string> GnomeWaylandSession::frontWindowReaderOptions() const {
  auto address = accessibilityBusAddress();
  if (!address)
    return core::Unexpected(address.error());
  AtspiFrontWindowReader::Options options;
  options.program = vesk::testing::buildPath("VESK_FRONT_WINDOW_PROGRAM");
  // The address is asked for once and copied into the function, which therefore does not refer to
  // the session. It is good only for as long as this launcher's bus runs.
  options.busAddress = [address = *address]() -> core::Expected<std::string, std::string> { return address; };
  options.queues = core::systemQueues();
  return options;
}

// Lists the sessions that others have opened, by reading the child nodes from the introspection of
// their common parent. The session made for the seat's devices is left out, so an empty list means
// that nobody else has one.
core::Expected<std::vector<std::string>, std::string> GnomeWaylandSession::remoteDesktopSessions() const {
  GVariant *reply = callSync(seatConnection_, "/org/gnome/Mutter/RemoteDesktop/Session",
                             "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
  if (!reply)
    return core::Unexpected(std::string("mutter did not list its remote-desktop sessions"));
  const gchar *xml = nullptr;
  g_variant_get(reply, "(&s)", &xml);
  std::vector<std::string> sessions;
  const std::regex child("<node name=\"([^\"]+)\"");
  // The regex iterators point into this copy, so it has to outlive the loop. A child <node
  // name="u1"> gives the path ending in "/Session/u1"; a node without a name does not match.
  const std::string text = xml;
  for (auto found = std::sregex_iterator(text.begin(), text.end(), child); found != std::sregex_iterator(); ++found) {
    const std::string path = "/org/gnome/Mutter/RemoteDesktop/Session/" + (*found)[1].str();
    if (path != seatSession_)
      sessions.push_back(path);
  }
  g_variant_unref(reply);
  return sessions;
}

} // namespace vesk::platform::testing
