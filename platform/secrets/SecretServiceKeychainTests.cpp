#include "platform/secrets/SecretServiceKeychain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <future>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include "core/Base64.h"
#include "platform/files/Files.h"
#include "platform/secrets/FileKeychain.h"
#include "platform/testing/PrivateDBus.h"
#include "platform/testing/SecretServiceSession.h"
#include "test_support/BuildPaths.h"
#include "test_support/ChildTestRun.h"
#include "test_support/Eventually.h"
#include "test_support/TemporaryDirectory.h"
#include "test_support/ThreadRefusal.h"

namespace vesk::platform {
namespace {

using testing::SecretServiceSession;

constexpr const char *service = "com.tarnel.vesknimbo.pairing.test";
constexpr const char *stepVariable = "VESK_KEYCHAIN_STEP";
constexpr const char *folderVariable = "VESK_KEYCHAIN_FOLDER";

// Printable, so that secret-tool shows them as they are.
SecretBytes secret(const std::string &text) { return SecretBytes(text.begin(), text.end()); }

// The keychain finds the session bus in its environment, so it runs in a
// child of the test in the fixture's session: the test runs itself again
// with a step named.
std::string step() {
  const char *value = std::getenv(stepVariable);
  return value ? value : "";
}

std::filesystem::path credentialsFolder() { return std::filesystem::path(std::getenv(folderVariable)); }

std::string childAssignments(const SecretServiceSession &session, const std::string &name) {
  std::string assignments;
  for (const auto &assignment : session.environment())
    assignments += assignment + " ";
  return assignments + folderVariable + "=" + (session.scratch() / "Credentials").string() + " " + stepVariable +
         "=" + name;
}

void runStep(const SecretServiceSession &session, const std::string &name, const std::string &test) {
  vesk::testing::expectTestPassesInChild(childAssignments(session, name), test);
}

// How the child ended: the signal that killed it, or 0.
int runStepExpectingSignal(const SecretServiceSession &session, const std::string &name, const std::string &test) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string command = "exec env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX " + childAssignments(session, name) +
                        " '" + self + "' --gtest_filter=" + test + " >/dev/null 2>&1";
  int status = std::system(command.c_str());
  if (WIFSIGNALED(status))
    return WTERMSIG(status);
  if (WIFEXITED(status) && WEXITSTATUS(status) > 128)
    return WEXITSTATUS(status) - 128;
  return 0;
}

std::string lookup(const SecretServiceSession &session, const std::string &account) {
  auto output = session.run({"secret-tool", "lookup", "service", service, "account", account});
  return output.status == 0 ? output.text : "(none)";
}

// How many items of ours the service holds, locked or not.
std::size_t itemCount(const SecretServiceSession &session) {
  auto output = session.run({"secret-tool", "search", "--all", "service", service});
  std::size_t count = 0;
  for (std::size_t at = output.text.find("label = "); at != std::string::npos;
       at = output.text.find("label = ", at + 1))
    ++count;
  return count;
}

// The keychain on the session's service, waited for as any event is: how
// long a start waits for the service (3 s) is what one test is about
// (OpensNoneWhereNoServiceAnswersWithoutWaitingForDBusTimeout), and a
// loaded machine may take longer to answer (a keyring and a child process
// of the test's stalled past it), where the host's own bound would decide
// the others' outcome. None, said with what was seen, where nothing
// answered.
std::unique_ptr<SecretServiceKeychain> openAnswered(FileKeychain &file, SecretServiceKeychain::Options options = {}) {
  options.answerWait = vesk::testing::eventBound;
  const auto started = std::chrono::steady_clock::now();
  auto keychain = SecretServiceKeychain::open(file, std::move(options));
  if (!keychain)
    ADD_FAILURE() << "no Secret Service answered on " << std::getenv("DBUS_SESSION_BUS_ADDRESS") << " within "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                         .count()
                  << " ms";
  return keychain;
}

std::unique_ptr<SecretServiceKeychain> openSettled(FileKeychain &file, SecretServiceKeychain::Options options = {}) {
  auto keychain = openAnswered(file, std::move(options));
  if (keychain)
    keychain->sync();
  return keychain;
}

// What the keychain tells of where keys go, as it tells it (from its own
// threads), and a wait for one sentence or state.
class StatesTold {
public:
  explicit StatesTold(SecretServiceKeychain &keychain) {
    start = keychain.setStateHandler([this](const KeychainState &state) {
      std::lock_guard lock(mutex_);
      states_.push_back(state);
      told_.notify_all();
    });
  }
  std::vector<KeychainState> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> texts;
    for (const auto &state : states())
      texts.push_back(state.sentence);
    return texts;
  }
  bool toldOf(const std::string &text) {
    return toldOf([&text](const KeychainState &state) { return state.sentence == text; });
  }
  // Waits until `times` of the states told match.
  bool toldOf(const std::function<bool(const KeychainState &)> &match, std::ptrdiff_t times = 1) {
    std::unique_lock lock(mutex_);
    return told_.wait_for(lock, vesk::testing::eventBound,
                          [&] { return std::count_if(states_.begin(), states_.end(), match) >= times; });
  }

  // The state as it stood when the handler was set.
  KeychainState start;

private:
  std::mutex mutex_;
  std::condition_variable told_;
  std::vector<KeychainState> states_;
};

