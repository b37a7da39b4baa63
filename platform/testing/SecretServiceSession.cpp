/*
 * Runs a private session bus, with gnome-keyring as the Secret Service on it, for tests of code
 * that stores secrets. The mode chosen at start decides whether the keyring is started here and
 * unlocked with a fixed password or left for the bus to activate, and whether a recording prompter
 * can be activated. Starting goes in order: folders and address, service files, configuration,
 * bus, keyring. Afterwards a test can pause, kill, lock or unlock the keyring, or take the bus
 * away. The spawned programs share one environment built from the folder members, so those have to
 * be set before the first spawn.
 */
#include "platform/testing/SecretServiceSession.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <utility>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include "platform/dbus/DBusConnection.h"
#include "platform/testing/FixtureChild.h"
#include "test_support/BuildPaths.h"

extern char **environ;

namespace vesk::platform::testing {

namespace {

using namespace std::chrono_literals;

// The keyring's password; the login keyring is made with it on first start.
constexpr const char *keyringPassword = "private-session-password";

// A session bus on a socket of the fixture's own. Without `serviceFolder`
// it activates nothing, so no prompter, keyring or portal of the machine's
// is started on it; with one, only the services described there.
// `hidden`: no connection receives the Secret Service's word that a
// collection changed.
std::string busConfiguration(const std::filesystem::path &socket, const std::filesystem::path &serviceFolder,
                             bool hidden) {
  // In a D-Bus policy the last matching rule wins, so the deny rule has to come after the allow
  // rules; placed before them it would have no effect. An empty service folder leaves out the
  // servicedir line altogether.
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
         socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
)" + (serviceFolder.empty() ? std::string() : "  <servicedir>" + serviceFolder.string() + "</servicedir>\n") +
         R"(  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
)" + (hidden ? R"(    <deny receive_interface="org.freedesktop.Secret.Service" receive_member="CollectionChanged"/>
)"
             : "") +
         R"(  </policy>
</busconfig>
)";
}

void writeServiceFile(const std::filesystem::path &path, const std::string &name, const std::string &command) {
  // The stream is a temporary, closed at the end of the statement, so the whole file is on disk
  // before the bus is started and reads it.
  std::ofstream(path) << "[D-BUS Service]\nName=" << name << "\nExec=" << command << "\n";
}

// Ours, with `assignments` in place of the variables they name.
std::vector<std::string> ourEnvironmentWith(const std::vector<std::string> &assignments) {
  std::vector<std::string> variables;
  for (char **variable = environ; *variable; ++variable)
    variables.emplace_back(*variable);
  for (const auto &assignment : assignments) {
    // The name keeps its "=": for "HOME=/tmp/x" find gives 4 and the name is "HOME=", which leaves
    // HOMEPAGE alone. Each assignment must contain a "=", since without one npos + 1 wraps to 0
    // and the empty name would match every variable.
    auto name = assignment.substr(0, assignment.find('=') + 1);
    std::erase_if(variables, [&name](const std::string &variable) { return variable.starts_with(name); });
    variables.push_back(assignment);
  }
  return variables;
}

constexpr const char *secretsName = "org.freedesktop.secrets";
constexpr const char *secretsPath = "/org/freedesktop/secrets";
constexpr const char *loginCollection = "/org/freedesktop/secrets/collection/login";

// Takes over the error and frees it, so the caller must not use its pointer afterwards. A null
// error gives "no reply".
std::string takeMessage(GError *error) {
  std::string message = error ? error->message : "no reply";
  g_clear_error(&error);
  return message;
}

// Runs `calls` on a bus connection of its own, closed after: GDBus's
// shared session connection is the one of the code under test.
core::Expected<void, std::string>
onOwnConnection(const std::string &busAddress,
                const std::function<core::Expected<void, std::string>(GDBusConnection *)> &calls) {
  auto bus = DBusConnection::connect(busAddress);
  if (!bus)
    return core::Unexpected(bus.error().sentence("The session bus", "take a connection"));
  // The callback gets a borrowed connection that lasts until this function returns; it must not
  // keep the pointer.
  return calls((*bus)->get());
}

