/*
 * Runs D-Bus daemons on sockets in private folders, with scripted services on them whose recorded
 * calls a test reads back. A daemon or service is spawned with its output in a log of its own,
 * then polled until it reports itself up or has exited, so a failed start carries that log in its
 * error. A service is driven in two ways: by arguments at launch, and afterwards by calls to its
 * control object over the bus. The daemon must be listening before a service starts, since the
 * service is handed the bus address on its command line.
 */
#include "platform/testing/PrivateDBus.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/dbus/DBusConnection.h"
#include "platform/testing/FixtureChild.h"
#include "test_support/BuildPaths.h"

namespace vesk::platform::testing {

namespace {

// Starts `program` with `arguments` and this process's environment, its
// output and errors in `log`.
core::Expected<pid_t, std::string> startBusChild(const std::string &program, const std::vector<std::string> &arguments,
                                                 const std::filesystem::path &log) {
  // The program's name goes first, as a child's argument list expects argv[0] before the real
  // arguments.
  std::vector<std::string> all{program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  // The environment is copied at the time of the call, so a variable the test sets later does not
  // reach a child that already runs.
  std::vector<std::string> environment;
  for (char **variable = environ; *variable; ++variable)
    environment.emplace_back(*variable);
  return spawnChild(all, environment, log);
}

// Reads the file afresh on every call, which is what lets callers poll a file still being written.
// A missing file gives no lines, and a last line without its newline is returned as it stands,
// possibly half written.
std::vector<std::string> fileLines(const std::filesystem::path &path) {
  std::ifstream stream(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

// The word given to the service program after --role, also used in its start failure message. A
// value outside the enumerators gives an empty string.
std::string roleName(TestDBusRole role) {
  switch (role) {
  case TestDBusRole::mprisPlayer:
    return "mpris";
  case TestDBusRole::screenSaver:
    return "screensaver";
  case TestDBusRole::logind:
    return "logind";
  case TestDBusRole::remoteDesktop:
    return "remote-desktop";
  case TestDBusRole::secretService:
    return "secrets";
  }
  return {};
}

} // namespace

std::vector<std::string> TestDBusService::lines() const { return fileLines(recordFile_); }

// Every try looks through the whole record from its start, so a line written before this call
// satisfies it too, and `match` may see the same line many times.
bool TestDBusService::waitForLine(const std::function<bool(const std::string &line)> &match) const {
  return eventually([&] {
    for (const auto &line : lines())
      if (match(line))
        return true;
    return false;
  });
}

// Searching backwards from position 0 can match at the very start alone: "Play" finds "Play" and
// "PlayPause" but not "StopPlay". An empty prefix keeps all lines.
std::vector<std::string> TestDBusService::linesStartingWith(const std::string &prefix) const {
  std::vector<std::string> matching;
  for (auto &line : lines())
    if (line.rfind(prefix, 0) == 0)
      matching.push_back(line);
  return matching;
}

core::Expected<std::unique_ptr<PrivateDBus>, std::string> PrivateDBus::start() {
  if (!programOnPath("dbus-daemon"))
    return core::Unexpected(std::string("dbus-daemon is not installed"));
  std::unique_ptr<PrivateDBus> bus(new PrivateDBus());
  if (auto launched = bus->launch(); !launched)
    return core::Unexpected(launched.error());
  return bus;
}

// Serves both the first start and a restart. The socket's path is the same each time, so clients
// that kept the address can connect again after a restart.
core::Expected<void, std::string> PrivateDBus::launch() {
  const auto socket = folder_ / "bus";
  const auto config = folder_ / "bus.conf";
  {
    // Anyone on the bus may own any name and call anything: the only peers
    // are the test's own processes, and the socket is in a private folder.
    std::ofstream out(config);
    // The stream lives in a block of its own so that the file is flushed and closed before the
    // daemon is started to read it.
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path="
        << socket.string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
  }
  // A killed daemon leaves its socket behind.
  std::error_code ignored;
  // On a first launch there is nothing to remove, which is no error here. A leftover file would
  // keep the new daemon from binding to the path.
  std::filesystem::remove(socket, ignored);
  // Numbered by launch: a restart writes to dbus-daemon-2.log, so the wait below cannot take the
  // first daemon's address line for the new one's.
  const auto log = folder_ / ("dbus-daemon-" + std::to_string(++daemons_) + ".log");
  // The daemon prints its address once it listens.
  auto pid = startBusChild("dbus-daemon", {"--config-file=" + config.string(), "--nofork", "--print-address=1"}, log);
  if (!pid)
    return core::Unexpected(pid.error());
  daemon_ = FixtureProcess(*pid, log);
  // The wait also ends when the daemon has exited, so that a refused configuration fails at once
  // and not after the full wait. That is why the result alone does not prove a start and running()
  // is asked again afterwards.
  const bool listening = eventually([&] {
    for (const auto &line : fileLines(log))
      if (line.rfind("unix:", 0) == 0)
        return true;
    return !daemon_.running();
  });
  if (!listening || !daemon_.running())
    return core::Unexpected("dbus-daemon did not start: " + daemon_.log());
  // Built from the path, not taken from the printed line, which also carries a guid that is new
  // for each daemon and would make a kept address invalid after a restart.
  address_ = "unix:path=" + socket.string();
  return {};
}

// SIGKILL leaves the daemon no time to say goodbye to its clients or to clean up, as in a crash.
void PrivateDBus::kill() {
  daemon_.kill(SIGKILL);
  daemon_.end();
}

// Brings back the daemon alone: services that were on the former bus are not started again.
core::Expected<void, std::string> PrivateDBus::restart() { return launch(); }

// Lists the rules of all connections, then asks the bus for each connection's process id and keeps
// the rules of those owned by `process`. A process with several connections gets the rules of all
// of them in one list. It needs a daemon built with its statistics interface; without that the
// first call fails and an error is returned.
core::Expected<std::vector<std::string>, std::string> PrivateDBus::matchRulesOf(pid_t process) const {
  auto connection = DBusConnection::connect(address_);
  if (!connection)
    return core::Unexpected(std::string("the bus does not answer"));
  // Any failure, a timeout of ten seconds or a reply of another type included, comes back as null.
  // The expected type is checked by the call, so the unpacking below can rely on it. A floating
  // `parameters` is consumed by the call, and the reply is released with the shared pointer.
  auto ask = [&](const char *interface, const char *member, GVariant *parameters,
                 const char *replyType) -> std::shared_ptr<GVariant> {
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync((*connection)->get(), "org.freedesktop.DBus",
                                                  "/org/freedesktop/DBus", interface, member, parameters,
                                                  G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr,
                                                  &error);
    if (error)
      g_error_free(error);
    return reply ? std::shared_ptr<GVariant>(reply, g_variant_unref) : nullptr;
  };
  auto all = ask("org.freedesktop.DBus.Debug.Stats", "GetAllMatchRules", nullptr, "(a{sas})");
  if (!all)
    return core::Unexpected(std::string("the bus did not list its match rules"));
  std::vector<std::string> rules;
  GVariantIter *connections = nullptr;
  // Allocates an iterator that this function must free, as it does after the loop.
  g_variant_get(all.get(), "(a{sas})", &connections);
  const gchar *name = nullptr;
  GVariantIter *itsRules = nullptr;
  // `name` points into the reply and is not to be freed. The loop releases `itsRules` itself when
  // it goes on, so leaving it early with a break would leak that iterator.
  while (g_variant_iter_loop(connections, "{&sas}", &name, &itsRules)) {
    // A connection may have closed since the list was made. There is then no owner, and its rules
    // are left out; testing `owner` as well keeps the pid's initial 0 from being compared as if it
    // were an answer.
    auto owner = ask("org.freedesktop.DBus", "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
    guint32 pid = 0;
    if (owner)
      g_variant_get(owner.get(), "(u)", &pid);
    const gchar *rule = nullptr;
    // The loop frees each connection's iterator before the next.
    while (g_variant_iter_next(itsRules, "&s", &rule))
      if (owner && static_cast<pid_t>(pid) == process)
        rules.emplace_back(rule);
  }
  g_variant_iter_free(connections);
  return rules;
}

// The body runs before the members are destroyed, so the daemon is ended while its folder still
// exists.
PrivateDBus::~PrivateDBus() { daemon_.end(); }

// Connects anew for this one call and returns true once the service has replied, so the setting
// has been received before the test goes on. No bus, an error or ten seconds without a reply gives
// false.
bool TestDBusService::refuse(const std::string &method, bool refused) const {
  auto connection = DBusConnection::connect(busAddress_);
  if (!connection)
    return false;
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync((*connection)->get(), busName_.c_str(), "/org/vesk/TestControl",
                                                "org.vesk.TestControl", "Refuse",
                                                g_variant_new("(sb)", method.c_str(), refused ? TRUE : FALSE),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  if (reply)
    g_variant_unref(reply);
  if (error)
    g_error_free(error);
  return reply != nullptr;
}

// Needs just an address and a bus name, so it also works where no TestDBusService object is at
// hand. `method` must take no arguments, since none are sent.
bool callTestControl(const std::string &busAddress, const std::string &busName, const std::string &method) {
  auto connection = DBusConnection::connect(busAddress);
  if (!connection)
    return false;
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync((*connection)->get(), busName.c_str(), "/org/vesk/TestControl",
                                                "org.vesk.TestControl", method.c_str(), nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  if (reply)
    g_variant_unref(reply);
  if (error)
    g_error_free(error);
  return reply != nullptr;
}

bool TestDBusService::closeSessions() const { return control("CloseSessions"); }

bool TestDBusService::control(const std::string &method) const {
  return callTestControl(busAddress_, busName_, method);
}

bool TestDBusService::answer(const std::string &method, TestDBusAnswer answer) const {
  auto connection = DBusConnection::connect(busAddress_);
  if (!connection)
    return false;
  // These words are part of the protocol with the service program and must match what it accepts.
  // The last branch takes any value not named before it.
  const char *mode = answer == TestDBusAnswer::answers     ? "answers"
                     : answer == TestDBusAnswer::refuses   ? "refuses"
                     : answer == TestDBusAnswer::wrongType ? "wrongType"
                     : answer == TestDBusAnswer::raises    ? "raises"
                     : answer == TestDBusAnswer::answersLate ? "answersLate"
                                                           : "neverAnswers";
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync((*connection)->get(), busName_.c_str(), "/org/vesk/TestControl",
                                                "org.vesk.TestControl", "Answer",
                                                g_variant_new("(ss)", method.c_str(), mode), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  if (reply)
    g_variant_unref(reply);
  if (error)
    g_error_free(error);
  return reply != nullptr;
}

core::Expected<std::unique_ptr<TestDBusService>, std::string>
PrivateDBus::startService(TestDBusRole role, const std::string &name, const std::string &status,
                          const std::vector<std::string> &refused, const std::vector<std::string> &late,
                          const std::vector<std::string> &items, const std::vector<std::string> &flags) {
  // Lists become repeated options: refusing "A" and "B" gives --refuse A --refuse B. An empty name
  // or status is left out altogether, not passed as an empty argument.
  std::vector<std::string> arguments{"--role", roleName(role)};
  arguments.insert(arguments.end(), flags.begin(), flags.end());
  for (const auto &item : items)
    arguments.insert(arguments.end(), {"--item", item});
  for (const auto &method : refused)
    arguments.insert(arguments.end(), {"--refuse", method});
  for (const auto &method : late)
    arguments.insert(arguments.end(), {"--late", method});
  if (!name.empty())
    arguments.insert(arguments.end(), {"--name", name});
  if (!status.empty())
    arguments.insert(arguments.end(), {"--status", status});
  // The bus name worked out here is where later control calls are sent, so it must be the one the
  // service claims for its role. An mprisPlayer named "one" is reached at
  // org.mpris.MediaPlayer2.one; logind is the remaining case.
  return launchService(std::move(arguments), roleName(role),
                       role == TestDBusRole::mprisPlayer     ? "org.mpris.MediaPlayer2." + name
                       : role == TestDBusRole::screenSaver   ? "org.freedesktop.ScreenSaver"
                       : role == TestDBusRole::remoteDesktop ? "org.gnome.Mutter.RemoteDesktop"
                       : role == TestDBusRole::secretService ? "org.freedesktop.secrets"
                                                             : "org.freedesktop.login1");
}

core::Expected<std::unique_ptr<TestDBusService>, std::string> PrivateDBus::startChurner(int names, int rounds,
                                                                                         ChurnOptions options) {
  // The bus name stays empty, so the control calls, which need a destination, are not for this
  // service.
  return launchService({"--role", "churn", "--names", std::to_string(names), "--rounds", std::to_string(rounds),
                        "--prefix", options.prefix, "--pace", std::to_string(options.changesPerSecond)},
                       "churn", {});
}

core::Expected<std::unique_ptr<TestDBusService>, std::string>
PrivateDBus::launchService(std::vector<std::string> arguments, const std::string &role, std::string busName) {
  // The number is shared by all roles on this bus and names both files, so two services of the
  // same role never write to the same record or log.
  const int index = ++services_;
  auto service = std::make_unique<TestDBusService>();
  service->recordFile_ = folder_ / ("service-" + std::to_string(index) + ".calls");
  const auto log = folder_ / ("service-" + std::to_string(index) + ".log");
  // Put in front of the caller's arguments; the address is the one current now, so the bus must
  // have been launched.
  arguments.insert(arguments.begin(), {"--address", address_, "--record", service->recordFile_.string()});
  auto pid = startBusChild(vesk::testing::buildPath("VESK_TEST_DBUS_SERVICE"), arguments, log);
  if (!pid)
    return core::Unexpected(pid.error());
  service->process_ = FixtureProcess(*pid, log);
  service->busAddress_ = address_;
  service->busName_ = std::move(busName);
  // The service writes "ready" as the first line of its record, so lines() starts with it and a
  // test that counts lines must allow for it. A half-written word does not match and is read again
  // on the next try.
  const bool ready = eventually([&] {
    auto lines = service->lines();
    return (!lines.empty() && lines.front() == "ready") || !service->process_.running();
  });
  if (!ready || !service->process_.running())
    return core::Unexpected("the test " + role + " service did not start: " + service->process_.log());
  return service;
}

// Starts two separate daemons, then the services asked for: logind on the system bus, the player
// and the screen saver on the session bus. The first failure returns at once, and the buses and
// services started so far go with the local `buses`.
core::Expected<SessionBuses, DBusStartFailure> SessionBuses::start(const SessionBusServices &services) {
  // The failure's first field is left empty here; it is filled just for a missing dbus-daemon,
  // which lets a caller tell a program that is not installed from a start that went wrong.
  auto failed = [](std::string message) { return core::Unexpected(DBusStartFailure{{}, std::move(message)}); };
  if (!programOnPath("dbus-daemon"))
    return core::Unexpected(DBusStartFailure{"dbus-daemon", "dbus-daemon is not installed"});
  SessionBuses buses;
  auto session = PrivateDBus::start();
  if (!session)
    return failed("the session bus: " + session.error());
  buses.session = std::move(*session);
  auto system = PrivateDBus::start();
  if (!system)
    return failed("the system bus: " + system.error());
  buses.system = std::move(*system);
  // Naming a method to refuse is enough to get the logind service, even with `logind` false.
  if (services.logind || !services.logindRefuses.empty()) {
    auto logind = buses.system->startService(TestDBusRole::logind);
    if (!logind)
      return failed(logind.error());
    buses.logind = std::move(*logind);
    // Refusals are set by control calls once the service is up, and one that is not acknowledged
    // fails the whole start, so a test does not run against a service that would still accept the
    // method.
    for (const auto &method : services.logindRefuses)
      if (!buses.logind->refuse(method))
        return failed("the test logind service did not take the refusal of " + method);
  }
  if (!services.player.empty()) {
    auto player = buses.session->startService(TestDBusRole::mprisPlayer, services.player, services.playerStatus);
    if (!player)
      return failed(player.error());
    buses.player = std::move(*player);
  }
  if (services.screenSaver) {
    auto screenSaver = buses.session->startService(TestDBusRole::screenSaver);
    if (!screenSaver)
      return failed(screenSaver.error());
    buses.screenSaver = std::move(*screenSaver);
  }
  return buses;
}

} // namespace vesk::platform::testing