// What the keychain says of the items it passes over (from its own
// threads).
class ItemNotices {
public:
  // `options` with their notices told here.
  SecretServiceKeychain::Options into(SecretServiceKeychain::Options options = {}) {
    options.notice = [this](const std::string &sentence) {
      std::lock_guard lock(mutex_);
      said_.push_back(sentence);
    };
    return options;
  }
  std::vector<std::string> said() {
    std::lock_guard lock(mutex_);
    return said_;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> said_;
};

// The stand-in Secret Service's record, named to a child step.
constexpr const char *recordVariable = "VESK_KEYCHAIN_STAND_IN_RECORD";

// How many lines of the stand-in's record (a child step's) are `line`.
std::size_t recordedLines(std::string_view line) {
  std::ifstream in(std::getenv(recordVariable));
  std::size_t count = 0;
  for (std::string read; std::getline(in, read);)
    count += read == line;
  return count;
}

// Runs `step` of the test in a child on a stand-in Secret Service of its
// own, which holds two controllers' keys and is started with `flags`;
// gives what the stand-in recorded.
std::vector<std::string> runOnTwoKeyStandIn(testing::PrivateDBus &bus, const std::string &self,
                                            const std::string &step, const std::vector<std::string> &flags,
                                            const std::string &recorded) {
  vesk::testing::TemporaryDirectory folder;
  const std::string tab = "\t";
  auto standIn = bus.startService(testing::TestDBusRole::secretService, {}, {}, {}, {},
                                      {std::string(service) + tab + "controller-1" + tab + "first-secret",
                                       std::string(service) + tab + "controller-2" + tab + "second-secret"},
                                      flags);
  if (!standIn) {
    ADD_FAILURE() << standIn.error();
    return {};
  }
  const std::string assignments = "XDG_RUNTIME_DIR=" + folder.path().string() + " " + folderVariable + "=" +
                                  (folder.path() / "Credentials").string() + " DBUS_SESSION_BUS_ADDRESS=" +
                                  bus.address() + " " + recordVariable + "=" + (*standIn)->recordFile().string() +
                                  " " + stepVariable + "=" + step;
  vesk::testing::expectTestPassesInChild(assignments, self);
  return (*standIn)->linesStartingWith(recorded);
}

// A step of its own: "first-secret" for controller-1, saved while the
// collection is unlocked.
void storeFirstSecret() {
  FileKeychain file(credentialsFolder());
  auto keychain = openSettled(file);
  ASSERT_NE(keychain, nullptr);
  ASSERT_TRUE(keychain->save(secret("first-secret"), service, "controller-1"));
  keychain->sync();
}

#define START_SESSION(session)                                                                                     \
  auto session##Started = SecretServiceSession::start();                                                          \
  if (!session##Started)                                                                                         \
    VESK_SKIP_OR_FAIL_XVFB(session##Started.error());                                                            \
  auto &session = **session##Started

TEST(SecretServiceKeychain, KeepsEachCredentialAsAnItemOfTheDefaultCollection) {
  const std::string self = "SecretServiceKeychain.KeepsEachCredentialAsAnItemOfTheDefaultCollection";
  if (step() == "use") {
    FileKeychain file(credentialsFolder());
    auto keychain = openSettled(file);
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(keychain->isReady());
    EXPECT_EQ(keychain->read(service, "controller-1"), std::nullopt);
    ASSERT_TRUE(keychain->save(secret("old-secret"), service, "controller-1"));
    ASSERT_TRUE(keychain->save(secret("first-secret"), service, "controller-1"));
    ASSERT_TRUE(keychain->save(secret("second-secret"), service, "controller-2"));
    ASSERT_TRUE(keychain->save(secret("other-service"), "another service", "controller-1"));
    EXPECT_EQ(keychain->read(service, "controller-1"), secret("first-secret"));
    keychain->remove(service, "controller-2");
    EXPECT_EQ(keychain->read(service, "controller-2"), std::nullopt);
    keychain.reset();

    // A later start finds them in the service; the file never had them.
    auto again = openSettled(file);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->read(service, "controller-1"), secret("first-secret"));
    EXPECT_EQ(again->read("another service", "controller-1"), secret("other-service"));
    EXPECT_EQ(again->read(service, "controller-2"), std::nullopt);
    EXPECT_TRUE(file.entries().empty());
    return;
  }
  START_SESSION(session);
  runStep(session, "use", self);
  EXPECT_EQ(lookup(session, "controller-1"), "first-secret");
  EXPECT_EQ(lookup(session, "controller-2"), "(none)");
  EXPECT_EQ(itemCount(session), 1u);
  // The label names the item; the secret is only in its value.
  auto listed = session.run({"secret-tool", "search", "--all", "service", service});
  EXPECT_NE(listed.text.find("label = VESK Nimbo Host controller key (controller-1)"), std::string::npos)
      << listed.text;
  EXPECT_NE(listed.text.find("schema = com.tarnel.vesknimbo.Credential"), std::string::npos) << listed.text;
}

// Credentials in the file move into the service; a kill -9 between the
// service's store and the file's removal leaves the credential in both, and
// the next start finishes the move with one item per controller.
TEST(SecretServiceKeychain, MovesTheFileCredentialsInAndAKillBetweenStoreAndRemovalLosesNone) {
  const std::string self = "SecretServiceKeychain.MovesTheFileCredentialsInAndAKillBetweenStoreAndRemovalLosesNone";
  if (step() == "killed") {
    FileKeychain file(credentialsFolder());
    SecretServiceKeychain::Options options;
    options.afterMoving = [] { ::raise(SIGKILL); };
    auto keychain = openAnswered(file, std::move(options));
    ASSERT_NE(keychain, nullptr);
    keychain->sync();
    FAIL() << "the move went on past the kill";
  }
  if (step() == "finish") {
    FileKeychain file(credentialsFolder());
    auto keychain = openSettled(file);
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(keychain->isReady());
    EXPECT_EQ(keychain->read(service, "controller-1"), secret("first-secret"));
    EXPECT_EQ(keychain->read(service, "controller-2"), secret("second-secret"));
    EXPECT_TRUE(file.entries().empty());
    return;
  }
  START_SESSION(session);
  FileKeychain file(session.scratch() / "Credentials");
  ASSERT_TRUE(file.save(secret("first-secret"), service, "controller-1"));
  ASSERT_TRUE(file.save(secret("second-secret"), service, "controller-2"));

  EXPECT_EQ(runStepExpectingSignal(session, "killed", self), SIGKILL);
  // Killed after the service took the first: it is in both places.
  EXPECT_EQ(lookup(session, "controller-1"), "first-secret");
  EXPECT_EQ(lookup(session, "controller-2"), "(none)");
  EXPECT_EQ(file.entries().size(), 2u);

  runStep(session, "finish", self);
  EXPECT_EQ(lookup(session, "controller-1"), "first-secret");
  EXPECT_EQ(lookup(session, "controller-2"), "second-secret");
  EXPECT_EQ(itemCount(session), 2u);
  EXPECT_TRUE(file.entries().empty());
}

const std::string inService = "Secret Service on the session bus";
const std::string lockedText = inService + " (locked: keys wait in the file until it is unlocked)";

// The login collection locked: what only the collection holds is not
// read, new credentials are kept in the file (0600) and read from there,
// and where the file cannot be written either the failure says both.
TEST(SecretServiceKeychain, WhileTheCollectionIsLockedNewKeysAreKeptInTheFileAndReadFromThere) {
  const std::string self = "SecretServiceKeychain.WhileTheCollectionIsLockedNewKeysAreKeptInTheFileAndReadFromThere";
  if (step() == "store")
    return storeFirstSecret();
  if (step() == "locked") {
    {
      FileKeychain file(credentialsFolder());
      auto keychain = openAnswered(file);
      ASSERT_NE(keychain, nullptr);
      EXPECT_FALSE(keychain->waitUntilReady(std::chrono::seconds(20)));
      EXPECT_TRUE(keychain->isLocked());
      EXPECT_EQ(keychain->state().sentence, lockedText);
      EXPECT_EQ(keychain->read(service, "controller-1"), std::nullopt);
      ASSERT_TRUE(keychain->save(secret("second-secret"), service, "controller-2"));
      EXPECT_EQ(file.read(service, "controller-2"), secret("second-secret"));
      EXPECT_EQ(keychain->read(service, "controller-2"), secret("second-secret"));
      keychain->sync();
      EXPECT_FALSE(keychain->isReady());
      EXPECT_TRUE(keychain->isLocked());
    }
    // A file store whose folder cannot be made: below a plain file.
    const auto plainFile = credentialsFolder().parent_path() / "not-a-folder";
    std::ofstream(plainFile) << "x";
    FileKeychain unwritable(plainFile / "Credentials");
    auto keychain = openAnswered(unwritable);
    ASSERT_NE(keychain, nullptr);
    EXPECT_FALSE(keychain->waitUntilReady(std::chrono::seconds(20)));
    auto saved = keychain->save(secret("third-secret"), service, "controller-3");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, KeychainFailure::storeUnavailable);
    EXPECT_TRUE(saved.error().detail.starts_with(
        "the Secret Service's collection is locked, and the file store failed: " + (plainFile / "Credentials").string()))
        << saved.error().detail;
    return;
  }
  START_SESSION(session);
  runStep(session, "store", self);
  auto locked = SecretServiceSession::lockCollection(session.busAddress());
  ASSERT_TRUE(locked) << locked.error();
  runStep(session, "locked", self);
  EXPECT_EQ(itemCount(session), 1u);
  const auto document = session.scratch() / "Credentials" / "credentials.json";
  EXPECT_EQ(std::filesystem::status(document).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A controller removed while the collection is locked: the keyring would
// keep its item (a locked item is not cleared), so the removal waits with
// the keys the file keeps, across the host's end, and is carried out once
// the collection is unlocked; the other controllers' items stay.
TEST(SecretServiceKeychain, AControllerRemovedWhileTheCollectionIsLockedIsDeletedOnceItIsUnlocked) {
  const std::string self = "SecretServiceKeychain.AControllerRemovedWhileTheCollectionIsLockedIsDeletedOnceItIsUnlocked";
  if (step() == "store") {
    FileKeychain file(credentialsFolder());
    auto keychain = openSettled(file);
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(keychain->save(secret("first-secret"), service, "controller-1"));
    ASSERT_TRUE(keychain->save(secret("second-secret"), service, "controller-2"));
    return;
  }
  if (step() == "removeWhileLocked") {
    FileKeychain file(credentialsFolder());
    auto keychain = openAnswered(file);
    ASSERT_NE(keychain, nullptr);
    EXPECT_FALSE(keychain->waitUntilReady(std::chrono::seconds(20)));
    ASSERT_TRUE(keychain->isLocked());
    keychain->remove(service, "controller-1");
    EXPECT_EQ(keychain->read(service, "controller-1"), std::nullopt);
    keychain->sync();
    return;
  }
  if (step() == "unlocked") {
    FileKeychain file(credentialsFolder());
    auto keychain = openSettled(file);
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(keychain->waitUntilReady(std::chrono::seconds(20)));
    EXPECT_EQ(keychain->read(service, "controller-1"), std::nullopt);
    EXPECT_EQ(keychain->read(service, "controller-2"), secret("second-secret"));
    return;
  }
  START_SESSION(session);
  runStep(session, "store", self);
  auto locked = SecretServiceSession::lockCollection(session.busAddress());
  ASSERT_TRUE(locked) << locked.error();
  runStep(session, "removeWhileLocked", self);
  EXPECT_EQ(itemCount(session), 2u) << "a locked keyring keeps the item";
  auto unlocked = SecretServiceSession::unlockCollection(session.busAddress());
  ASSERT_TRUE(unlocked) << unlocked.error();
  runStep(session, "unlocked", self);
  EXPECT_EQ(lookup(session, "controller-1"), "(none)");
  EXPECT_EQ(lookup(session, "controller-2"), "second-secret");
  EXPECT_EQ(itemCount(session), 1u);
}

// A controller removed and paired again at once (the pairing's save on a
// thread of its own, the removal still waiting behind other work on the
// keychain's thread): the removal came first, so it never takes the new
// key, neither from the collection (unlocked) nor from the file (locked),
// and the new key is the one a later start reads.
TEST(SecretServiceKeychain, ARemovalAndAQuickRePairingOfTheSameControllerKeepTheNewKey) {
  const std::string self = "SecretServiceKeychain.ARemovalAndAQuickRePairingOfTheSameControllerKeepTheNewKey";
  // Removes controller-1 and saves `newSecret` for it while the keychain's
  // thread is held, then lets it go.
  auto removeAndPairAgain = [](SecretServiceKeychain &keychain, const std::string &newSecret) {
    std::promise<void> release;
    keychain.post([held = release.get_future().share()] { held.wait(); });
    keychain.remove(service, "controller-1");
    EXPECT_EQ(keychain.read(service, "controller-1"), std::nullopt);
    ASSERT_TRUE(keychain.save(secret(newSecret), service, "controller-1"));
    release.set_value();
    keychain.sync();
    EXPECT_EQ(keychain.read(service, "controller-1"), secret(newSecret));
  };
  if (step() == "store")
    return storeFirstSecret();
  if (step() == "unlocked") {
    FileKeychain file(credentialsFolder());
    auto keychain = openSettled(file);
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(keychain->isReady());
    removeAndPairAgain(*keychain, "new-secret");
    EXPECT_TRUE(file.entries().empty());
    EXPECT_TRUE(file.removals().empty());
    return;
  }
  if (step() == "locked") {
    FileKeychain file(credentialsFolder());
    auto keychain = openSettled(file);
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(keychain->isLocked());
    removeAndPairAgain(*keychain, "newer-secret");
    EXPECT_EQ(file.read(service, "controller-1"), secret("newer-secret"));
    EXPECT_TRUE(file.removals().empty());
    return;
  }
  if (step() == "restart") {
    FileKeychain file(credentialsFolder());
    auto keychain = openSettled(file);
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(keychain->isReady());
    EXPECT_EQ(keychain->read(service, "controller-1"), secret("newer-secret"));
    EXPECT_TRUE(file.entries().empty());
    return;
  }
  START_SESSION(session);
  runStep(session, "store", self);
  runStep(session, "unlocked", self);
  EXPECT_EQ(lookup(session, "controller-1"), "new-secret");
  auto locked = SecretServiceSession::lockCollection(session.busAddress());
  ASSERT_TRUE(locked) << locked.error();
  runStep(session, "locked", self);
  auto unlocked = SecretServiceSession::unlockCollection(session.busAddress());
  ASSERT_TRUE(unlocked) << unlocked.error();
  runStep(session, "restart", self);
  EXPECT_EQ(lookup(session, "controller-1"), "newer-secret");
  EXPECT_EQ(itemCount(session), 1u);
}

// A save of a key whose removal the collection still owes forgets that
// removal before it stores: killed once the service holds the new key, the
// next start's load has nothing to carry out that would delete it.
TEST(SecretServiceKeychain, ASaveForgetsAnOwedRemovalBeforeItStoresSoAKillAfterTheStoreLosesNoKey) {
  const std::string self = "SecretServiceKeychain.ASaveForgetsAnOwedRemovalBeforeItStoresSoAKillAfterTheStoreLosesNoKey";
  if (step() == "store")
    return storeFirstSecret();
  if (step() == "killed") {
    FileKeychain file(credentialsFolder());
    SecretServiceKeychain::Options options;
    options.afterStoring = [] { ::raise(SIGKILL); };
    auto keychain = openSettled(file, std::move(options));
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(keychain->isReady());
    // Owed since the collection was locked, as another instance noted it.
    FileKeychain(credentialsFolder()).rememberRemoval(service, "controller-1");
    (void)keychain->save(secret("new-secret"), service, "controller-1");
    FAIL() << "the save went on past the kill";
  }
  if (step() == "restart") {
    FileKeychain file(credentialsFolder());
    auto keychain = openSettled(file);
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(keychain->isReady());
    EXPECT_EQ(keychain->read(service, "controller-1"), secret("new-secret"));
    EXPECT_TRUE(file.removals().empty());
    return;
  }
  START_SESSION(session);
  runStep(session, "store", self);
  EXPECT_EQ(runStepExpectingSignal(session, "killed", self), SIGKILL);
  EXPECT_EQ(lookup(session, "controller-1"), "new-secret");
  runStep(session, "restart", self);
  EXPECT_EQ(lookup(session, "controller-1"), "new-secret");
}

// The collection locked again between the load and the clear of an owed
// removal: the service keeps the locked item and answers that it cleared
// nothing, which is no proof that the item is gone, so the removal stays
// owed and the keychain waits for the collection, as it does for any
// locked one; unlocked, the removal is carried out and the other
// controller's key stays.
TEST(SecretServiceKeychain, ACollectionLockedAgainBetweenTheLoadAndTheClearKeepsTheRemovalOwed) {
  const std::string self = "SecretServiceKeychain.ACollectionLockedAgainBetweenTheLoadAndTheClearKeepsTheRemovalOwed";
  if (step() == "store") {
    FileKeychain file(credentialsFolder());
    auto keychain = openSettled(file);
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(keychain->save(secret("first-secret"), service, "controller-1"));
    ASSERT_TRUE(keychain->save(secret("second-secret"), service, "controller-2"));
    return;
  }
  if (step() == "removeWhileLocked") {
    FileKeychain file(credentialsFolder());
    auto keychain = openSettled(file);
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(keychain->isLocked());
    keychain->remove(service, "controller-1");
    keychain->sync();
    return;
  }
  if (step() == "relocked") {
    const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    FileKeychain file(credentialsFolder());
    std::atomic<int> loads = 0;
    SecretServiceKeychain::Options options;
    options.beforeClearing = [&loads, bus] {
      if (++loads == 1) {
        EXPECT_TRUE(SecretServiceSession::lockCollection(bus));
      }
    };
    auto keychain = openSettled(file, std::move(options));
    ASSERT_NE(keychain, nullptr);
    ASSERT_EQ(loads, 1);
    EXPECT_FALSE(keychain->isReady());
    EXPECT_TRUE(keychain->isLocked());
    EXPECT_EQ(file.removals(), (std::vector<CredentialKey>{{service, "controller-1"}}));
    EXPECT_EQ(keychain->read(service, "controller-1"), std::nullopt);
    StatesTold told(*keychain);
    auto unlocked = SecretServiceSession::unlockCollection(bus);
    ASSERT_TRUE(unlocked) << unlocked.error();
    ASSERT_TRUE(told.toldOf([](const KeychainState &state) { return state.keyringRead; }));
    EXPECT_TRUE(file.removals().empty());
    EXPECT_EQ(keychain->read(service, "controller-1"), std::nullopt);
    EXPECT_EQ(keychain->read(service, "controller-2"), secret("second-secret"));
    return;
  }
  START_SESSION(session);
  runStep(session, "store", self);
  auto locked = SecretServiceSession::lockCollection(session.busAddress());
  ASSERT_TRUE(locked) << locked.error();
  runStep(session, "removeWhileLocked", self);
  auto unlocked = SecretServiceSession::unlockCollection(session.busAddress());
  ASSERT_TRUE(unlocked) << unlocked.error();
  runStep(session, "relocked", self);
  EXPECT_EQ(lookup(session, "controller-1"), "(none)");
  EXPECT_EQ(lookup(session, "controller-2"), "second-secret");
  EXPECT_EQ(itemCount(session), 1u);
}

// Owed removals by the thousand (a file no host wrote, but one a read must
// survive): at most the first thousand of the controllers' service are
// read, what was dropped is said, and the unlock carries them out in a few
// writes of the file, not one per removal; the removed controller's item
// goes, the file's key moves in.
TEST(SecretServiceKeychain, ALongListOfOwedRemovalsIsCarriedOutInAFewWritesOfTheFile) {
  const std::string self = "SecretServiceKeychain.ALongListOfOwedRemovalsIsCarriedOutInAFewWritesOfTheFile";
  if (step() == "store")
    return storeFirstSecret();
  if (step() == "unlock") {
    std::atomic<int> writes = 0;
    FileKeychain file(credentialsFolder(),
                      {.removalsService = service,
                       .writer = [&writes](const std::filesystem::path &path, std::string_view text, mode_t mode) {
                         ++writes;
                         return writeFileAtomically(path, text, mode);
                       },
                       .now = {}, .secondName = {}});
    std::mutex mutex;
    std::vector<FileKeychain::Notice> notices;
    file.setNoticeHandler([&](const FileKeychain::Notice &notice) {
      std::lock_guard lock(mutex);
      notices.push_back(notice);
    });
    EXPECT_EQ(file.removals().size(), maximumCredentialRemovals);
    auto keychain = openSettled(file);
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(keychain->isLocked());
    StatesTold told(*keychain);
    EXPECT_EQ(writes, 0);
    auto unlocked = SecretServiceSession::unlockCollection(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_TRUE(unlocked) << unlocked.error();
    ASSERT_TRUE(told.toldOf([](const KeychainState &state) { return state.keyringRead; }));
    EXPECT_LE(writes, 3);
    EXPECT_TRUE(file.removals().empty());
    EXPECT_TRUE(file.entries().empty());
    EXPECT_EQ(keychain->read(service, "controller-1"), std::nullopt);
    EXPECT_EQ(keychain->read(service, "controller-2"), secret("second-secret"));
    std::lock_guard lock(mutex);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices.front().kind, FileKeychain::Notice::Kind::removalsIgnored);
    EXPECT_TRUE(notices.front().sentence.ends_with(
        ": 3 removals for another service; 1,000 removals past the first 1,000"))
        << notices.front().sentence;
    return;
  }
  START_SESSION(session);
  runStep(session, "store", self);
  auto locked = SecretServiceSession::lockCollection(session.busAddress());
  ASSERT_TRUE(locked) << locked.error();
  // The removed controller's first, then unknown ones and another
  // service's, two thousand of the controllers' service in all.
  std::string removals = R"({"account":"controller-1","service":")" + std::string(service) + R"("})";
  for (int index = 0; index < 3; ++index)
    removals += R"(,{"account":"other-)" + std::to_string(index) + R"(","service":"another service"})";
  for (int index = 1; index < 2000; ++index)
    removals += R"(,{"account":"gone-)" + std::to_string(index) + R"(","service":")" + service + R"("})";
  std::string document = R"({"items":[{"account":"controller-2","secret":")" + core::base64Encode("second-secret") +
                         R"(","service":")" + service + R"("}],"removals":[)" + removals + R"(],"version":1})";
  const auto folder = session.scratch() / "Credentials";
  ASSERT_TRUE(createDirectories(folder, 0700));
  ASSERT_TRUE(writeFileAtomically(folder / "credentials.json", document, 0600));
  runStep(session, "unlock", self);
  EXPECT_EQ(lookup(session, "controller-1"), "(none)");
  EXPECT_EQ(lookup(session, "controller-2"), "second-secret");
}