// Returns a reply the caller has to unref, or null with `failure` set. A floating `parameters` is
// consumed by the call. GDBus checks the reply against `replyType`, so a reply of another shape
// also comes back as an error. The timeout is 30 seconds, and with no flags set the call lets the
// bus activate the service if nobody owns its name.
GVariant *callSecrets(GDBusConnection *bus, const char *interface, const char *method, GVariant *parameters,
                      const char *replyType, std::string &failure) {
  GError *error = nullptr;
  GVariant *reply =
      g_dbus_connection_call_sync(bus, secretsName, secretsPath, interface, method, parameters,
                                  G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr, &error);
  if (!reply)
    failure = std::string(method) + " failed: " + takeMessage(error);
  return reply;
}

} // namespace

core::Expected<void, std::string> SecretServiceSession::lockCollection(const std::string &busAddress) {
  return onOwnConnection(busAddress, [](GDBusConnection *bus) -> core::Expected<void, std::string> {
    std::string failure;
    // The "^ao" format reads a C array of paths up to a null pointer, so the terminator is
    // required.
    const char *const collections[] = {loginCollection, nullptr};
    GVariant *reply = callSecrets(bus, "org.freedesktop.Secret.Service", "Lock",
                                  g_variant_new("(^ao)", collections), "(aoo)", failure);
    if (!reply)
      return core::Unexpected(failure);
    GVariant *locked = g_variant_get_child_value(reply, 0);
    // Lock answers with the paths it locked and a prompt. One path was asked for, so one child
    // means it is done; an empty list means that the service wants a prompt first, which counts as
    // failure here.
    const bool done = g_variant_n_children(locked) == 1;
    g_variant_unref(locked);
    g_variant_unref(reply);
    if (!done)
      return core::Unexpected(std::string("the service did not lock the collection at once"));
    return {};
  });
}

core::Expected<void, std::string> SecretServiceSession::unlockCollection(const std::string &busAddress) {
  return onOwnConnection(busAddress, [](GDBusConnection *bus) -> core::Expected<void, std::string> {
    std::string failure;
    // A plain session: the password crosses this private bus only.
    GVariant *opened = callSecrets(bus, "org.freedesktop.Secret.Service", "OpenSession",
                                   g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)", failure);
    if (!opened)
      return core::Unexpected(failure);
    const gchar *session = nullptr;
    GVariant *output = nullptr;
    // "v" hands over a reference that has to be released, while "&o" lends a pointer into
    // `opened`. So `opened` must live until the path has been copied into the message below.
    g_variant_get(opened, "(v&o)", &output, &session);
    // The Secret Service's secret structure: session, parameters, value, content type. A plain
    // session has no parameters, hence the array of zero bytes, and the value's length leaves out
    // the string's terminator.
    GVariant *password = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, keyringPassword, std::strlen(keyringPassword), 1),
        "text/plain");
    // The standard Unlock may answer with a prompt. This interface of gnome-keyring's own takes
    // the master password directly, so no prompter is involved. The call consumes the floating
    // `password`.
    GVariant *unlocked =
        callSecrets(bus, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                    g_variant_new("(o@(oayays))", loginCollection, password), "()", failure);
    g_variant_unref(output);
    g_variant_unref(opened);
    if (!unlocked)
      return core::Unexpected(failure);
    g_variant_unref(unlocked);
    return {};
  });
}

core::Expected<std::unique_ptr<SecretServiceSession>, XvfbStartFailure>
SecretServiceSession::start(SecretServiceMode mode) {
  for (std::string program : {"dbus-daemon", "gnome-keyring-daemon", "dbus-send"})
    if (!programOnPath(program))
      return core::Unexpected(XvfbStartFailure{program, program + " is not installed"});
  std::unique_ptr<SecretServiceSession> session(new SecretServiceSession());
  session->mode_ = mode;
  // A failed start destroys the session on return, and its destructor ends whatever had been
  // started by then.
  if (auto started = session->startAll(); !started)
    return core::Unexpected(started.error());
  return session;
}

