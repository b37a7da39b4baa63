// The real program on this computer's desktop keeps the controllers' keys
// in the Secret Service of a private session bus (gnome-keyring, unlocked by
// the fixture), driven by the controller tool: a paired controller's key
// lives there and lets it back in after a restart. The program never asks
// for the keyring's prompt (a prompter on the bus records any): with the
// login keyring locked, or with no keyring at all, it prints its code and
// port at once, a pairing's key waits in the file and moves in once the
// keyring is unlocked by other means, a paired controller is let in from
// the file, and one whose key only the locked keyring holds is told what
// that means and let in once it is unlocked, without a restart; a pairing
// that can be stored nowhere is refused in words of pairing and journalled.
// Without a Secret Service the key goes to the file, and moves into the
// service at the next start with one. A keyring that stops answering
// holds neither a pairing's key nor the stop, and the session bus dying
// costs the program nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "VESK_Nimbo_Helper/testing/LinuxDesktopHost.h"
#include "VESK_Nimbo_Helper/testing/ProgramProcess.h"
#include "core/JsonCoding.h"
#include "link/ControllerKeychain.h"
#include "platform/secrets/FileKeychain.h"
#include "platform/testing/PrivateDBus.h"
#include "platform/testing/SecretServiceSession.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/BuildPaths.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::secret_service_host_tests {

using platform::testing::SecretServiceSession;
using testing::answersPing;
using testing::ChildProcess;
using testing::LinuxDesktopHost;
using testing::ProgramProcess;
using testing::stopTimed;

const std::string deviceID = "phone-K";

// The host on this computer's desktop with `busAddress` as its session bus:
// no display, no sound server, and a system bus that is not there.
std::unique_ptr<LinuxDesktopHost> hostOnBus(const std::filesystem::path &home, const std::string &busAddress) {
  return std::make_unique<LinuxDesktopHost>(home, testing::LinuxDesktopFixtures{.sessionBusAddress = busAddress});
}

// The tool comes back as the paired device with the key it kept, to the
// host's first listener.
bool connectsAgain(LinuxDesktopHost &host, const std::filesystem::path &home) {
  const std::string port = host.waitForLine("Listening on port ");
  ChildProcess device({vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store", (home / "tool").string(), "connect",
                       "127.0.0.1", port, deviceID},
                      home);
  return answersPing(device);
}

// The host's file store, where its data folder puts it.
platform::FileKeychain fileStore(const std::filesystem::path &home) {
  return platform::FileKeychain(home / "data" / "VESK Nimbo" / "Credentials");
}

// The file store holds one key, the device's; its secret goes to `secret`
// where one is asked for.
void expectTheKeyInTheFile(const std::filesystem::path &home, std::string *secret = nullptr) {
  const auto inFile = fileStore(home).entries();
  ASSERT_EQ(inFile.size(), 1u);
  EXPECT_EQ(inFile.front().account, deviceID);
  if (secret)
    *secret = std::string(inFile.front().secret.begin(), inFile.front().secret.end());
}

// The device's key as the Secret Service holds it, or none.
std::optional<std::string> keyInService(const SecretServiceSession &session) {
  auto found = session.run({"secret-tool", "lookup", "service", std::string(link::ControllerKeychain::defaultService),
                            "account", deviceID});
  if (found.status != 0 || found.text.empty())
    return std::nullopt;
  return found.text;
}