// The collection locked as the keychain opens, with a prompter on the bus
// that would take any prompt (and, as a user who is not there, never
// answer it): the keychain asks for none. Its keys wait in the file, read
// from there; unlocked by other means (the session's login, through the
// keyring's own interface), the keychain hears the service's word, loads
// the collection, moves the credential the file kept meanwhile in and
// tells its handler once. Locked again and unlocked again, the same.
TEST(SecretServiceKeychain, ALockedCollectionIsNeverPromptedForAndIsLoadedOnceUnlockedByOtherMeans) {
  const std::string self = "SecretServiceKeychain.ALockedCollectionIsNeverPromptedForAndIsLoadedOnceUnlockedByOtherMeans";
  if (step() == "store")
    return storeFirstSecret();
  if (step() == "unlockedLater") {
    FileKeychain file(credentialsFolder());
    auto keychain = openAnswered(file);
    ASSERT_NE(keychain, nullptr);
    // It waits for nobody: the look is done at once.
    EXPECT_FALSE(keychain->waitUntilReady(vesk::testing::eventBound));
    EXPECT_TRUE(keychain->isLocked());
    StatesTold told(*keychain);
    EXPECT_EQ(told.start, (KeychainState{KeysGo::keyringLocked, lockedText, false}));
    EXPECT_EQ(keychain->state(), told.start);
    EXPECT_EQ(keychain->read(service, "controller-1"), std::nullopt);
    const auto saving = std::chrono::steady_clock::now();
    ASSERT_TRUE(keychain->save(secret("second-secret"), service, "controller-2"));
    EXPECT_LT(std::chrono::steady_clock::now() - saving, SecretServiceKeychain::defaultCallBound)
        << "the save went to the file without asking the service";
    EXPECT_EQ(keychain->read(service, "controller-2"), secret("second-secret"));
    auto unlocked = SecretServiceSession::unlockCollection(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_TRUE(unlocked) << unlocked.error();
    ASSERT_TRUE(told.toldOf(inService));
    EXPECT_TRUE(keychain->isReady());
    EXPECT_FALSE(keychain->isLocked());
    EXPECT_EQ(keychain->state().sentence, "Secret Service on the session bus");
    EXPECT_EQ(keychain->read(service, "controller-1"), secret("first-secret"));
    EXPECT_EQ(keychain->read(service, "controller-2"), secret("second-secret"));
    EXPECT_TRUE(file.entries().empty());

    // Locked again once loaded: what was loaded is still read, a new key
    // waits in the file rather than raise the prompt a store into a locked
    // collection would, and moves in at the next unlock.
    auto relocked = SecretServiceSession::lockCollection(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_TRUE(relocked) << relocked.error();
    ASSERT_TRUE(told.toldOf(lockedText));
    EXPECT_EQ(keychain->read(service, "controller-1"), secret("first-secret"));
    ASSERT_TRUE(keychain->save(secret("third-secret"), service, "controller-3"));
    EXPECT_EQ(file.read(service, "controller-3"), secret("third-secret"));
    unlocked = SecretServiceSession::unlockCollection(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_TRUE(unlocked) << unlocked.error();
    // The file's keys go in one by one before the keychain says the
    // collection is open again: the move is over once it says so.
    ASSERT_TRUE(told.toldOf([](const KeychainState &state) { return state.takesKeys(); }, 2));
    EXPECT_TRUE(file.entries().empty());
    EXPECT_EQ(keychain->read(service, "controller-3"), secret("third-secret"));
    // Each change told as it held, with its own state: the lock as keys
    // waiting in the file, each unlock as the keyring taking them, whose
    // keys are read from the first on.
    EXPECT_EQ(told.states(), (std::vector<KeychainState>{{KeysGo::keyring, inService, true},
                                                         {KeysGo::keyringLocked, lockedText, true},
                                                         {KeysGo::keyring, inService, true}}));
    return;
  }
  auto started = SecretServiceSession::start(testing::SecretServiceMode::unlockedWithUnansweredPrompter);
  if (!started)
    VESK_SKIP_OR_FAIL_XVFB(started.error());
  auto &session = **started;
  runStep(session, "store", self);
  auto locked = SecretServiceSession::lockCollection(session.busAddress());
  ASSERT_TRUE(locked) << locked.error();
  runStep(session, "unlockedLater", self);
  EXPECT_EQ(lookup(session, "controller-2"), "second-secret");
  EXPECT_EQ(lookup(session, "controller-3"), "third-secret");
  EXPECT_EQ(itemCount(session), 3u);
  EXPECT_EQ(session.prompterCalls(), "") << "no prompt was asked for";
}

// gnome-keyring activated with no keyring at all, and a prompter on the
// bus: a store would make the default collection through a prompt, so the
// keychain stores nothing there. It says that keys wait in the file, a
// save goes there at once (0600) and is read from there, and no prompt is
// asked for, also by the next start.
TEST(SecretServiceKeychain, WithoutADefaultCollectionKeysWaitInTheFileAndNoPromptIsAskedFor) {
  const std::string self = "SecretServiceKeychain.WithoutADefaultCollectionKeysWaitInTheFileAndNoPromptIsAskedFor";
  const std::string noKeyring =
      "Secret Service on the session bus (no default keyring: keys wait in the file until there is one)";
  if (step() == "save" || step() == "restart") {
    FileKeychain file(credentialsFolder());
    auto keychain = openSettled(file);
    ASSERT_NE(keychain, nullptr);
    EXPECT_FALSE(keychain->isReady());
    EXPECT_FALSE(keychain->isLocked());
    EXPECT_EQ(keychain->state().sentence, noKeyring);
    if (step() == "save") {
      const auto saving = std::chrono::steady_clock::now();
      ASSERT_TRUE(keychain->save(secret("first-secret"), service, "controller-1"));
      EXPECT_LT(std::chrono::steady_clock::now() - saving, SecretServiceKeychain::defaultCallBound);
      EXPECT_EQ(file.read(service, "controller-1"), secret("first-secret"));
    }
    EXPECT_EQ(keychain->read(service, "controller-1"), secret("first-secret"));
    keychain->sync();
    return;
  }
  auto started = SecretServiceSession::start(testing::SecretServiceMode::activatedWithoutKeyring);
  if (!started)
    VESK_SKIP_OR_FAIL_XVFB(started.error());
  auto &session = **started;
  runStep(session, "save", self);
  const auto document = session.scratch() / "Credentials" / "credentials.json";
  ASSERT_TRUE(std::filesystem::exists(document));
  EXPECT_EQ(std::filesystem::status(document).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  runStep(session, "restart", self);
  EXPECT_EQ(session.prompterCalls(), "") << "no prompt was asked for";
}

// A keyring that stops answering (its daemon stopped): a save returns
// within the bound with the key in the file (0600), the keychain says so,
// later saves do not wait for it, and it goes in under a second. A start
// whose move into the service meets a keyring that stopped answering
// leaves the key in the file, readable, and is ready within the bound.
TEST(SecretServiceKeychain, AStoreThatNeverCompletesPutsTheKeyInTheFileWithinTheBoundAndEndsAtOnce) {
  const std::string self = "SecretServiceKeychain.AStoreThatNeverCompletesPutsTheKeyInTheFileWithinTheBoundAndEndsAtOnce";
  const auto bound = std::chrono::milliseconds(1500);
  // The parent stops the keyring when asked through the scratch folder.
  auto pausedByTheParent = [] {
    std::ofstream(credentialsFolder().parent_path() / "pause-now") << "now";
    ASSERT_TRUE(testing::eventually([] { return std::filesystem::exists(credentialsFolder().parent_path() / "paused"); }));
  };
  SecretServiceKeychain::Options options;
  options.callBound = bound;
  if (step() == "save") {
    FileKeychain file(credentialsFolder());
    auto keychain = openSettled(file, options);
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(keychain->isReady());
    EXPECT_EQ(keychain->state().sentence, "Secret Service on the session bus");
    StatesTold told(*keychain);
    pausedByTheParent();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(keychain->save(secret("first-secret"), service, "controller-1"));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, bound);
    EXPECT_LT(took, bound + std::chrono::seconds(2));
    EXPECT_EQ(file.read(service, "controller-1"), secret("first-secret"));
    EXPECT_EQ(keychain->read(service, "controller-1"), secret("first-secret"));
    EXPECT_EQ(keychain->state().sentence, "file (the Secret Service did not store a key within 1500 ms)");
    // Later saves do not wait for the service again.
    const auto second = std::chrono::steady_clock::now();
    ASSERT_TRUE(keychain->save(secret("second-secret"), service, "controller-2"));
    EXPECT_LT(std::chrono::steady_clock::now() - second, bound);
    // Told once, as it has held for a second.
    EXPECT_TRUE(told.toldOf(keychain->state().sentence));
    EXPECT_EQ(told.texts(), std::vector<std::string>{keychain->state().sentence});
    const auto ending = std::chrono::steady_clock::now();
    keychain.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(1));
    return;
  }
  if (step() == "restart") {
    FileKeychain file(credentialsFolder());
    options.beforeClearing = pausedByTheParent;
    const auto started = std::chrono::steady_clock::now();
    auto keychain = openAnswered(file, options);
    ASSERT_NE(keychain, nullptr);
    EXPECT_TRUE(keychain->waitUntilReady(vesk::testing::eventBound));
    EXPECT_LT(std::chrono::steady_clock::now() - started, vesk::testing::eventBound);
    EXPECT_EQ(keychain->read(service, "controller-1"), secret("first-secret"));
    EXPECT_EQ(keychain->read(service, "controller-2"), secret("second-secret"));
    EXPECT_EQ(file.entries().size(), 2u);
    EXPECT_EQ(keychain->state().sentence, "file (the Secret Service did not store a key within 1500 ms)");
    const auto ending = std::chrono::steady_clock::now();
    keychain.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(1));
    return;
  }
  START_SESSION(session);
  // Plays the keyring's side of each step: stops it when the step asks.
  auto runPausing = [&](const std::string &name) {
    std::filesystem::remove(session.scratch() / "pause-now");
    std::filesystem::remove(session.scratch() / "paused");
    std::thread child([&] { runStep(session, name, self); });
    if (testing::eventually([&] { return std::filesystem::exists(session.scratch() / "pause-now"); })) {
      auto paused = session.pauseKeyring();
      EXPECT_TRUE(paused) << paused.error();
      std::ofstream(session.scratch() / "paused") << "now";
    }
    child.join();
    // The service was asked, and did not answer.
    EXPECT_NE(session.callsWhilePaused(), "");
    session.resumeKeyring();
  };
  runPausing("save");
  const auto document = session.scratch() / "Credentials" / "credentials.json";
  ASSERT_TRUE(std::filesystem::exists(document));
  EXPECT_EQ(std::filesystem::status(document).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  runPausing("restart");
}

// Every call to the service waits on the keychain's own threads: a save
// while the system refuses every new thread of the host's (the user's
// process count used up for a moment) still reaches the service, and the
// keychain goes on storing there rather than send keys to the file for the
// rest of its run.
TEST(SecretServiceKeychain, ASaveWhileTheSystemRefusesNewThreadsStillReachesTheService) {
  const std::string self = "SecretServiceKeychain.ASaveWhileTheSystemRefusesNewThreadsStillReachesTheService";
  if (step() == "refused") {
    FileKeychain file(credentialsFolder());
    auto keychain = openSettled(file);
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(keychain->isReady());
    {
      vesk::testing::RefusedThreads refused;
      ASSERT_TRUE(keychain->save(secret("first-secret"), service, "controller-1"));
      EXPECT_EQ(keychain->state().sentence, "Secret Service on the session bus");
    }
    EXPECT_TRUE(file.entries().empty());
    ASSERT_TRUE(keychain->save(secret("second-secret"), service, "controller-2"));
    EXPECT_TRUE(file.entries().empty());
    return;
  }
  START_SESSION(session);
  const std::string shim = vesk::testing::buildPath("VESK_THREAD_REFUSAL_SHIM");
  ASSERT_FALSE(shim.empty()) << "no thread refusal shim in this build";
  vesk::testing::expectTestPassesInChild(childAssignments(session, "refused") + " LD_PRELOAD='" + shim + "'", self);
  EXPECT_EQ(lookup(session, "controller-1"), "first-secret");
  EXPECT_EQ(lookup(session, "controller-2"), "second-secret");
}

// A Secret Service that answers a store with a prompt (as one does for a
// collection locked since the keychain looked at it), at once or only once
// the store's bound has passed: the prompt is never shown, it is dismissed
// either way, and the key is kept in the file. The stand-in speaks only
// the plain transfer, which the keychain asks for once the sealed one is
// refused.
TEST(SecretServiceKeychain, APromptTheServiceAnswersAStoreWithInTimeOrLateIsDismissedUnshown) {
  const std::string self = "SecretServiceKeychain.APromptTheServiceAnswersAStoreWithInTimeOrLateIsDismissedUnshown";
  const auto bound = std::chrono::milliseconds(500);
  const auto signal = [](const char *name) { return credentialsFolder().parent_path() / name; };
  if (step() == "inTime" || step() == "late") {
    FileKeychain file(credentialsFolder());
    SecretServiceKeychain::Options options;
    options.callBound = bound;
    auto keychain = openSettled(file, options);
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(keychain->isReady());
    EXPECT_EQ(keychain->state().sentence,
              "Secret Service on the session bus (it takes keys unsealed: it offers no sealed transfer)");
    ASSERT_TRUE(keychain->save(secret("first-secret"), service, "controller-1"));
    EXPECT_EQ(file.read(service, "controller-1"), secret("first-secret"));
    EXPECT_EQ(keychain->read(service, "controller-1"), secret("first-secret"));
    if (step() == "inTime") {
      EXPECT_EQ(keychain->state().sentence,
                "file (the Secret Service asked for a prompt to store a key, which the host never shows)");
    }
    if (step() == "late") {
      EXPECT_EQ(keychain->state().sentence, "file (the Secret Service did not store a key within 500 ms)");
      // Alive while the service answers, which the parent has it do now.
      std::ofstream(signal("saved")) << "now";
      EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(signal("dismissed")); }));
    }
    return;
  }
  auto bus = testing::PrivateDBus::start();
  if (!bus)
    GTEST_SKIP() << bus.error();
  for (const std::string name : {"inTime", "late"}) {
    SCOPED_TRACE(name);
    vesk::testing::TemporaryDirectory folder;
    const bool late = name == "late";
    auto standIn = (*bus)->startService(testing::TestDBusRole::secretService, {}, {}, {},
                                        late ? std::vector<std::string>{"CreateItem"} : std::vector<std::string>{});
    ASSERT_TRUE(standIn) << standIn.error();
    const std::string assignments = "XDG_RUNTIME_DIR=" + folder.path().string() + " " + folderVariable + "=" +
                                    (folder.path() / "Credentials").string() +
                                    " DBUS_SESSION_BUS_ADDRESS=" + (*bus)->address() + " " + stepVariable + "=" + name;
    std::thread child([&] { vesk::testing::expectTestPassesInChild(assignments, self); });
    if (late) {
      EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(folder.path() / "saved"); }));
      EXPECT_TRUE((*standIn)->answer("CreateItem", testing::TestDBusAnswer::answers));
    }
    EXPECT_TRUE((*standIn)->waitForLine(
        [](const std::string &line) { return line == "Dismiss /org/freedesktop/secrets/prompt/1"; }));
    std::ofstream(folder.path() / "dismissed") << "now";
    child.join();
    const auto lines = (*standIn)->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "OpenSession plain"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "CreateItem VESK Nimbo Host controller key (controller-1)"),
              lines.end());
    EXPECT_TRUE((*standIn)->linesStartingWith("Prompt").empty()) << "a prompt was shown";
  }
}

