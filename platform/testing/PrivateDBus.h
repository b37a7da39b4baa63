#pragma once

// A private message bus for the D-Bus backends' tests: its own dbus-daemon
// on a socket in a temporary folder, with a configuration of its own, never
// the machine's session or system bus. One stands as the session bus,
// another as the system bus (these machines have none). Owned like a
// temporary folder: made fresh, and the daemon and every service started on
// it end when it goes, whatever the test's outcome. A test skips itself
// when dbus-daemon is missing:
//
//   auto bus = PrivateDBus::start();
//   if (!bus)
//     GTEST_SKIP() << bus.error();
//   auto logind = (*bus)->startService(TestDBusRole::logind);
//
// The services are `vesk-test-dbus-service`, which records every call it
// gets as a line. `SessionBuses` below starts the pair of buses the session
// services' tests need, with the services a test asks for, in one call.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Expected.h"
#include "platform/dbus/DBusBuses.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::platform::testing {

// The remote desktop stands in for GNOME's compositor's remote-desktop
// service (org.gnome.Mutter.RemoteDesktop), recording each call of its
// sessions with their arguments (TestDBusService.cpp).
// The secret service stands in for a Secret Service that speaks only the
// plain transfer and answers every store with a prompt.
enum class TestDBusRole { mprisPlayer, screenSaver, logind, remoteDesktop, secretService };

// How a test service answers a method: as usual, with an AccessDenied
// error, with a reply of another type than the method's, with the error a
// Python service's exception gives (its whole multi-line traceback as the
// message, the exception "ValueError: <method> failed: " and 300 "x", then
// a second line of its message),
// never, or late: each call is held until the method is told to answer as
// usual again, and answered as usual then.
enum class TestDBusAnswer { answers, refuses, wrongType, raises, neverAnswers, answersLate };

// A test service on a private bus, ended when it goes.
class TestDBusService {
public:
  pid_t pid() const { return process_.pid(); }
  // Where it records the calls it takes, one a line (for a process of the
  // test's other than the one that started it).
  const std::filesystem::path &recordFile() const { return recordFile_; }
  // The calls it recorded so far ("ready" first).
  std::vector<std::string> lines() const;
  // Waits (generously) until a recorded line satisfies `match`; true when one did.
  bool waitForLine(const std::function<bool(const std::string &line)> &match) const;
  // Lines that start with `prefix`.
  std::vector<std::string> linesStartingWith(const std::string &prefix) const;
  // From now on the service answers each call of `method` ("Inhibit",
  // "Lock") with an AccessDenied error, recorded as "refused <method>";
  // or, with false, takes it again. True once the service has switched.
  bool refuse(const std::string &method, bool refused = true) const;
  // From now on the service answers each call of `method` as `answer`
  // says; true once it has switched.
  bool answer(const std::string &method, TestDBusAnswer answer) const;
  // The remote desktop's sessions end as the user's × on GNOME's
  // indicator ends them: Closed, then UnknownMethod for every call. True
  // once they have.
  bool closeSessions() const;
  // Calls the control's `method`, which takes nothing ("UnlockItems"); true
  // once it answered. A process of the test's other than the one that
  // started the service calls callTestControl with the bus and the name.
  bool control(const std::string &method) const;
  void end() { process_.end(); }

private:
  friend class PrivateDBus;
  FixtureProcess process_;
  std::filesystem::path recordFile_;
  std::string busAddress_;
  std::string busName_;
};

class PrivateDBus {
public:
  // The error is a sentence naming what failed ("dbus-daemon is not installed").
  static core::Expected<std::unique_ptr<PrivateDBus>, std::string> start();
  ~PrivateDBus();
  PrivateDBus(const PrivateDBus &) = delete;
  PrivateDBus &operator=(const PrivateDBus &) = delete;

  // "unix:path=...".
  const std::string &address() const { return address_; }

  // The daemon's process (to stop and continue it).
  pid_t pid() const { return daemon_.pid(); }
  // Kills the daemon (SIGKILL), as a crashed bus goes: every connection to
  // it closes; the services started on it end when they notice.
  void kill();
  // A new daemon at the same address, after `kill`.
  core::Expected<void, std::string> restart();

  // The match rules the daemon holds for the connections of process
  // `process` ("type='signal',sender='org.freedesktop.DBus',..."), as its
  // statistics interface lists them; why not, when it could not be asked.
  core::Expected<std::vector<std::string>, std::string> matchRulesOf(pid_t process) const;