SecretServiceSession::~SecretServiceSession() {
  // A stopped process does not act on SIGTERM until it is continued, so a paused keyring is
  // resumed before it is ended. The bus goes last, after its client.
  resumeKeyring();
  keyring_.end();
  bus_.end();
}

// Stops the keyring with SIGSTOP rather than ending it: its connection stays open and it keeps its
// name, so callers wait for an answer instead of getting an error. The monitor has to be listening
// first, or calls made early in the pause would be missing from the record.
core::Expected<void, std::string> SecretServiceSession::pauseKeyring() {
  // An activated keyring is the bus's child, so there is no process here to signal.
  if (mode_ == SecretServiceMode::activatedWithoutKeyring || keyring_.pid() <= 0)
    return core::Unexpected(std::string("the fixture did not start the keyring"));
  const auto record = folder_.path() / "paused-calls";
  // Truncating drops the calls of an earlier pause.
  const int output = ::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (output < 0)
    return core::Unexpected(std::string("cannot make ") + record.string() + ": " + std::strerror(errno));
  // Every interface of the service: a store asks for the collection by its
  // alias, then creates the item in it.
  auto monitor = spawnChild({"dbus-monitor", "--address", busAddress_,
                             "type='method_call',interface='org.freedesktop.Secret.Service'",
                             "type='method_call',interface='org.freedesktop.Secret.Collection'",
                             "type='method_call',interface='org.freedesktop.Secret.Item'"},
                            ourEnvironmentWith(environment()), folder_.path() / "monitor.log", output);
  ::close(output);
  if (!monitor)
    return core::Unexpected(monitor.error());
  monitor_ = FixtureProcess(*monitor, folder_.path() / "monitor.log");
  // A monitor is told of its own name's loss once it is one.
  if (!eventually([&] {
        // Opened anew at each poll, so that each look reads from the start up to whatever the
        // monitor has written by then.
        std::ifstream file(record);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>())
                   .find("member=NameLost") != std::string::npos;
      }))
    return core::Unexpected("dbus-monitor did not start: " + monitor_.log());
  keyring_.kill(SIGSTOP);
  paused_ = true;
  return {};
}

void SecretServiceSession::resumeKeyring() {
  // The exchange makes a repeated call do nothing, so the destructor can call this whether or not
  // a test already did.
  if (!std::exchange(paused_, false))
    return;
  keyring_.kill(SIGCONT);
  // The record file stays, so the calls can still be read after the keyring goes on. Until this
  // line the monitor also records calls made just after the resume.
  monitor_.end();
}

std::string SecretServiceSession::callsWhilePaused() const {
  std::ifstream file(folder_.path() / "paused-calls");
  std::string text(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>{});
  std::string calls;
  std::size_t at = 0;
  // Keeps the text from "method call " to the end of its line and drops lines without it, such as
  // the printed arguments. If the last line has no newline yet, `end` is npos: substr takes the
  // rest, and the next search from npos finds nothing, which ends the loop.
  while ((at = text.find("method call ", at)) != std::string::npos) {
    const auto end = text.find('\n', at);
    calls += text.substr(at, end - at) + "\n";
    at = end;
  }
  return calls;
}

// Built from members that startAll fills, so it has to be asked for after them.
std::vector<std::string> SecretServiceSession::environment() const {
  return {"DBUS_SESSION_BUS_ADDRESS=" + busAddress_, "HOME=" + home_.string(),
          "XDG_RUNTIME_DIR=" + runtime_.string(), "XDG_DATA_HOME=" + (home_ / ".local" / "share").string(),
          "XDG_CONFIG_HOME=" + (home_ / ".config").string(), "XDG_CACHE_HOME=" + (home_ / ".cache").string()};
}