// The stand-in Secret Service's collection locked and unlocked as a screen
// locker and the session's login do: each change is told once it held,
// with its own state, the lock as keys waiting in the file and the unlock
// as the keyring taking them. With the key file unwritable, a store it
// refuses (it answers every store with a prompt, as a service does for a
// collection locked since the keychain looked at it) leaves keys nowhere;
// the collection seen locked and then unlocked forgets that refusal, and
// the keychain tells that the keyring takes keys again with no store
// asked for, which is what lets a pairing code open by itself.
TEST(SecretServiceKeychain, EachLockAndUnlockIsToldWithItsOwnStateAndAnUnlockForgetsARefusedStore) {
  const std::string self = "SecretServiceKeychain.EachLockAndUnlockIsToldWithItsOwnStateAndAnUnlockForgetsARefusedStore";
  const std::string unsealed = "it takes keys unsealed: it offers no sealed transfer";
  const std::string takes = inService + " (" + unsealed + ")";
  const std::string locked = inService + " (locked: keys wait in the file until it is unlocked; " + unsealed + ")";
  auto control = [](const char *method) {
    return testing::callTestControl(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "org.freedesktop.secrets", method);
  };
  if (step() == "lockAndUnlock") {
    {
      FileKeychain file(credentialsFolder());
      auto keychain = openSettled(file);
      ASSERT_NE(keychain, nullptr);
      StatesTold told(*keychain);
      EXPECT_EQ(told.start, (KeychainState{KeysGo::keyring, takes, true}));
      ASSERT_TRUE(control("LockCollection"));
      ASSERT_TRUE(told.toldOf(locked));
      ASSERT_TRUE(control("UnlockCollection"));
      ASSERT_TRUE(told.toldOf(takes));
      EXPECT_EQ(told.states(), (std::vector<KeychainState>{{KeysGo::keyringLocked, locked, true},
                                                           {KeysGo::keyring, takes, true}}));
    }
    // A file store whose folder cannot be made: below a plain file.
    const auto plainFile = credentialsFolder().parent_path() / "not-a-folder";
    std::ofstream(plainFile) << "x";
    FileKeychain unwritable(plainFile / "Credentials");
    SecretServiceKeychain::Options options;
    options.fileWritable = false;
    auto keychain = openSettled(unwritable, options);
    ASSERT_NE(keychain, nullptr);
    StatesTold told(*keychain);
    EXPECT_EQ(told.start, (KeychainState{KeysGo::keyring, takes, true}));
    ASSERT_FALSE(keychain->save(secret("first-secret"), service, "controller-1"));
    const std::string refused = "file (the Secret Service asked for a prompt to store a key, which the host never shows)";
    EXPECT_EQ(keychain->state(), (KeychainState{KeysGo::nowhere, refused, true}));
    ASSERT_TRUE(told.toldOf(refused));
    ASSERT_TRUE(control("LockCollection"));
    ASSERT_TRUE(told.toldOf(locked));
    ASSERT_TRUE(control("UnlockCollection"));
    ASSERT_TRUE(told.toldOf(takes));
    EXPECT_EQ(told.states(), (std::vector<KeychainState>{{KeysGo::nowhere, refused, true},
                                                         {KeysGo::nowhere, locked, true},
                                                         {KeysGo::keyring, takes, true}}));
    return;
  }
  auto bus = testing::PrivateDBus::start();
  if (!bus)
    GTEST_SKIP() << bus.error();
  vesk::testing::TemporaryDirectory folder;
  auto standIn = (*bus)->startService(testing::TestDBusRole::secretService);
  ASSERT_TRUE(standIn) << standIn.error();
  const std::string assignments = "XDG_RUNTIME_DIR=" + folder.path().string() + " " + folderVariable + "=" +
                                  (folder.path() / "Credentials").string() + " DBUS_SESSION_BUS_ADDRESS=" +
                                  (*bus)->address() + " " + stepVariable + "=lockAndUnlock";
  vesk::testing::expectTestPassesInChild(assignments, self);
  EXPECT_EQ((*standIn)->linesStartingWith("CreateItem").size(), 1u) << "no store asked for but the pairing's";
}