  // Starts a service and waits until it owns its name. `name` is the MPRIS
  // player's name (org.mpris.MediaPlayer2.<name>), `status` its playback
  // status at start ("Playing", "Paused", "Stopped"). The methods in
  // `refused` are refused from the start, as Refuse refuses them, and those
  // in `late` answered late from the start (`TestDBusAnswer::answersLate`),
  // so that even the first call reaching it is held. `items` are the
  // stand-in Secret Service's items ("SERVICE\tACCOUNT\tSECRET", as its
  // --item takes them).
  // `flags` are further flags of its command line ("--locked-collection").
  core::Expected<std::unique_ptr<TestDBusService>, std::string>
  startService(TestDBusRole role, const std::string &name = {}, const std::string &status = {},
               const std::vector<std::string> &refused = {}, const std::vector<std::string> &late = {},
               const std::vector<std::string> &items = {}, const std::vector<std::string> &flags = {});
  // Starts the churner: media players that come and go. In each of
  // `rounds` rounds it asks for `names` player names at once and then
  // releases them all (2 x names x rounds changes of their owners), then
  // records "churned SECONDS" (the processor time it used) and stays
  // until it is ended. It owns no name of its own. `options` name other
  // programs than players, and pace the changes.
  struct ChurnOptions {
    // The names are the prefix and a number.
    std::string prefix = "org.mpris.MediaPlayer2.churn";
    // About so many changes a second; as fast as the bus answers when 0.
    double changesPerSecond = 0;
  };
  core::Expected<std::unique_ptr<TestDBusService>, std::string> startChurner(int names, int rounds,
                                                                             ChurnOptions options);
  core::Expected<std::unique_ptr<TestDBusService>, std::string> startChurner(int names, int rounds) {
    return startChurner(names, rounds, ChurnOptions{});
  }

private:
  PrivateDBus() = default;
  core::Expected<void, std::string> launch();
  core::Expected<std::unique_ptr<TestDBusService>, std::string>
  launchService(std::vector<std::string> arguments, const std::string &role, std::string busName);
  vesk::testing::TemporaryDirectory folder_;
  std::string address_;
  FixtureProcess daemon_;
  int daemons_ = 0;
  int services_ = 0;
};

// What a test runs on its session buses at start; more may be started on
// either bus later.
struct SessionBusServices {
  // A logind on the system bus, refusing these methods ("Inhibit", "Lock")
  // from the start until it is told otherwise; it runs when either is set.
  bool logind = false;
  std::vector<std::string> logindRefuses = {};
  // An MPRIS player on the session bus (org.mpris.MediaPlayer2.<player>) in
  // this playback status; empty runs none.
  std::string player = {};
  std::string playerStatus = "Playing";
  // A screensaver on the session bus.
  bool screenSaver = false;
};

struct DBusStartFailure {
  // "dbus-daemon" when it is not installed, or empty when something else failed.
  std::string missingProgram;
  std::string message;
};

// A session bus and a second bus standing as the system bus, with the
// services asked for; the services end before their buses:
//
//   auto buses = SessionBuses::start({.logind = true, .logindRefuses = {"Inhibit"}});
//   if (!buses)
//     VESK_SKIP_OR_FAIL_DBUS(buses.error());
//   auto desktop = LinuxDesktop::open(main, display, buses->addresses());
struct SessionBuses {
  static core::Expected<SessionBuses, DBusStartFailure> start(const SessionBusServices &services = {});

  DBusBusAddresses addresses() const { return DBusBusAddresses{session->address(), system->address()}; }

  std::unique_ptr<PrivateDBus> session;
  std::unique_ptr<PrivateDBus> system;
  // Null unless asked for.
  std::unique_ptr<TestDBusService> logind;
  std::unique_ptr<TestDBusService> player;
  std::unique_ptr<TestDBusService> screenSaver;
};

// Calls the test control's `method`, which takes nothing, of the test
// service owning `busName` on the bus at `busAddress`; true once it answered.
bool callTestControl(const std::string &busAddress, const std::string &busName, const std::string &method);

} // namespace vesk::platform::testing

// Skips the test when dbus-daemon is missing, fails it otherwise, as for the
// display.
#define VESK_SKIP_OR_FAIL_DBUS(failure) VESK_SKIP_OR_FAIL_XVFB(failure)
