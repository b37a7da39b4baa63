#pragma once

// A private desktop session with a Secret Service for the keychain's tests:
// its own dbus-daemon (a session bus that activates nothing, so no service
// of the machine's can answer on it) and gnome-keyring-daemon's secrets
// component on it, unlocked with a password of the fixture's, its keyrings
// under a private HOME; the test locks and unlocks that collection itself,
// with no prompt. Everything it started is ended when it goes. A test
// that needs a missing program skips itself, naming it:
//
// In the mode `activatedWithoutKeyring` nothing runs on the bus at start:
// the bus activates gnome-keyring-daemon at the first call to the Secret
// Service, with no keyring at all, so a store would have to make the
// default collection and ask a prompter for its password; the prompter
// the bus activates for that is `vesk-test-dbus-service --role prompter`,
// which records the prompt and never answers it, as a user who is not
// there. In the mode `unlockedWithUnansweredPrompter` the fixture's
// gnome-keyring runs as in the default mode, and the bus activates that
// same stand-in prompter for any prompt it opens (a locked collection's
// unlock), so a test can tell that none was asked for.
// The bus may be killed and started again at the same address, and the
// keyring stopped and let go on.
//
//   auto session = SecretServiceSession::start();
//   if (!session)
//     VESK_SKIP_OR_FAIL_XVFB(session.error());

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/Expected.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::platform::testing {

enum class SecretServiceMode {
  // gnome-keyring started by the fixture, its login collection unlocked.
  unlocked,
  // gnome-keyring activated on demand with no keyring; a prompter that
  // never answers.
  activatedWithoutKeyring,
  // gnome-keyring started by the fixture, its login collection unlocked; a
  // prompter that never answers.
  unlockedWithUnansweredPrompter,
};

class SecretServiceSession {
public:
  static core::Expected<std::unique_ptr<SecretServiceSession>, XvfbStartFailure>
  start(SecretServiceMode mode = SecretServiceMode::unlocked);
  ~SecretServiceSession();
  SecretServiceSession(const SecretServiceSession &) = delete;
  SecretServiceSession &operator=(const SecretServiceSession &) = delete;

  const std::string &busAddress() const { return busAddress_; }
  const std::filesystem::path &home() const { return home_; }
  const std::filesystem::path &runtimeFolder() const { return runtime_; }
  // A folder of the test's own beside the session's.
  std::filesystem::path scratch() const { return folder_.path() / "scratch"; }
  // NAME=value assignments for a program in this session (the bus, HOME and
  // the runtime and data folders).
  std::vector<std::string> environment() const;

  struct Output {
    int status = -1;
    std::string text;
  };
  // Runs a program in the session, waits for it and returns its exit status
  // and standard output (`secret-tool lookup ...`).
  Output run(const std::vector<std::string> &arguments) const;

  // Where the stand-in prompter records the calls it takes, one a line.
  std::filesystem::path prompterRecord() const { return folder_.path() / "prompter.record"; }
  // What it recorded so far ("BeginPrompting" as a prompt is shown,
  // "StopPrompting" as it ends), one call a line; empty before it started.
  std::string prompterCalls() const;
  // Kills the bus's daemon (SIGKILL), as a session whose bus dies; what it
  // activated ends with it.
  void killBus();
  // Starts a bus again at the same address; whether it listens.
  bool startBus();
  // Starts the fixture's gnome-keyring again on the bus (after killBus and
  // startBus, or killKeyring), its login collection unlocked with the same
  // password.
  core::Expected<void, std::string> startKeyring();
  // Kills the fixture's gnome-keyring (SIGKILL), as a keyring that
  // crashed, and waits until its name has no owner; the bus stays.
  // startKeyring starts it again. Not in the mode that activates the
  // keyring.
  core::Expected<void, std::string> killKeyring();
  // Stops the fixture's gnome-keyring (SIGSTOP), as a service that hangs:
  // it keeps its name, and every call to it waits unanswered until
  // resumeKeyring (or the fixture's end, which lets it go on first). From
  // here on the method calls sent to the Secret Service are recorded
  // (callsWhilePaused). Not in the mode that activates the keyring.
  core::Expected<void, std::string> pauseKeyring();
  void resumeKeyring();
  // What dbus-monitor printed of the method calls to the Secret Service
  // since pauseKeyring ("... member=CreateItem"), or empty.
  std::string callsWhilePaused() const;

  // From now on (or, with false, no longer) no connection on the bus hears
  // the Secret Service say that a collection changed (locked, unlocked):
  // a client then believes the collection as it last looked at it, as one
  // does between the change and the word of it.
  core::Expected<void, std::string> hideCollectionChanges(bool hidden);

  // Locks the login collection of the Secret Service on `busAddress`, as a
  // screen locker does (the service asks for nothing to lock).
  static core::Expected<void, std::string> lockCollection(const std::string &busAddress);
  // Unlocks it with the session's password, as the desktop's login does:
  // gnome-keyring's own call for that, which needs no prompter.
  static core::Expected<void, std::string> unlockCollection(const std::string &busAddress);

private:
  SecretServiceSession() = default;
  core::Expected<void, XvfbStartFailure> startAll();
  std::string busConfigurationText() const;

  SecretServiceMode mode_ = SecretServiceMode::unlocked;
  vesk::testing::TemporaryDirectory folder_;
  std::filesystem::path home_;
  std::filesystem::path runtime_;
  std::string busAddress_;
  FixtureProcess bus_;
  FixtureProcess keyring_;
  FixtureProcess monitor_;
  bool paused_ = false;
  bool collectionChangesHidden_ = false;
};

} // namespace vesk::platform::testing