// Items of ours in the keyring that do not open (here: an empty secret, one
// of 1 MiB) beside two good ones, and one
// locked in another collection: both good controllers' keys are read, what
// was passed over is said once by its kind (none of its bytes), and the
// keyring counts as loaded. The same where the service answers the
// request for every secret with something else, so that each is asked for
// alone.
TEST(SecretServiceKeychain, ItemsThatDoNotOpenCostNoKeyBesideThem) {
  const std::string self = "SecretServiceKeychain.ItemsThatDoNotOpenCostNoKeyBesideThem";
  if (step() == "together" || step() == "apart") {
    FileKeychain file(credentialsFolder());
    ItemNotices notices;
    auto keychain = openSettled(file, notices.into());
    ASSERT_NE(keychain, nullptr);
    EXPECT_TRUE(keychain->isReady());
    EXPECT_EQ(keychain->state().sentence,
              "Secret Service on the session bus (it takes keys unsealed: it offers no sealed transfer)");
    EXPECT_EQ(keychain->read(service, "controller-1"), secret("first-secret"));
    EXPECT_EQ(keychain->read(service, "controller-4"), secret("second-secret"));
    for (const char *account : {"controller-2", "controller-3", "controller-5"})
      EXPECT_FALSE(keychain->read(service, account)) << account;
    const auto said = notices.said();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said.front(), "The Secret Service holds 2 items of this host's that are not used: 1 whose secret is "
                            "empty; 1 whose secret is larger than 64 KiB");
    return;
  }
  auto bus = testing::PrivateDBus::start();
  if (!bus)
    GTEST_SKIP() << bus.error();
  const std::string tab = "\t";
  const std::vector<std::string> items = {
      std::string(service) + tab + "controller-1" + tab + "first-secret",
      std::string(service) + tab + "controller-2" + tab + "@empty",
      std::string(service) + tab + "controller-3" + tab + "@large",
      std::string(service) + tab + "controller-4" + tab + "second-secret",
      std::string(service) + tab + "controller-5" + tab + "@locked",
  };
  for (const std::string name : {"together", "apart"}) {
    SCOPED_TRACE(name);
    vesk::testing::TemporaryDirectory folder;
    auto standIn = (*bus)->startService(testing::TestDBusRole::secretService, {}, {}, {}, {}, items);
    ASSERT_TRUE(standIn) << standIn.error();
    if (name == "apart") {
      ASSERT_TRUE((*standIn)->answer("GetSecrets", testing::TestDBusAnswer::wrongType));
    }
    const std::string assignments = "XDG_RUNTIME_DIR=" + folder.path().string() + " " + folderVariable + "=" +
                                    (folder.path() / "Credentials").string() +
                                    " DBUS_SESSION_BUS_ADDRESS=" + (*bus)->address() + " " + stepVariable + "=" + name;
    vesk::testing::expectTestPassesInChild(assignments, self);
    if (name == "apart") {
      EXPECT_EQ((*standIn)->linesStartingWith("GetSecret ").size(), 4u) << "each unlocked item asked for alone";
    }
  }
}