#define START_SECRET_SERVICE(session)                                                                              \
  auto session##Started = SecretServiceSession::start();                                                          \
  if (!session##Started)                                                                                         \
    VESK_SKIP_OR_FAIL_XVFB(session##Started.error());                                                            \
  auto &session = **session##Started

const std::string inTheService = "Secret Service on the session bus";
const std::string lockedKeyring = "Secret Service on the session bus (locked: keys wait in the file until it is unlocked)";
const std::string noKeyring =
    "Secret Service on the session bus (no default keyring: keys wait in the file until there is one)";

#define START_KEYRING_WITH_UNANSWERED_PROMPTER(session)                                                            \
  auto session##Started = SecretServiceSession::start(platform::testing::SecretServiceMode::unlockedWithUnansweredPrompter); \
  if (!session##Started)                                                                                         \
    VESK_SKIP_OR_FAIL_XVFB(session##Started.error());                                                            \
  auto &session = **session##Started

// The keyring's daemon still holds its name on the bus (it was not
// aborted).
bool keyringAnswers(const SecretServiceSession &session) {
  return session
             .run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"})
             .text.find("boolean true") != std::string::npos;
}

// A host on `busAddress` that says `keychain` of where keys go, pairs the
// controller and ends.
void pairOnce(const std::filesystem::path &home, const std::string &busAddress,
              const std::string &keychain = inTheService) {
  auto host = hostOnBus(home, busAddress);
  EXPECT_EQ(host->waitForLine("Keychain: "), keychain);
  ASSERT_TRUE(host->pair(deviceID, "K Phone"));
  EXPECT_TRUE(answersPing(host->device()));
}

// The host started again on `busAddress`, saying `keychain` of where keys
// go, and the paired controller back in with the key it kept.
std::unique_ptr<LinuxDesktopHost> restarted(const std::filesystem::path &home, const std::string &busAddress,
                                            const std::string &keychain = inTheService) {
  auto host = hostOnBus(home, busAddress);
  EXPECT_EQ(host->waitForLine("Keychain: "), keychain);
  EXPECT_TRUE(connectsAgain(*host, home));
  return host;
}

// The controller tool, its store in `folder`, pairs with `code` on `port`,
// and the keyring keeps its key.
void expectPairedIntoTheKeyring(const SecretServiceSession &session, const std::filesystem::path &folder,
                                const std::string &port, const std::string &code) {
  ProgramProcess tool({vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store", (folder / "tool").string(), "pair",
                       "127.0.0.1", port, code, deviceID, "K Phone"},
                      folder);
  EXPECT_EQ(tool.waitForExit(), 0);
  EXPECT_TRUE(platform::testing::eventually([&] { return keyInService(session).has_value(); }))
      << "the keyring keeps its key";
}

// A home folder the program cannot write: a read-only mount of it, in a
// user and mount namespace of the program's own (root ignores file modes,
// and CI runs as root), with a runtime and a temporary folder of its own
// beside it.
struct ReadOnlyHome {
  ReadOnlyHome() {
    for (const auto &folder : {home, runtime, root / "tmp"})
      std::filesystem::create_directories(folder);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  }
  // Whether this system gives a test a user and mount namespace.
  static bool possible() {
    return ProgramProcess({"/usr/bin/unshare", "-Urm", "/bin/true"}, std::filesystem::temp_directory_path())
               .waitForExit() == 0;
  }
  // `program`'s command line, run with the home read-only.
  std::vector<std::string> arguments(const char *program = vesk::testing::buildPath("VESK_HOST_PROGRAM")) const {
    std::vector<std::string> arguments = {
        "/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
        R"(mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@")", "sh", home.string()};
    for (auto &argument : testing::HostProcess::arguments(testing::HostProcess::Desktop::thisComputers, program))
      arguments.push_back(std::move(argument));
    return arguments;
  }
  // The program's environment on the session bus at `busAddress`, and no
  // system bus; offscreen, or without a display at all, then `more`.
  std::vector<std::string> environment(const std::string &busAddress, bool display = true,
                                       std::vector<std::string> more = {}) const {
    std::vector<std::string> environment = {"TMPDIR=" + (root / "tmp").string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                                            "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
                                            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-system-bus").string()};
    if (display)
      environment.push_back("QT_QPA_PLATFORM=offscreen");
    environment.insert(environment.end(), more.begin(), more.end());
    return environment;
  }

  // What the program says in place of a code, the keyring taking no key
  // for the reason `keychain` says.
  std::string noCode(const std::string &keychain) const {
    return "No pairing code: a controller's key could be stored nowhere (the key file cannot be written, and the "
           "keyring takes no key now: " +
           keychain + "). Unlocking the keyring is enough: a code is shown as soon as it takes keys. A folder made "
                      "writable (" +
           (home / "data/VESK Nimbo/Credentials").string() + ") is seen once the host is started again";
  }

  vesk::testing::TemporaryDirectory root;
  const std::filesystem::path home = root / "home";
  const std::filesystem::path runtime = root / "runtime";
};

#define SKIP_WITHOUT_NAMESPACES()                                                                                  \
  if (!ReadOnlyHome::possible())                                                                                   \
  GTEST_SKIP() << "Needs a user and mount namespace of its own (unshare -Urm)"

TEST(SecretServiceHost, APairedControllersKeyIsKeptInTheSecretServiceAndLetsItBackInAfterARestart) {
  START_SECRET_SERVICE(session);
  vesk::testing::TemporaryDirectory home;
  pairOnce(home.path(), session.busAddress());
  const auto key = keyInService(session);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_TRUE(fileStore(home.path()).entries().empty());

  auto host = restarted(home.path(), session.busAddress());
  EXPECT_EQ(keyInService(session), key);
}

// The login keyring locked as the program starts, a prompter on the bus
// that would take any prompt: the program asks for none. The controller
// whose key only the keyring holds is refused by the handshake, told what
// that may mean (not to pair again), and the program says once that its
// key waits for the keyring. The keyring unlocked through its own
// interface: the program hears of it, says where keys go now and lets the
// controller in on its new listener, without a restart. SIGTERM then ends
// it within 3 s and leaves the keyring running.
TEST(SecretServiceHost, AControllerWhoseKeyIsInTheLockedKeyringIsNotToldToPairAgainAndIsLetInOnceItIsUnlocked) {
  START_KEYRING_WITH_UNANSWERED_PROMPTER(session);
  vesk::testing::TemporaryDirectory home;
  ASSERT_NO_FATAL_FAILURE(pairOnce(home.path(), session.busAddress()));
  auto locked = SecretServiceSession::lockCollection(session.busAddress());
  ASSERT_TRUE(locked) << locked.error();

  auto host = hostOnBus(home.path(), session.busAddress());
  EXPECT_EQ(host->waitForLine("Keychain: "), lockedKeyring);
  const std::string port = host->waitForLine("Listening on port ");
  for (int attempt = 0; attempt < 2; ++attempt) {
    ProgramProcess refused({vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store", (home / "tool").string(),
                            "connect", "127.0.0.1", port, deviceID},
                           home.path());
    EXPECT_EQ(refused.waitForErrorLine("the host did not accept the key of "),
              deviceID + ": it does not know this device, or cannot read its key yet (its keyring may be locked); "
                         "pair again only if the host no longer lists it");
    EXPECT_EQ(refused.waitForExit(), 1);
  }
  const std::string notice = "Controller " + deviceID +
                             " is not let in yet: its key cannot be read while the keyring is locked; it is let in "
                             "once the keyring is unlocked";
  EXPECT_EQ("Controller " + host->waitForLine("Controller "), notice);

  auto unlocked = SecretServiceSession::unlockCollection(session.busAddress());
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(host->waitForLine("Keychain: ", 2), inTheService);
  const std::string moved = host->waitForLine("Listening on port ", 2);
  ASSERT_FALSE(moved.empty());
  ChildProcess device({vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store", (home / "tool").string(), "connect",
                       "127.0.0.1", moved, deviceID},
                      home.path());
  EXPECT_TRUE(answersPing(device));
  const auto lines = host->lines.values();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), notice), 1);

  // Counted as every stop here is: in a sanitized build to the start of
  // the leak check, which reads the whole program's memory with its
  // threads stopped and alone takes 1-1.5 s here, 4-8 s at twice the
  // cores' load.
  const auto stop = stopTimed(*host, SIGTERM);
  ASSERT_TRUE(stop.status) << "the program still runs";
  EXPECT_LT(stop.ended, std::chrono::seconds(3));
  EXPECT_TRUE(WIFEXITED(*stop.status) && WEXITSTATUS(*stop.status) == 0) << *stop.status;
  EXPECT_TRUE(stop.stopped) << "no \"Stopped.\"";
  EXPECT_TRUE(keyringAnswers(session));
  EXPECT_TRUE(keyInService(session));
  EXPECT_EQ(session.prompterCalls(), "") << "the program asked for a prompt";
}

// A start while the login keyring is locked, a prompter on the bus that
// would take any prompt: the program asks for none, prints its code and
// port, and accepts a pairing once the key is in the file (0600), kept
// across a kill -9 and a restart still locked, which lets the controller
// in from the file even with the file's owed removals malformed (said
// once, and journalled); once the keyring is unlocked by other means the
// key moves into it and the controller is still let in, on the same
// listener.
TEST(SecretServiceHost, APairingWhileTheKeyringIsLockedKeepsItsKeyInTheFileUntilTheKeyringIsUnlocked) {
  START_KEYRING_WITH_UNANSWERED_PROMPTER(session);
  vesk::testing::TemporaryDirectory home;
  auto locked = SecretServiceSession::lockCollection(session.busAddress());
  ASSERT_TRUE(locked) << locked.error();
  std::string inFile;
  {
    auto host = hostOnBus(home.path(), session.busAddress());
    EXPECT_EQ(host->waitForLine("Keychain: "), lockedKeyring);
    ASSERT_TRUE(host->pair(deviceID, "K Phone"));
    EXPECT_TRUE(answersPing(host->device()));
    ASSERT_NO_FATAL_FAILURE(expectTheKeyInTheFile(home.path(), &inFile));
    EXPECT_EQ(std::filesystem::status(fileStore(home.path()).documentPath()).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(session.prompterCalls(), "") << "the program asked for a prompt";
    const int status = host->stop(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  EXPECT_EQ(keyInService(session), std::nullopt);
  // Its removals as no build of the host writes them.
  const auto document = fileStore(home.path()).documentPath();
  std::string text = vesk::testing::readWholeFile(document);
  const auto version = text.rfind(",\"version\":");
  ASSERT_NE(version, std::string::npos) << text;
  text.insert(version, ",\"removals\":\"not a list\"");
  ASSERT_TRUE(platform::writeFileAtomically(document, text, 0600));

  auto host = restarted(home.path(), session.busAddress(), lockedKeyring);
  const std::string ignored = "The key file " + document.string() +
                              " holds removals owed to the keyring that are not carried out: \"removals\" is not a list";
  EXPECT_EQ("The key file " + host->waitForLine("The key file "), ignored);
  auto unlocked = SecretServiceSession::unlockCollection(session.busAddress());
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(host->waitForLine("Keychain: ", 2), inTheService);
  EXPECT_TRUE(platform::testing::eventually([&] { return keyInService(session) == inFile; }));
  EXPECT_TRUE(fileStore(home.path()).entries().empty());
  EXPECT_TRUE(connectsAgain(*host, home.path()));
  EXPECT_TRUE(keyringAnswers(session));
  const auto lines = host->lines.values();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ignored), 1);
  EXPECT_EQ(session.prompterCalls(), "") << "the program asked for a prompt";
  ASSERT_TRUE(host->quit());
  const std::string journal =
      vesk::testing::readWholeFile(home.path() / "data" / "VESK Nimbo" / "Diagnostics" / "host.jsonl");
  EXPECT_NE(journal.find("keychain.removalsIgnored"), std::string::npos) << journal;
}

// The file store unusable (its folder's place taken by a plain file), and
// the keyring locked once the code was said: the pairing is refused as
// the host's own failure, the controller tool says so in words of pairing,
// the program prints why, and the journal names the cause.
TEST(SecretServiceHost, APairingWhoseKeyCanBeStoredNowhereIsRefusedInWordsOfPairingAndJournalled) {
  START_SECRET_SERVICE(session);
  vesk::testing::TemporaryDirectory home;
  const auto credentials = fileStore(home.path()).folder();
  std::filesystem::create_directories(credentials.parent_path());
  std::ofstream(credentials) << "not a folder";

  auto host = hostOnBus(home.path(), session.busAddress());
  EXPECT_EQ(host->waitForLine("Keychain: "), inTheService);
  const std::string code = host->waitForLine("Pairing code: ");
  const std::string port = host->waitForLine("Listening on port ");
  auto locked = SecretServiceSession::lockCollection(session.busAddress());
  ASSERT_TRUE(locked) << locked.error();
  EXPECT_EQ(host->waitForLine("Keychain: ", 2), lockedKeyring);
  ProgramProcess tool({vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store", (home / "tool").string(), "pair",
                       "127.0.0.1", port, code, deviceID, "K Phone"},
                      home.path());
  EXPECT_EQ(tool.waitForErrorLine("the host refused the pairing: "),
            "it could not complete it (it could not store this device's key, or too many pairings were waiting; "
            "the host's output and journal say which); try again");
  EXPECT_EQ(tool.waitForExit(), 1);
  const std::string why = host->waitForLine("Pairing refused: ");
  EXPECT_TRUE(why.starts_with("The controller's key could not be stored: the Secret Service's collection is "
                              "locked, and the file store failed: " +
                              credentials.string()))
      << why;
  const int status = host->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string journal =
      vesk::testing::readWholeFile(home.path() / "data" / "VESK Nimbo" / "Diagnostics" / "host.jsonl");
  EXPECT_NE(journal.find("pairing.keyNotStored"), std::string::npos) << journal;
}

// A home folder the host cannot write (a read-only mount of it, in a user
// and mount namespace of the host's own) and a keyring whose default
// collection is locked: a pairing's key could go neither to the keyring
// nor to the file, so no code is said, whose pairing could only be
// refused, but why and what to change.
TEST(SecretServiceHost, WithAHomeItCannotWriteAndALockedKeyringNoCodeIsSaid) {
  SKIP_WITHOUT_NAMESPACES();
  auto bus = platform::testing::PrivateDBus::start();
  if (!bus)
    GTEST_SKIP() << bus.error();
  auto keyring = (*bus)->startService(platform::testing::TestDBusRole::secretService, {}, {}, {}, {}, {},
                                      {"--locked-collection"});
  ASSERT_TRUE(keyring) << keyring.error();
  ReadOnlyHome readOnly;
  const auto &home = readOnly.home;
  ChildProcess host(readOnly.arguments(), home, readOnly.environment((*bus)->address()));

  const std::string keychain =
      "Secret Service on the session bus (locked: keys wait in the file until it is unlocked; it takes keys unsealed: "
      "it offers no sealed transfer)";
  EXPECT_EQ("No pairing code: " + host.waitForLine("No pairing code: "), readOnly.noCode(keychain));
  EXPECT_EQ(host.waitForLine("Keychain: "), keychain);
  // Listening, as a host that can pair does once its code is said.
  ASSERT_NE(host.waitForLine("Listening on port "), "");
  for (const auto &line : host.lines.values())
    EXPECT_FALSE(line.starts_with("Pairing code: ")) << line;
  const int status = host.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A home folder the host cannot write and the desktop's keyring locked: no
// code is said, but that unlocking the keyring is enough; once it is
// unlocked (by the desktop's login, as here), a code is said with no
// restart and no one asking, and it pairs a controller whose key the
// keyring then keeps.
TEST(SecretServiceHost, WithAHomeItCannotWriteACodeIsSaidOnceTheKeyringIsUnlocked) {
  SKIP_WITHOUT_NAMESPACES();
  START_SECRET_SERVICE(session);
  auto locked = SecretServiceSession::lockCollection(session.busAddress());
  ASSERT_TRUE(locked) << locked.error();
  ReadOnlyHome readOnly;
  const auto &root = readOnly.root;
  ChildProcess host(readOnly.arguments(), readOnly.home, readOnly.environment(session.busAddress()));

  const std::string why = host.waitForLine("No pairing code: ");
  EXPECT_NE(why.find("Unlocking the keyring is enough: a code is shown as soon as it takes keys"), std::string::npos)
      << why;
  const std::string port = host.waitForLine("Listening on port ");
  ASSERT_NE(port, "");
  for (const auto &line : host.lines.values())
    EXPECT_FALSE(line.starts_with("Pairing code: ")) << line;

  auto unlocked = SecretServiceSession::unlockCollection(session.busAddress());
  ASSERT_TRUE(unlocked) << unlocked.error();
  const std::string code = host.waitForLine("Pairing code: ");
  ASSERT_EQ(code.size(), 6u) << code;
  expectPairedIntoTheKeyring(session, root.path(), port, code);
  const int status = host.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Where keys go as the journal text tells it, in order: each keychain
// event's code without its line ("keychain.file", "keychain.secretService",
// "keychain.nowhere"), with its outcome.
std::vector<std::string> keychainEvents(const std::string &journal) {
  std::vector<std::string> events;
  std::istringstream lines(journal);
  for (std::string line; std::getline(lines, line);) {
    auto event = json::parse(line);
    if (!event || !event->is_object())
      continue;
    std::string code = event->value("failureCode", "");
    code = code.substr(0, code.find(".line"));
    if (code == "keychain.file" || code == "keychain.secretService" || code == "keychain.nowhere")
      events.push_back(code + " " + event->value("outcome", "") + " " + event->value("severity", ""));
  }
  return events;
}

// The desktop's keyring locked and unlocked under the running program (a
// screen locker, the session's login): each change is said and journalled
// with its own outcome, the lock as a warning that keys wait in the file,
// the unlock as the keyring taking keys, an event that succeeded.
TEST(SecretServiceHost, EachLockAndUnlockOfTheKeyringIsJournalledWithItsOwnOutcome) {
  START_SECRET_SERVICE(session);
  vesk::testing::TemporaryDirectory home;
  auto host = hostOnBus(home.path(), session.busAddress());
  EXPECT_EQ(host->waitForLine("Keychain: "), inTheService);
  for (int round = 0; round < 2; ++round) {
    auto locked = SecretServiceSession::lockCollection(session.busAddress());
    ASSERT_TRUE(locked) << locked.error();
    EXPECT_EQ(host->waitForLine("Keychain: ", 2 + 2 * round), lockedKeyring);
    auto unlocked = SecretServiceSession::unlockCollection(session.busAddress());
    ASSERT_TRUE(unlocked) << unlocked.error();
    EXPECT_EQ(host->waitForLine("Keychain: ", 3 + 2 * round), inTheService);
  }
  ASSERT_TRUE(host->quit());
  const std::string journal = testing::hostJournalText(home.path());
  const std::string lock = "keychain.file failed warning";
  const std::string unlock = "keychain.secretService succeeded info";
  EXPECT_EQ(keychainEvents(journal), (std::vector<std::string>{lock, unlock, lock, unlock})) << journal;
}

// A pairing whose store meets the keyring as it locks, before the program
// hears of the lock (the bus keeps the keyring's word of it from every
// client here), with the key file unwritable: the keyring refuses it (its
// collection is locked), and so the pairing is refused. A code asked for then
// (a second start) is not opened: no key could be stored. Once the keyring
// is unlocked, the refusal is forgotten and a code opens by itself, with
// no restart and no one asking, which pairs a controller whose key the
// keyring keeps.
TEST(SecretServiceHost, AStoreRefusedAsTheKeyringLocksIsForgottenOnceItIsUnlockedAndACodeOpensByItself) {
  SKIP_WITHOUT_NAMESPACES();
  START_KEYRING_WITH_UNANSWERED_PROMPTER(session);
  ReadOnlyHome readOnly;
  const auto &root = readOnly.root;
  const auto &home = readOnly.home;
  // No display: a later start asks the running host for a new code.
  const auto environment = readOnly.environment(session.busAddress(), false);
  const auto arguments = readOnly.arguments();
  ChildProcess host(arguments, home, environment);
  EXPECT_EQ(host.waitForLine("Keychain: "), inTheService);
  const std::string code = host.waitForLine("Pairing code: ");
  const std::string port = host.waitForLine("Listening on port ");
  ASSERT_EQ(code.size(), 6u) << code;

  auto hidden = session.hideCollectionChanges(true);
  ASSERT_TRUE(hidden) << hidden.error();
  auto locked = SecretServiceSession::lockCollection(session.busAddress());
  ASSERT_TRUE(locked) << locked.error();
  ProgramProcess refused({vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store", (root / "tool").string(), "pair",
                          "127.0.0.1", port, code, deviceID, "K Phone"},
                         root.path());
  EXPECT_EQ(refused.waitForExit(), 1);
  const std::string why = host.waitForLine("Pairing refused: ");
  EXPECT_TRUE(why.starts_with("The controller's key could not be stored: ")) << why;
  const std::string refusedStore = "file (the Secret Service refused to store a key)";
  EXPECT_EQ(host.waitForLine("Keychain: ", 2), refusedStore);
  auto shown = session.hideCollectionChanges(false);
  ASSERT_TRUE(shown) << shown.error();

  // In a namespace of its own with the home read-only too, so that it
  // finds the running host where that one keeps its data.
  ProgramProcess second(arguments, home, environment);
  const auto asked = second.waitForExit(vesk::testing::eventBound);
  ASSERT_TRUE(asked) << "a second start kept running";
  EXPECT_TRUE(WIFEXITED(*asked) && WEXITSTATUS(*asked) == 0) << *asked;
  EXPECT_EQ("No pairing code: " + host.waitForLine("No pairing code: "), readOnly.noCode(refusedStore));

  auto unlocked = SecretServiceSession::unlockCollection(session.busAddress());
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(host.waitForLine("Keychain: ", 3), inTheService);
  const std::string opened = host.waitForLine("Pairing code: ", 2);
  ASSERT_EQ(opened.size(), 6u) << opened;
  expectPairedIntoTheKeyring(session, root.path(), port, opened);
  EXPECT_EQ(session.prompterCalls(), "") << "the program asked for a prompt";
  const int status = host.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A controller forgotten on the Controller page while the keyring is locked
// (it keeps an item it is asked to delete) and the key folder cannot be
// written (where the removal would wait until the unlock): the removal is
// not kept, its key stays in the keyring, and the page says so where the
// Forget was pressed, in the words the console says it in.
TEST(SecretServiceHost, AForgetWithTheKeyringLockedAndTheKeyFolderReadOnlyIsSaidNotKeptOnTheControllerPage) {
  SKIP_WITHOUT_NAMESPACES();
  START_SECRET_SERVICE(session);
  ReadOnlyHome readOnly;
  const auto &home = readOnly.home;
  ASSERT_NO_FATAL_FAILURE(pairOnce(home, session.busAddress()));
  ASSERT_TRUE(keyInService(session));
  auto locked = SecretServiceSession::lockCollection(session.busAddress());
  ASSERT_TRUE(locked) << locked.error();

  ChildProcess host(readOnly.arguments(vesk::testing::buildPath("VESK_HOST_WINDOW_DRIVEN")), home,
                    readOnly.environment(session.busAddress(), true, {"VESK_TEST_PRESS_ROW=controller:" + deviceID}));
  EXPECT_EQ(host.waitForLine("Keychain: "), lockedKeyring);
  EXPECT_EQ(host.waitForLine("Page controller:" + deviceID + " = "), "Not connected");
  ASSERT_EQ(host.waitForLine("Pressed "), "controller:" + deviceID);
  const auto keys = home / "data/VESK Nimbo/Credentials";
  const std::string notWritten = "The key file " + (keys / "credentials.json").string() + " could not be written: ";
  const std::string notKept = notWritten + keys.string() +
                              ": Read-only file system; a removal owed to the keyring is not kept, so a controller "
                              "removed now may connect again after a restart, once the keyring is unlocked";
  EXPECT_EQ(notWritten + host.waitForLine(notWritten), notKept);
  EXPECT_EQ(host.waitForLine("Page removalNotKept = "), notKept);
  const int status = host.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto unlocked = SecretServiceSession::unlockCollection(session.busAddress());
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_TRUE(keyInService(session)) << "the locked keyring kept the item, as the page says";
}

// A key file with an item that does not read beside a good key: the key is
// used, the console says what was left out, and the journal names it as
// the file read in part (not as removals ignored, which the file holds
// none of).
TEST(SecretServiceHost, AKeyFileItemThatDoesNotReadIsJournalledAsTheFileReadInPart) {
  auto plainBus = platform::testing::PrivateDBus::start();
  if (!plainBus)
    GTEST_SKIP() << plainBus.error();
  vesk::testing::TemporaryDirectory home;
  auto file = fileStore(home.path());
  ASSERT_TRUE(file.save(std::vector<std::uint8_t>(32, 0x11), link::ControllerKeychain::defaultService, deviceID));
  std::string text = vesk::testing::readWholeFile(file.documentPath());
  const auto items = text.find("\"items\":[");
  ASSERT_NE(items, std::string::npos) << text;
  text.insert(items + 9, R"({"account":"broken,"secret":"AAAA","service":"x"},)");
  ASSERT_TRUE(platform::writeFileAtomically(file.documentPath(), text, 0600));

  auto host = hostOnBus(home.path(), (*plainBus)->address());
  EXPECT_EQ(host->waitForLine("Keychain: "), "file (no Secret Service answers)");
  EXPECT_EQ("The key file " + host->waitForLine("The key file "),
            "The key file " + file.documentPath().string() +
                " holds what this host does not read, beside the 1 key it uses: 1 item that does not read (at byte "
                "offset " +
                std::to_string(items + 9 + 20) + ": it is not JSON)");
  ASSERT_TRUE(host->quit());
  const std::string journal =
      vesk::testing::readWholeFile(home.path() / "data" / "VESK Nimbo" / "Diagnostics" / "host.jsonl");
  EXPECT_NE(journal.find("keychain.fileReadInPart"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("keychain.removalsIgnored"), std::string::npos) << journal;
}

TEST(SecretServiceHost, WithoutASecretServiceTheKeyGoesToTheFileAndMovesInAtTheNextStartWithOne) {
  START_SECRET_SERVICE(session);
  auto plainBus = platform::testing::PrivateDBus::start();
  ASSERT_TRUE(plainBus) << plainBus.error();
  vesk::testing::TemporaryDirectory home;
  ASSERT_NO_FATAL_FAILURE(pairOnce(home.path(), (*plainBus)->address(), "file (no Secret Service answers)"));
  std::string inFile;
  ASSERT_NO_FATAL_FAILURE(expectTheKeyInTheFile(home.path(), &inFile));
  EXPECT_EQ(keyInService(session), std::nullopt);

  auto host = restarted(home.path(), session.busAddress());
  EXPECT_EQ(keyInService(session), inFile);
  EXPECT_TRUE(fileStore(home.path()).entries().empty());
}

// gnome-keyring activated with no keyring at all, a prompter on the bus: a
// store would make the default collection through a prompt, so the program
// stores nothing there and asks for no prompt. It says that keys wait in
// the file, prints its code and port, and the controller is told it is
// paired once the key is in the file; a kill -9 and a restart keep it
// paired, and SIGTERM then ends the program within 3 s.
TEST(SecretServiceHost, WithoutAKeyringTheProgramAsksForNoPromptAndKeepsThePairingsKeyInTheFile) {
  auto started = SecretServiceSession::start(platform::testing::SecretServiceMode::activatedWithoutKeyring);
  if (!started)
    VESK_SKIP_OR_FAIL_XVFB(started.error());
  auto &session = **started;
  vesk::testing::TemporaryDirectory home;
  {
    auto host = hostOnBus(home.path(), session.busAddress());
    EXPECT_EQ(host->waitForLine("Keychain: "), noKeyring);
    ASSERT_TRUE(host->pair(deviceID, "K Phone"));
    ASSERT_NO_FATAL_FAILURE(expectTheKeyInTheFile(home.path()));
    EXPECT_TRUE(answersPing(host->device()));
    const int status = host->stop(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  auto host = restarted(home.path(), session.busAddress(), noKeyring);
  EXPECT_EQ(fileStore(home.path()).entries().size(), 1u);
  EXPECT_EQ(session.prompterCalls(), "") << "the program asked for a prompt";
  // SIGTERM ends the process within the bound, its stop done (keys saved,
  // journal written, "Stopped.").
  const auto stop = stopTimed(*host, SIGTERM);
  ASSERT_TRUE(stop.status) << "the program still runs";
  EXPECT_LT(stop.ended, std::chrono::seconds(3));
  EXPECT_TRUE(WIFEXITED(*stop.status) && WEXITSTATUS(*stop.status) == 0) << *stop.status;
  EXPECT_TRUE(stop.stopped) << "no \"Stopped.\"";
}

// SIGTERM while a pairing's key waits on a keyring that stopped answering:
// the program ends within 3 s, and the key it was storing is in the file.
TEST(SecretServiceHost, SigtermWhileAKeyWaitsOnTheKeyringEndsWithin3sWithTheKeyInTheFile) {
  START_SECRET_SERVICE(session);
  vesk::testing::TemporaryDirectory home;
  auto host = hostOnBus(home.path(), session.busAddress());
  EXPECT_EQ(host->waitForLine("Keychain: "), inTheService);
  const std::string code = host->waitForLine("Pairing code: ");
  const std::string port = host->waitForLine("Listening on port ");
  auto paused = session.pauseKeyring();
  ASSERT_TRUE(paused) << paused.error();
  ChildProcess tool({vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store", (home / "tool").string(), "pair",
                     "127.0.0.1", port, code, deviceID, "K Phone"},
                    home.path());
  // The key's store asked the keyring, and waits for its answer now.
  ASSERT_TRUE(platform::testing::eventually([&] { return !session.callsWhilePaused().empty(); }));
  const auto stop = stopTimed(*host, SIGTERM);
  ASSERT_TRUE(stop.status) << "the program still runs";
  EXPECT_LT(stop.ended, std::chrono::seconds(3));
  EXPECT_TRUE(WIFEXITED(*stop.status) && WEXITSTATUS(*stop.status) == 0) << *stop.status;
  expectTheKeyInTheFile(home.path());
}

// The session bus's daemon killed under a running program: the program
// keeps serving (the controller's pings are answered), says that keys go
// to the file, pairs a controller with its key there, and stops as asked.
TEST(SecretServiceHost, LosingTheSessionBusEndsNothingAndKeysGoToTheFile) {
  START_SECRET_SERVICE(session);
  vesk::testing::TemporaryDirectory home;
  auto host = hostOnBus(home.path(), session.busAddress());
  EXPECT_EQ(host->waitForLine("Keychain: "), inTheService);
  host->waitForLine("Listening on port ");
  session.killBus();
  EXPECT_EQ(host->waitForLine("Keychain: ", 2), "file (the session bus went away)");
  ASSERT_TRUE(host->pair(deviceID, "K Phone"));
  EXPECT_TRUE(answersPing(host->device()));
  ASSERT_NO_FATAL_FAILURE(expectTheKeyInTheFile(home.path()));
  // A bus at the same address again, without a keyring: the program looks
  // for the service there and goes on with the file.
  ASSERT_TRUE(session.startBus());
  EXPECT_TRUE(answersPing(host->device()));
  const int status = host->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto lines = host->lines.values();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Stopped."), lines.end());
}

// The program as a user's session runs it: on a display with its window
// shown, its keys in the session bus's keyring, a controller paired. Once
// it says "Stopped." (everything of the user's saved) the process is gone
// within a second; what held it longer, the watchdog names on the error
// output as it ends it. In a sanitized build the end is counted to the
// start of the leak check, which takes seconds of its own.
TEST(SecretServiceHost, TheProcessIsGoneWithinASecondOfStopped) {
  auto display = platform::testing::XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  START_SECRET_SERVICE(session);
  vesk::testing::TemporaryDirectory home;
  LinuxDesktopHost host(home.path(), {.display = **display, .sessionBusAddress = session.busAddress(),
                                      .windowOnDisplay = true});
  EXPECT_EQ(host.waitForLine("Keychain: "), inTheService);
  ASSERT_TRUE(host.pair(deviceID, "K Phone"));
  ASSERT_TRUE(platform::testing::eventually([&] { return (*display)->clientWindowOf(host.pid()).has_value(); }))
      << "the window never showed";
  const auto stop = stopTimed(host, SIGTERM);
  ASSERT_TRUE(stop.status) << "the program still runs";
  EXPECT_TRUE(WIFEXITED(*stop.status) && WEXITSTATUS(*stop.status) == 0) << *stop.status;
  ASSERT_TRUE(stop.stopped) << "no \"Stopped.\"";
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(stop.ended - *stop.stopped);
  EXPECT_LT(after, std::chrono::seconds(1)) << "gone " << after.count() << " ms after \"Stopped.\"";
  std::cout << "SIGTERM to \"Stopped.\": "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*stop.stopped).count() << " ms, then "
            << after.count() << " ms to the end\n";
}

} // namespace vesk::host::secret_service_host_tests