SecretServiceSession::Output SecretServiceSession::run(const std::vector<std::string> &arguments) const {
  auto spawned = spawnChild(arguments, ourEnvironmentWith(environment()), folder_.path() / "run.log",
                            ChildPipes{.input = "", .pipeOutput = true});
  // A program that could not be spawned gives -1 with the reason in place of its output; one ended
  // by a signal gives -1 with the output it had written.
  if (!spawned)
    return {-1, spawned.error()};
  Output output;
  char buffer[4096];
  ssize_t count = 0;
  // Drains the pipe before waiting, as a child blocked on a full pipe would not exit. An
  // interrupted read goes round again and appends nothing.
  while ((count = ::read(spawned->output, buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR))
    if (count > 0)
      output.text.append(buffer, static_cast<std::size_t>(count));
  ::close(spawned->output);
  int status = 0;
  ::waitpid(spawned->pid, &status, 0);
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

std::string SecretServiceSession::prompterCalls() const {
  // If the prompter was not activated there is no file to open, and the result is empty, which
  // reads as no calls.
  std::ifstream record(prompterRecord());
  return std::string(std::istreambuf_iterator<char>(record), std::istreambuf_iterator<char>());
}

// Used both at start and for a later reload, so that a reload changes the CollectionChanged rule
// and leaves the socket and service folder as they were.
std::string SecretServiceSession::busConfigurationText() const {
  if (mode_ == SecretServiceMode::unlocked)
    return busConfiguration(runtime_ / "bus", {}, collectionChangesHidden_);
  return busConfiguration(runtime_ / "bus", folder_.path() / "services", collectionChangesHidden_);
}

core::Expected<void, std::string> SecretServiceSession::hideCollectionChanges(bool hidden) {
  collectionChangesHidden_ = hidden;
  // Has to be written and closed before the reload is asked for, or the bus would read the old
  // rules again.
  std::ofstream(folder_.path() / "session.conf") << busConfigurationText();
  // Answered once the bus has read its configuration again.
  auto reloaded = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus.ReloadConfig"});
  if (reloaded.status != 0)
    return core::Unexpected("the bus did not read its configuration again: " + reloaded.text);
  return {};
}

void SecretServiceSession::killBus() {
  bus_.kill(SIGKILL);
  bus_.end();
  // A killed daemon leaves its socket file behind. startBus takes the file's existence as the sign
  // that the bus is up, so a leftover would end its wait at once. The error code keeps an already
  // missing file from mattering.
  std::error_code error;
  std::filesystem::remove(runtime_ / "bus", error);
}

// Expects session.conf to be written already. False means that the daemon could not be spawned or
// that its socket did not appear in time.
bool SecretServiceSession::startBus() {
  const auto socket = runtime_ / "bus";
  const auto configuration = folder_.path() / "session.conf";
  auto bus = spawnChild({"dbus-daemon", "--nofork", "--config-file=" + configuration.string()},
                        ourEnvironmentWith(environment()), folder_.path() / "dbus.log", ChildPipes{.input = ""});
  if (!bus)
    return false;
  bus_ = FixtureProcess(bus->pid, folder_.path() / "dbus.log");
  return eventually([&socket] { return std::filesystem::exists(socket); });
}

core::Expected<void, XvfbStartFailure> SecretServiceSession::startAll() {
  home_ = folder_.path() / "home";
  runtime_ = folder_.path() / "runtime";
  std::error_code error;
  std::filesystem::create_directories(home_, error);
  std::filesystem::create_directories(runtime_, error);
  std::filesystem::create_directories(scratch(), error);
  // Mode 0700, as the XDG specification asks of a runtime folder.
  std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all, error);
  const auto socket = runtime_ / "bus";
  // Set before anything is written or spawned, because both the prompter's command line and
  // environment() contain it.
  busAddress_ = "unix:path=" + socket.string();
  // The unlocked mode needs no service files, as its bus activates nothing. In the other modes the
  // prompter can be activated, and in activatedWithoutKeyring the keyring as well.
  if (mode_ != SecretServiceMode::unlocked) {
    const auto services = folder_.path() / "services";
    std::filesystem::create_directories(services, error);
    // Activated services get the bus's environment: the session's HOME and
    // folders, so the keyrings are the fixture's own.
    if (mode_ == SecretServiceMode::activatedWithoutKeyring)
      writeServiceFile(services / "org.freedesktop.secrets.service", "org.freedesktop.secrets",
                       "/usr/bin/env gnome-keyring-daemon --start --foreground --components=secrets");
    // gnome-keyring asks for passwords through this name. The test service answers there in its
    // place and writes to the file that prompterCalls reads.
    writeServiceFile(services / "org.gnome.keyring.SystemPrompter.service", "org.gnome.keyring.SystemPrompter",
                     std::string(vesk::testing::buildPath("VESK_TEST_DBUS_SERVICE")) + " --address " + busAddress_ +
                         " --record " + prompterRecord().string() + " --role prompter");
  }
  std::ofstream(folder_.path() / "session.conf") << busConfigurationText();
  if (!startBus())
    return core::Unexpected(XvfbStartFailure{"", "dbus-daemon did not start: " + bus_.log()});
  // No keyring is started in this mode: the first call to the Secret Service's name makes the bus
  // launch it from the service file.
  if (mode_ == SecretServiceMode::activatedWithoutKeyring)
    return {};

  if (auto keyring = startKeyring(); !keyring)
    return core::Unexpected(XvfbStartFailure{"", keyring.error()});
  return {};
}

// Returns once the name is free, not just when the process is gone. The bus drops the name when it
// notices the closed connection, which can be a little later, and until then startKeyring's wait
// could mistake the old owner for the new one.
core::Expected<void, std::string> SecretServiceSession::killKeyring() {
  if (mode_ == SecretServiceMode::activatedWithoutKeyring || keyring_.pid() <= 0)
    return core::Unexpected(std::string("the fixture did not start the keyring"));
  keyring_.kill(SIGKILL);
  keyring_.end();
  // The bus answers NameHasOwner itself, so asking does not activate the service as a call to the
  // name could.
  const std::vector<std::string> owned = {"dbus-send",
                                          "--session",
                                          "--print-reply",
                                          "--dest=org.freedesktop.DBus",
                                          "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus.NameHasOwner",
                                          "string:org.freedesktop.secrets"};
  if (!eventually([&] { return run(owned).text.find("boolean false") != std::string::npos; }))
    return core::Unexpected(std::string("the Secret Service's name kept its owner after gnome-keyring was killed"));
  return {};
}

core::Expected<void, std::string> SecretServiceSession::startKeyring() {
  // --unlock reads the password from standard input, and --foreground keeps the daemon in the
  // spawned process, so that its pid is the one to signal. After killKeyring the same home folder
  // and password open the same login keyring again.
  auto keyring = spawnChild({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                            ourEnvironmentWith(environment()), folder_.path() / "keyring.log",
                            ChildPipes{.input = keyringPassword});
  if (!keyring)
    return core::Unexpected(keyring.error());
  // Stored before the wait, so that a failure can quote the log and the destructor can end the
  // process.
  keyring_ = FixtureProcess(keyring->pid, folder_.path() / "keyring.log");
  const std::vector<std::string> owned = {"dbus-send",
                                          "--session",
                                          "--print-reply",
                                          "--dest=org.freedesktop.DBus",
                                          "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus.NameHasOwner",
                                          "string:org.freedesktop.secrets"};
  // A dbus-send that fails prints no "boolean true", so it counts as not yet and the polling goes
  // on.
  if (!eventually([&] { return run(owned).text.find("boolean true") != std::string::npos; }))
    return core::Unexpected("gnome-keyring-daemon did not take the bus: " + keyring_.log());
  return {};
}

} // namespace vesk::platform::testing