// A search that answers 100,000 items of ours (a keyring another program
// filled): the first thousand are read, the good keys among them used, and
// the rest said to be passed over.
TEST(SecretServiceKeychain, ASearchAnsweringAHundredThousandItemsReadsTheFirstThousand) {
  const std::string self = "SecretServiceKeychain.ASearchAnsweringAHundredThousandItemsReadsTheFirstThousand";
  if (step() == "many") {
    FileKeychain file(credentialsFolder());
    ItemNotices notices;
    SecretServiceKeychain::Options options;
    options.callBound = std::chrono::seconds(20);
    auto keychain = openSettled(file, notices.into(options));
    ASSERT_NE(keychain, nullptr);
    EXPECT_TRUE(keychain->isReady());
    EXPECT_EQ(keychain->read(service, "controller-1"), secret("first-secret"));
    EXPECT_EQ(keychain->read(service, "controller-2"), secret("second-secret"));
    const auto said = notices.said();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said.front(), "The Secret Service holds 100,000 items of this host's that are not used: 998 whose "
                            "secret the service does not give; 99,002 past the first 1,000");
    return;
  }
  auto bus = testing::PrivateDBus::start();
  if (!bus)
    GTEST_SKIP() << bus.error();
  vesk::testing::TemporaryDirectory folder;
  const std::string tab = "\t";
  auto standIn = (*bus)->startService(testing::TestDBusRole::secretService, {}, {}, {}, {},
                                      {std::string(service) + tab + "controller-1" + tab + "first-secret",
                                       std::string(service) + tab + "controller-2" + tab + "second-secret",
                                       "@phantoms=100000"});
  ASSERT_TRUE(standIn) << standIn.error();
  const std::string assignments = "XDG_RUNTIME_DIR=" + folder.path().string() + " " + folderVariable + "=" +
                                  (folder.path() / "Credentials").string() +
                                  " DBUS_SESSION_BUS_ADDRESS=" + (*bus)->address() + " " + stepVariable + "=many";
  vesk::testing::expectTestPassesInChild(assignments, self);
}

// A removal is carried out only once no item of the key is left, locked or
// not: the keyring keeps a locked item (here one in another collection)
// and would give its key once that is unlocked, and a load passes over
// what it cannot read (here the item past the thousand a search answers
// that are read), which is no proof that it is gone; nor is a Delete
// answered "no such object" while the item stays. Owed across settles
// and starts (also where a damaged removal stands before it in the key
// file), the removal is carried out once the item can be deleted, and the
// removed controller's key is never read, also once the item would read
// again.
TEST(SecretServiceKeychain, ARemovalStaysOwedWhileAnItemOfItsKeyIsLeftAndItsKeyIsNeverRead) {
  const std::string self = "SecretServiceKeychain.ARemovalStaysOwedWhileAnItemOfItsKeyIsLeftAndItsKeyIsNeverRead";
  const std::vector<CredentialKey> owed{{service, "controller-1"}};
  auto control = [](const char *method) {
    return testing::callTestControl(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "org.freedesktop.secrets", method);
  };
  SecretServiceKeychain::Options options;
  options.callBound = std::chrono::seconds(20);
  auto expectOnlyTheSecondKey = [&options](FileKeychain &file) {
    auto keychain = openSettled(file, options);
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(keychain->isReady());
    EXPECT_EQ(keychain->read(service, "controller-1"), std::nullopt);
    EXPECT_EQ(keychain->read(service, "controller-2"), secret("second-secret"));
  };
  if (step() == "lockedElsewhere") {
    FileKeychain file(credentialsFolder());
    {
      auto keychain = openSettled(file, options);
      ASSERT_NE(keychain, nullptr);
      ASSERT_TRUE(keychain->isReady());
      keychain->remove(service, "controller-1");
      keychain->sync();
      EXPECT_EQ(file.removals(), owed) << "owed while its item is locked";
    }
    {
      // The next start's load finds it locked still.
      auto keychain = openSettled(file, options);
      ASSERT_NE(keychain, nullptr);
      EXPECT_EQ(file.removals(), owed) << "owed across a load";
      EXPECT_EQ(keychain->read(service, "controller-1"), std::nullopt);
      ASSERT_TRUE(control("UnlockItems"));
      EXPECT_TRUE(testing::eventually([&] { return file.removals().empty(); }))
          << "still owed once its item was unlocked: " << file.removals().size();
      EXPECT_EQ(keychain->read(service, "controller-1"), std::nullopt);
    }
    return expectOnlyTheSecondKey(file);
  }
  if (step() == "afterAStrayBrace") {
    // The removal owed in a key file whose removal before it holds a stray
    // brace, as a person's edit leaves it.
    FileKeychain file(credentialsFolder());
    ASSERT_TRUE(createDirectories(file.folder(), 0700));
    ASSERT_TRUE(writeFileAtomically(file.documentPath(),
                                    std::string(R"({"items":[],"removals":[{"account":}"gone-0","service":")") +
                                        service + R"("},{"account":"controller-1","service":")" + service +
                                        R"("}],"version":1})",
                                    0600));
    EXPECT_EQ(file.removals(), owed);
    {
      auto keychain = openSettled(file, options);
      ASSERT_NE(keychain, nullptr);
      ASSERT_TRUE(keychain->isReady());
      EXPECT_EQ(file.removals(), owed) << "owed while its item is locked";
      EXPECT_EQ(keychain->read(service, "controller-1"), std::nullopt);
      ASSERT_TRUE(control("UnlockItems"));
      EXPECT_TRUE(testing::eventually([&] { return file.removals().empty(); }))
          << "still owed once its item was unlocked: " << file.removals().size();
      EXPECT_EQ(keychain->read(service, "controller-1"), std::nullopt);
    }
    return expectOnlyTheSecondKey(file);
  }
  if (step() == "deleteAnsweredNoSuchObject") {
    FileKeychain file(credentialsFolder());
    for (int start = 0; start < 2; ++start) {
      auto keychain = openSettled(file, options);
      ASSERT_NE(keychain, nullptr);
      ASSERT_TRUE(keychain->isReady());
      if (start == 0)
        keychain->remove(service, "controller-1");
      keychain->sync();
      EXPECT_EQ(file.removals(), owed) << "owed while its item stays, at start " << start;
      EXPECT_EQ(keychain->read(service, "controller-1"), std::nullopt);
      EXPECT_EQ(keychain->read(service, "controller-2"), secret("second-secret"));
    }
    return;
  }
  if (step() == "pastTheBound") {
    FileKeychain file(credentialsFolder());
    file.rememberRemoval(service, "controller-1");
    {
      auto keychain = openSettled(file, options);
      ASSERT_NE(keychain, nullptr);
      ASSERT_TRUE(keychain->isReady());
      EXPECT_TRUE(file.removals().empty()) << "its item is unlocked, and deleted";
    }
    // The keyring's other program gone: the item would be among the first
    // thousand now.
    ASSERT_TRUE(control("DropPhantoms"));
    return expectOnlyTheSecondKey(file);
  }
  auto bus = testing::PrivateDBus::start();
  if (!bus)
    GTEST_SKIP() << bus.error();
  const std::string tab = "\t";
  struct Row {
    const char *step;
    std::vector<std::string> items;
    // The item of the removed controller, by its number, as its Delete is
    // recorded.
    std::string deleted;
  };
  const std::vector<Row> rows = {
      {"lockedElsewhere",
       {std::string(service) + tab + "controller-1" + tab + "@locked:old-secret",
        std::string(service) + tab + "controller-2" + tab + "second-secret"},
       "Delete 1"},
      {"afterAStrayBrace",
       {std::string(service) + tab + "controller-1" + tab + "@locked:old-secret",
        std::string(service) + tab + "controller-2" + tab + "second-secret"},
       "Delete 1"},
      {"deleteAnsweredNoSuchObject",
       {std::string(service) + tab + "controller-1" + tab + "@kept:old-secret",
        std::string(service) + tab + "controller-2" + tab + "second-secret"},
       "kept Delete 1"},
      {"pastTheBound",
       {std::string(service) + tab + "controller-2" + tab + "second-secret", "@phantoms=1000",
        std::string(service) + tab + "controller-1" + tab + "old-secret"},
       "Delete 2"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.step);
    vesk::testing::TemporaryDirectory folder;
    auto standIn = (*bus)->startService(testing::TestDBusRole::secretService, {}, {}, {}, {}, row.items);
    ASSERT_TRUE(standIn) << standIn.error();
    const std::string assignments = "XDG_RUNTIME_DIR=" + folder.path().string() + " " + folderVariable + "=" +
                                    (folder.path() / "Credentials").string() +
                                    " DBUS_SESSION_BUS_ADDRESS=" + (*bus)->address() + " " + stepVariable + "=" +
                                    row.step;
    vesk::testing::expectTestPassesInChild(assignments, self);
    if (row.deleted.starts_with("kept ")) {
      EXPECT_TRUE((*standIn)->linesStartingWith("Delete ").empty());
      const auto kept = (*standIn)->linesStartingWith("kept Delete ");
      EXPECT_FALSE(kept.empty()) << "its Delete asked";
      for (const auto &line : kept)
        EXPECT_EQ(line, row.deleted);
    } else {
      EXPECT_EQ((*standIn)->linesStartingWith("Delete "), std::vector<std::string>{row.deleted});
    }
  }
}

// A Secret Service that opens a session and forgets it at once: it
// answers every other call with NoSession, or (a service that leaves or is
// started again while its items are read) only the calls that give
// secrets. A session lost before the keychain could settle on it counts
// as no service found, so each try waits twice as long as the last (0.5 s,
// 1 s, 2 s); where keys go, which flips with each session, is told only
// once it has held for a second; and a load the lost session cut passes
// no item over, for a reason the item does not have.
TEST(SecretServiceKeychain, AServiceThatForgetsEverySessionIsTriedAgainAtDoublingIntervals) {
  const std::string self = "SecretServiceKeychain.AServiceThatForgetsEverySessionIsTriedAgainAtDoublingIntervals";
  if (step() == "forgetful") {
    FileKeychain file(credentialsFolder());
    ItemNotices notices;
    auto keychain = openAnswered(file, notices.into());
    ASSERT_NE(keychain, nullptr);
    const auto opened = std::chrono::steady_clock::now();
    StatesTold told(*keychain);
    auto sessions = [] { return recordedLines("OpenSession plain"); };
    ASSERT_TRUE(testing::eventually([&] { return sessions() >= 4; })) << sessions() << " sessions opened";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened);
    // 3.5 s of waits between the first and the fourth.
    EXPECT_GE(took, std::chrono::seconds(3)) << "4 sessions opened within " << took.count() << " ms";
    const auto texts = told.texts();
    EXPECT_LE(texts.size(), 2u) << "told " << ::testing::PrintToString(texts);
    EXPECT_FALSE(keychain->isReady());
    EXPECT_EQ(keychain->read(service, "controller-1"), std::nullopt);
    EXPECT_TRUE(notices.said().empty()) << "said " << ::testing::PrintToString(notices.said());
    return;
  }
  auto bus = testing::PrivateDBus::start();
  if (!bus)
    GTEST_SKIP() << bus.error();
  struct Row {
    const char *flag;
    // The call whose NoSession the stand-in records, once for each of the
    // three sessions lost before the fourth was opened.
    const char *forgotAt;
  };
  for (const Row row : {Row{"--forget-sessions", "NoSession "},
                        Row{"--forget-sessions-at-secrets", "NoSession GetSecrets"}}) {
    SCOPED_TRACE(row.flag);
    EXPECT_GE(runOnTwoKeyStandIn(**bus, self, "forgetful", {row.flag}, row.forgotAt).size(), 3u);
  }
}

// A Secret Service that leaves the bus while its items are read (here: it
// gave their secrets, and the question of their attributes is answered
// as the bus answers one to a service gone): the load is cut, not taken
// as items that name no controller, and nothing is said of them. Nor is it
// a settle completed: a session lost after it (the service forgetting
// every session from then on) is tried again at doubling intervals, as
// one lost before any settle, not at once.
TEST(SecretServiceKeychain, ALoadCutByTheServiceGoingPassesNoItemOverAndCompletesNoSettle) {
  const std::string self = "SecretServiceKeychain.ALoadCutByTheServiceGoingPassesNoItemOverAndCompletesNoSettle";
  if (step() == "cut") {
    FileKeychain file(credentialsFolder());
    ItemNotices notices;
    auto keychain = openSettled(file, notices.into());
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(testing::eventually([] { return recordedLines("ServiceUnknown Attributes") >= 1; }))
        << "the load never asked for attributes";
    keychain->sync();
    EXPECT_FALSE(keychain->isReady()) << "a load the service's going cut was taken as whole";
    EXPECT_EQ(keychain->read(service, "controller-1"), std::nullopt);
    EXPECT_TRUE(notices.said().empty()) << "said " << ::testing::PrintToString(notices.said());

    auto sessions = [] { return recordedLines("OpenSession plain"); };
    ASSERT_EQ(sessions(), 1u);
    const auto forgetting = std::chrono::steady_clock::now();
    ASSERT_TRUE(testing::callTestControl(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "org.freedesktop.secrets",
                                         "ForgetSessions"));
    ASSERT_TRUE(testing::eventually([&] { return sessions() >= 4; })) << sessions() << " sessions opened";
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - forgetting);
    // 0.5 s, 1 s and 2 s of waits before the next three; a loss counted as
    // after a settle is tried again at once, and the waits start again.
    EXPECT_GE(took, std::chrono::seconds(3)) << "3 more sessions opened within " << took.count() << " ms";
    return;
  }
  auto bus = testing::PrivateDBus::start();
  if (!bus)
    GTEST_SKIP() << bus.error();
  runOnTwoKeyStandIn(**bus, self, "cut", {"--gone-at-attributes"}, "");
}

// A Secret Service that leaves the bus while it stores a key: the save
// returns with the key in the file, and the "Keychain:" line says that keys
// go to the file and why, from then on until the service is back.
TEST(SecretServiceKeychain, AServiceGoneDuringAStoreSaysTheKeyWentToTheFile) {
  const std::string self = "SecretServiceKeychain.AServiceGoneDuringAStoreSaysTheKeyWentToTheFile";
  if (step() == "gone") {
    FileKeychain file(credentialsFolder());
    auto keychain = openSettled(file);
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(keychain->isReady());
    StatesTold told(*keychain);
    ASSERT_TRUE(keychain->save(secret("first-secret"), service, "controller-1"));
    EXPECT_EQ(file.read(service, "controller-1"), secret("first-secret"));
    EXPECT_TRUE(keychain->state().sentence.starts_with("file (the Secret Service left the ")) << keychain->state().sentence;
    // Told once it has held for a second.
    EXPECT_TRUE(told.toldOf(keychain->state().sentence)) << ::testing::PrintToString(told.texts());
    return;
  }
  auto bus = testing::PrivateDBus::start();
  if (!bus)
    GTEST_SKIP() << bus.error();
  vesk::testing::TemporaryDirectory folder;
  auto standIn = (*bus)->startService(testing::TestDBusRole::secretService, {}, {}, {}, {"CreateItem"});
  ASSERT_TRUE(standIn) << standIn.error();
  const std::string assignments = "XDG_RUNTIME_DIR=" + folder.path().string() + " " + folderVariable + "=" +
                                  (folder.path() / "Credentials").string() +
                                  " DBUS_SESSION_BUS_ADDRESS=" + (*bus)->address() + " " + stepVariable + "=gone";
  std::thread child([&] { vesk::testing::expectTestPassesInChild(assignments, self); });
  EXPECT_TRUE((*standIn)->waitForLine([](const std::string &line) { return line == "held CreateItem"; }));
  standIn->reset();
  child.join();
}

// The session bus dies under the keychain: nothing ends, saves go to the
// file, and once a bus with the service answers at the same address again
// the keychain is back on it and moves the file's credentials in.
TEST(SecretServiceKeychain, LosingTheBusSavesToTheFileAndABusAtTheSameAddressBringsTheServiceBack) {
  const std::string self = "SecretServiceKeychain.LosingTheBusSavesToTheFileAndABusAtTheSameAddressBringsTheServiceBack";
  if (step() == "lose") {
    FileKeychain file(credentialsFolder());
    auto keychain = openSettled(file);
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(keychain->isReady());
    ASSERT_TRUE(keychain->save(secret("first-secret"), service, "controller-1"));
    StatesTold told(*keychain);
    // The parent kills the bus when told so through the file.
    std::ofstream(credentialsFolder().parent_path() / "kill-now") << "now";
    ASSERT_TRUE(told.toldOf("file (the session bus went away)"));
    ASSERT_TRUE(keychain->save(secret("second-secret"), service, "controller-2"));
    EXPECT_EQ(file.read(service, "controller-2"), secret("second-secret"));
    EXPECT_EQ(keychain->read(service, "controller-1"), secret("first-secret"));
    EXPECT_EQ(keychain->read(service, "controller-2"), secret("second-secret"));
    std::ofstream(credentialsFolder().parent_path() / "restart-now") << "now";
    ASSERT_TRUE(told.toldOf("Secret Service on the session bus"));
    EXPECT_TRUE(file.entries().empty());
    EXPECT_EQ(keychain->read(service, "controller-2"), secret("second-secret"));
    return;
  }
  START_SESSION(session);
  // The child runs the keychain; this process plays the session.
  std::thread child([&] { runStep(session, "lose", self); });
  const auto signalled = [&](const char *name) {
    return testing::eventually([&] { return std::filesystem::exists(session.scratch() / name); });
  };
  if (signalled("kill-now"))
    session.killBus();
  if (signalled("restart-now")) {
    EXPECT_TRUE(session.startBus());
    auto keyring = session.startKeyring();
    EXPECT_TRUE(keyring) << keyring.error();
  }
  child.join();
  EXPECT_EQ(lookup(session, "controller-2"), "second-secret");
}

// gnome-keyring killed under the keychain and started again on the same
// bus (a crash, a restart): while it is gone the line says so and a key
// goes to the file; once it is back the keychain opens a new session with
// it, the key the file kept moves in, a pairing after that stores in the
// new service, and the line says where keys go.
TEST(SecretServiceKeychain, AKeyringStartedAgainUnderTheKeychainIsFoundAgain) {
  const std::string self = "SecretServiceKeychain.AKeyringStartedAgainUnderTheKeychainIsFoundAgain";
  if (step() == "restart") {
    FileKeychain file(credentialsFolder());
    auto keychain = openSettled(file);
    ASSERT_NE(keychain, nullptr);
    ASSERT_TRUE(keychain->isReady());
    StatesTold told(*keychain);
    ASSERT_TRUE(keychain->save(secret("first-secret"), service, "controller-1"));
    std::ofstream(credentialsFolder().parent_path() / "kill-now") << "now";
    ASSERT_TRUE(told.toldOf("file (the Secret Service left the session bus)"));
    ASSERT_TRUE(keychain->save(secret("second-secret"), service, "controller-2"));
    EXPECT_EQ(file.read(service, "controller-2"), secret("second-secret"));
    std::ofstream(credentialsFolder().parent_path() / "restart-now") << "now";
    ASSERT_TRUE(told.toldOf("Secret Service on the session bus"));
    keychain->sync();
    EXPECT_TRUE(file.entries().empty()) << "the file's key moved in";
    ASSERT_TRUE(keychain->save(secret("third-secret"), service, "controller-3"));
    EXPECT_TRUE(file.entries().empty()) << "stored in the new service";
    EXPECT_EQ(keychain->state().sentence, "Secret Service on the session bus");
    return;
  }
  START_SESSION(session);
  std::thread child([&] { runStep(session, "restart", self); });
  const auto signalled = [&](const char *name) {
    return testing::eventually([&] { return std::filesystem::exists(session.scratch() / name); });
  };
  if (signalled("kill-now")) {
    auto killed = session.killKeyring();
    EXPECT_TRUE(killed) << killed.error();
  }
  if (signalled("restart-now")) {
    auto keyring = session.startKeyring();
    EXPECT_TRUE(keyring) << keyring.error();
  }
  child.join();
  EXPECT_EQ(lookup(session, "controller-1"), "first-secret");
  EXPECT_EQ(lookup(session, "controller-2"), "second-secret");
  EXPECT_EQ(lookup(session, "controller-3"), "third-secret");
}

// Where nothing answers, the start goes on with the file store: at once
// without a bus or without a service on it, and after the bounded wait
// where a service takes the name and never replies (D-Bus itself would wait
// 25 s for it).
TEST(SecretServiceKeychain, OpensNoneWhereNoServiceAnswersWithoutWaitingForDBusTimeout) {
  const std::string self = "SecretServiceKeychain.OpensNoneWhereNoServiceAnswersWithoutWaitingForDBusTimeout";
  const auto answerWait = std::chrono::milliseconds(500);
  if (!step().empty()) {
    FileKeychain file(credentialsFolder());
    const auto started = std::chrono::steady_clock::now();
    SecretServiceKeychain::Options options;
    options.answerWait = answerWait;
    auto keychain = SecretServiceKeychain::open(file, std::move(options));
    keychain.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(keychain, nullptr);
    EXPECT_LT(took, std::chrono::seconds(10));
    // The service that hangs was reached and waited for.
    if (step() == "hangs") {
      EXPECT_GE(took, answerWait);
    }
    return;
  }
  if (!testing::programOnPath("dbus-test-tool"))
    GTEST_SKIP() << "dbus-test-tool is not installed";
  auto bus = testing::PrivateDBus::start();
  if (!bus)
    GTEST_SKIP() << bus.error();
  vesk::testing::TemporaryDirectory folder;
  const std::string runtime = "XDG_RUNTIME_DIR=" + folder.path().string();
  const std::string credentials = std::string(folderVariable) + "=" + (folder.path() / "Credentials").string();
  auto run = [&](const std::string &name, const std::string &address) {
    SCOPED_TRACE(name);
    vesk::testing::expectTestPassesInChild(
        runtime + " " + credentials + " DBUS_SESSION_BUS_ADDRESS=" + address + " " + stepVariable + "=" + name, self);
  };
  run("noBus", "");
  run("noService", (*bus)->address());

  // A service that takes the name and leaves every call unanswered.
  std::vector<std::string> arguments = {"env", "DBUS_SESSION_BUS_ADDRESS=" + (*bus)->address(), "dbus-test-tool",
                                        "black-hole", "--name=org.freedesktop.secrets"};
  std::vector<char *> argv;
  for (auto &argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  testing::FixtureProcess blackHole(pid, folder.path() / "black-hole.log");
  const std::string owned = "dbus-send --bus='" + (*bus)->address() +
                            "' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                            "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null";
  ASSERT_TRUE(testing::eventually([&] {
    FILE *reply = ::popen(owned.c_str(), "r");
    std::string text;
    char buffer[256];
    while (std::size_t count = std::fread(buffer, 1, sizeof buffer, reply))
      text.append(buffer, count);
    ::pclose(reply);
    return text.find("boolean true") != std::string::npos;
  }));
  run("hangs", (*bus)->address());
}

} // namespace
} // namespace vesk::platform
