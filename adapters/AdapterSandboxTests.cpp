#include "adapters/AdapterSandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapters/AdapterInputWrites.h"
#include "adapters/AdapterProcess.h"
#include "adapters/testing/RecordingTechniqueHandler.h"
#include "adapters/testing/TestAdapterBundle.h"
#include "automation/ChildProcess.h"
#include "automation/testing/AutomationTestSupport.h"
#include "automation/testing/PumpedExecutor.h"
#include "clients/testing/ScopedDiagnostics.h"
#include "core/EventLoop.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/Recorder.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
using namespace std::chrono_literals;
using adapters::AdapterProcess;
using adapters::testing::RecordingTechniqueHandler;
using adapters::testing::TestAdapterBundle;
using nlohmann::json;

// Planted in files the adapter must not read, then searched for in what it reports and writes, so
// no scenario, script or message may hold this text for another reason.
constexpr const char *secret = "pairing-secret-0123456789";

// A listening Unix socket that stands for the session bus.
class ListeningSocket {
public:
  // A refused socket() needs no check of its own: bind on descriptor -1 fails as well and ends in
  // the same throw.
  explicit ListeningSocket(const std::filesystem::path &path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf ends the text with a NUL even when it cuts a path too long for sun_path. The whole
    // structure's size can then serve as the length, since a path address ends at its first NUL.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("no socket");
  }
  // Closing does not remove the socket's path; it stays in the folder the caller chose.
  ~ListeningSocket() { ::close(fd_); }

private:
  int fd_;
};

// The names of the variables a launch recorded, in order.
std::vector<std::string> variableNames(const json &launch) {
  // "PATH=/usr/bin" gives "PATH"; an entry without "=" is kept whole, since find then answers
  // npos.
  std::vector<std::string> names;
  for (const auto &variable : launch["environment"])
    names.push_back(variable.get<std::string>().substr(0, variable.get<std::string>().find('=')));
  // Sorted so that comparisons do not depend on the order of the environment.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs one adapter at a time against temporary folders that stand for the host's. A test writes
// its files first, then calls make() with a scenario, then started(), and reads the outcome
// through logged(), the bundle's launches or `exits`. make() may be called again within a test and
// replaces the process.
class AdapterSandboxTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Only a lasting refusal skips the test: a passing shortage is still answered as available, so
    // it shows up as a failed launch instead. The second call for the reason runs nothing anew,
    // because a lasting answer is kept for the program.
    if (!adapters::probeAdapterSandbox(confinementOf().sandboxProgram).available)
      GTEST_SKIP() << "No sandbox here: " << adapters::probeAdapterSandbox("/usr/bin/bwrap").reason;
  }
  // Also runs after a skip, when there is no process and the reset does nothing. One sync waits
  // for what was queued before it; the second waits for what that work queued in turn, so that
  // nothing still runs on the queue when the members go.
  void TearDown() override {
    process.reset();
    queue.sync();
    queue.sync();
  }

  // Reads the bundle's root at each call, so a test that replaces `bundle` must do so before
  // make(). The sandbox program stays the default of the structure.
  adapters::AdapterConfinement confinementOf() const {
    adapters::AdapterConfinement confinement;
    // The credentials and settings folders, and the support folder that
    // holds the bundle and the data folder.
    confinement.hiddenFolders = {credentials.path(), settings.path(), bundle->root()};
    return confinement;
  }

  // Sets the scenario before the process exists, so that the adapter finds it at launch. Without
  // `confinement` the fixture's own folders are hidden.
  void make(const json &scenario, std::optional<adapters::AdapterConfinement> confinement = {}) {
    bundle->setScenario(scenario);
    adapters::AdapterProcessDependencies dependencies(queue, main, deadlines);
    dependencies.confinement = confinement ? std::move(confinement) : confinementOf();
    process = AdapterProcess::make(bundle->installed(), bundle->dataDirectory(), handler, std::move(dependencies));
    // The handler holds its own share of the recorder instead of `this`, so an exit reported late
    // still has somewhere to go.
    process->setExitHandler([exits = exits](std::uint64_t, const std::string &text) { exits->add(text); });
  }

  // Turns a coroutine into a blocking call: the task runs on `main` while the test's thread waits,
  // so it must never be called from `main` itself. The recorder is shared with the callback, which
  // may come after the wait has given up.
  template <class T>
  T run(core::Task<T> task) {
    auto outcome = std::make_shared<vesk::testing::Recorder<core::TaskResult<T>>>();
    core::start(main, std::move(task), [outcome](core::TaskResult<T> result) { outcome->add(std::move(result)); });
    // EXPECT and not ASSERT, because ASSERT returns void and this function has a value to give
    // back.
    EXPECT_TRUE(outcome->waitForCount(1));
    // The dereference takes off the task's layer only. For a start or a request, T is itself a
    // result that the caller still has to check.
    return *outcome->values().at(0);
  }
  // Prints the error here and hands back a bool, so that the test's body can ASSERT on it and
  // stop, or first put back what it changed.
  bool started() {
    auto result = run(process->start());
    EXPECT_TRUE(result) << result.error().description();
    return static_cast<bool>(result);
  }
  // The first log entry with `key`, once the adapter has written it.
  std::optional<json> logged(const std::string &key, const std::string &value = {}) {
    // Reads the log again at each try until an entry fits or the wait runs out, which gives none.
    // An empty `value` accepts any entry with the key; a given one must equal the entry's value,
    // as in logged("read", path), which picks one of several reads.
    std::optional<json> found;
    automation::testing::eventually([&] {
      for (const auto &entry : bundle->log())
        if (entry.contains(key) && (value.empty() || entry[key] == value)) {
          found = entry;
          return true;
        }
      return false;
    });
    return found;
  }

  vesk::testing::TemporaryDirectory credentials;
  vesk::testing::TemporaryDirectory settings;
  // Its root plays the support folder and is hidden with the rest. A pointer, so that a test can
  // put a bundle with another executable path in its place.
  std::unique_ptr<TestAdapterBundle> bundle = std::make_unique<TestAdapterBundle>();
  // Holds the time limits of the process. They run out when a test advances the clock, not with
  // real time.
  automation::testing::PumpedExecutor deadlines;
  core::SerialQueue queue{"adapter sandbox"};
  core::SerialQueue main{"adapter sandbox test main"};
  std::shared_ptr<RecordingTechniqueHandler> handler = std::make_shared<RecordingTechniqueHandler>();
  // Shared with the exit handler that make() sets; a test that makes several processes clears it
  // between them.
  std::shared_ptr<vesk::testing::Recorder<std::string>> exits = std::make_shared<vesk::testing::Recorder<std::string>>();
  // Declared last and so destroyed first: it was built on references to the queues and the
  // executor above, which must outlive it.
  std::shared_ptr<AdapterProcess> process;
};

// Eight steps at the adapter's start cover both sides of the rule: paths that must give nothing,
// two that must be readable, one write that must work and one that must not.
TEST_F(AdapterSandboxTest, TheAdapterSeesNoneOfTheHostsFilesButItsOwnFolders) {
  const auto credentialsFile = credentials / "credentials.json";
  adapters::testing::writeBytes(credentialsFile, secret);
  adapters::testing::writeBytes(settings / "settings.json", secret);
  const auto approvals = bundle->root() / "approvals.json";
  adapters::testing::writeBytes(approvals, secret);
  adapters::testing::writeBytes(bundle->dataDirectory() / "kept.txt", "the adapter's own");
  // Written from inside and read from outside, which shows that the data folder is the host's real
  // one and not a copy that ends with the sandbox.
  const auto written = bundle->dataDirectory() / "written.txt";
  // The host's view of the same file, through its process folder's root.
  const auto throughHost = "/proc/" + std::to_string(::getpid()) + "/root" + credentialsFile.string();
  // `throughHost` names the test's process by its number on the host. The adapter's /proc numbers
  // only the processes of its own namespace, so that number does not lead to the host's root
  // there.
  const json reads = json::array({{{"read", credentialsFile.string()}},
                                  {{"read", throughHost}},
                                  {{"read", (settings / "settings.json").string()}},
                                  {{"read", approvals.string()}},
                                  {{"read", (bundle->dataDirectory() / "kept.txt").string()}},
                                  {{"read", (bundle->bundle() / "adapter.json").string()}},
                                  {{"write", written.string()}, {"text", "from inside"}},
                                  {{"write", (bundle->bundle() / "planted").string()}, {"text", "x"}}});
  make({{"atStart", reads}});
  ASSERT_TRUE(started());
  // Waits for the last step in the list. `written` is read further down without a wait of its own,
  // and the write that makes it stands before this one.
  ASSERT_TRUE(logged("wrote", (bundle->bundle() / "planted").string()));

  struct Case {
    std::filesystem::path path;
    bool readable;
  };
  for (const Case &c : {Case{credentialsFile, false}, Case{throughHost, false}, Case{settings / "settings.json", false}, Case{approvals, false},
                        Case{bundle->dataDirectory() / "kept.txt", true}, Case{bundle->bundle() / "adapter.json", true}}) {
    auto entry = logged("read", c.path.string());
    ASSERT_TRUE(entry) << c.path;
    // A read that worked logs "text" and one that failed does not, so the key's presence is the
    // answer. The entry itself must exist in both cases, or a step that never ran would pass as a
    // refusal.
    EXPECT_EQ(entry->contains("text"), c.readable) << c.path << ": " << entry->dump();
    // Even a file the adapter may read must not turn out to hold the marker, as it would if the
    // wrong content were bound to its path.
    if (entry->contains("text")) {
      EXPECT_EQ(entry->at("text").get<std::string>().find(secret), std::string::npos) << c.path;
    }
  }
  EXPECT_EQ(automation::testing::readWholeFile(written), "from inside") << "its data folder is writable";
  EXPECT_TRUE(logged("wrote", (bundle->bundle() / "planted").string())->contains("error")) << "its bundle is not";
  // Looks from the host's side as well, so the result does not rest on the adapter's own account.
  EXPECT_FALSE(std::filesystem::exists(bundle->bundle() / "planted"));
  // The host's own files are untouched by the tmpfs over their folders.
  EXPECT_EQ(automation::testing::readWholeFile(credentialsFile), secret);
}

TEST_F(AdapterSandboxTest, TheSessionBusIsOutOfReach) {
  // A bus of the test's own, named as a session bus is.
  vesk::testing::TemporaryDirectory runtime;
  // Covered on two grounds only if the runtime folder is this one; here it is the address in the
  // environment that leads the host to it.
  const auto socketPath = runtime / "bus";
  ListeningSocket bus(socketPath);
  const char *previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied before setenv, which may invalidate the pointer getenv gave. The pointer is used
  // afterwards only to tell whether the variable was set at all.
  const std::string saved = previous ? previous : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socketPath.string() + ",guid=0123").c_str(), 1);
  make({{"atStart", json::array({{{"connect", socketPath.string()}}})}});
  // Kept in a bool and checked once the environment is back: an ASSERT here would return at once
  // and leave the test's address to later tests in the process. The variable must stay set until
  // the start is over, since the sandbox's arguments are made from it. The ",guid=0123" at its end
  // has to be cut off for the path to match.
  const bool launched = started();
  // A variable that was unset is removed again and not set to an empty text, which would be a
  // different state.
  if (previous)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(launched);
  auto entry = logged("connect");
  ASSERT_TRUE(entry);
  // The socket is listening outside all the while, so a refused connection comes from the cover
  // and not from a missing server.
  EXPECT_EQ(entry->at("connected"), false);
  const auto launches = bundle->launches();
  ASSERT_EQ(launches.size(), 1u);
  // Exactly the three variables: not the bus's address, nor the PWD bwrap
  // sets.
  EXPECT_EQ(variableNames(launches[0]), (std::vector<std::string>{"PATH", "TMPDIR", "VESK_NIMBO_ADAPTER_DATA_DIR"}));
  // The adapter starts in its bundle folder even though it is not told so through PWD.
  EXPECT_EQ(launches[0]["directory"], bundle->bundle().string());
}

TEST_F(AdapterSandboxTest, AnExecutableWhosePathHoldsAnEqualsSignRunsAsItself) {
  // A path the manifest's rule allows; a data home under a folder with "="
  // in its name gives every executable such a path.
  bundle = std::make_unique<TestAdapterBundle>(json::object(), "com.example.tool", "bin/run=1");
  // Made after the bundle was replaced, so the hidden folder and the executable are those of the
  // new one.
  make(json::object());
  // Given such a path directly, env would set a variable named by the part before "=" to "1", find
  // no command left and print the environment. The adapter's answers show that the file itself
  // ran. It has number 2 below because bwrap's init is 1, and env and nice each replace themselves
  // by exec, which keeps the number.
  ASSERT_TRUE(started()) << "it answers adapter.initialize and adapter.start";
  const auto launches = bundle->launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(variableNames(launches[0]), (std::vector<std::string>{"PATH", "TMPDIR", "VESK_NIMBO_ADAPTER_DATA_DIR"}));
  // Nothing of the wrapping command line may reach the adapter as an argument.
  EXPECT_EQ(launches[0]["arguments"], json::array());
  // Started in place: the first process below bwrap's init, the one its
  // status names.
  EXPECT_EQ(launches[0]["pid"], 2);
}

TEST_F(AdapterSandboxTest, TheAdapterHoldsNoCapabilityAndCannotTakeTheCoversOff) {
  // Also when the host runs as root: what the adapter tries, directly and
  // from a user namespace it makes itself.
  const auto credentialsFile = credentials / "credentials.json";
  adapters::testing::writeBytes(credentialsFile, secret);
  // In the data folder, the place that is both writable inside and visible to the test.
  const auto nested = bundle->dataDirectory() / "nested.txt";
  // The last step makes a user namespace in which the shell is root and tries again there. Its
  // commands are joined by ";" so that cat runs even when umount fails, and the rename runs even
  // when unshare is refused. The output goes to a ".part" file first: once the final name exists,
  // the text is complete.
  const json attempts = json::array(
      {{{"capabilities", true}},
       {{"unmount", credentials.path().string()}},
       {{"unmount", bundle->root().string()}},
       {{"unmount", "/proc"}},
       {{"read", credentialsFile.string()}},
       {{"spawn", "unshare -Urm sh -c 'umount -l \"" + credentials.path().string() + "\"; cat \"" +
                      credentialsFile.string() + "\"' > \"" + nested.string() + ".part\" 2>&1; mv \"" +
                      nested.string() + ".part\" \"" + nested.string() + "\""}}});
  make({{"atStart", attempts}});
  ASSERT_TRUE(started());
  auto capabilities = logged("capabilities");
  ASSERT_TRUE(capabilities);
  // The mask is 64 bits written as 16 hexadecimal digits; all zeros means not one capability is
  // held.
  EXPECT_EQ(capabilities->at("capabilities"), "0000000000000000");
  for (const auto &folder : {credentials.path().string(), bundle->root().string(), std::string("/proc")}) {
    auto entry = logged("unmount", folder);
    ASSERT_TRUE(entry) << folder;
    EXPECT_EQ(entry->at("unmounted"), false) << folder;
  }
  auto read = logged("read", credentialsFile.string());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->contains("text")) << read->dump();
  // The spawned shell writes a file and no log entry, so the file is waited for instead of
  // logged().
  ASSERT_TRUE(automation::testing::eventually([&] { return std::filesystem::exists(nested); }));
  EXPECT_EQ(automation::testing::readWholeFile(nested).find(secret), std::string::npos)
      << "the covers are locked in a namespace of its own making too";
}

// The same confinement when the host is an ordinary user: bwrap with the
// host's arguments, started as "nobody" where the test runs as root (as
// the host does where it is not root, the test itself covers that case).
TEST(AdapterSandboxUnprivileged, TheAdapterOfAnOrdinaryUserHoldsNoCapabilityAndCannotTakeTheCoversOff) {
  // Needs root in order to become another user; started by an ordinary user, the fixture's tests
  // already cover this.
  if (::geteuid() != 0)
    GTEST_SKIP() << "The other tests run the sandbox as this ordinary user";
  if (!adapters::probeAdapterSandbox("/usr/bin/bwrap").available)
    GTEST_SKIP() << "No sandbox here: " << adapters::probeAdapterSandbox("/usr/bin/bwrap").reason;
  const uid_t nobody = 65534;
  vesk::testing::TemporaryDirectory root;
  // Hands a path to the user the sandbox will run as. An ASSERT inside the lambda ends only the
  // lambda: the failure is recorded, but the test goes on.
  auto owned = [&](const std::filesystem::path &path, std::filesystem::perms perms) {
    ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0) << path;
    std::filesystem::permissions(path, perms);
  };
  // Mode 0701: the other user may pass through this folder to the ones inside, but cannot list it.
  std::filesystem::permissions(root.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  const auto hidden = root / "support";
  const auto bundleFolder = root / "bundle";
  const auto data = root / "data";
  for (const auto &folder : {hidden, bundleFolder, data}) {
    std::filesystem::create_directory(folder);
    owned(folder, std::filesystem::perms::owner_all);
  }
  // Works although the folder already belongs to the other user with mode 0700, because the test
  // is root. The new file is therefore root's and has to be handed over too: otherwise its own
  // permissions would keep the text back and the cover would not be tested.
  adapters::testing::writeBytes(hidden / "approvals.json", secret);
  owned(hidden / "approvals.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto script = bundleFolder / "adapter";
  // Each attempt prints only when it succeeds: "unmounted" after a umount that worked, the marker
  // after a cat that found the file. The second attempt runs in a user namespace of its own, where
  // "sh" fills $0 and the folder becomes $1 again. The closing "end" shows that the script ran
  // through.
  adapters::testing::writeBytes(script, "#!/bin/sh\n"
                                        "grep '^CapEff' /proc/self/status\n"
                                        "umount -l \"$1\" 2>/dev/null && echo unmounted\n"
                                        "cat \"$1/approvals.json\" 2>/dev/null\n"
                                        "unshare -Urm sh -c 'umount -l \"$1\" && cat \"$1/approvals.json\"' sh \"$1\" "
                                        "2>/dev/null\n"
                                        "echo end\n");
  owned(script, std::filesystem::perms::owner_all);
  adapters::AdapterConfinement confinement;
  confinement.hiddenFolders = {hidden};
  // The script is the last argument and stands after "--", so whatever is appended becomes the
  // script's own argument and not an option of bwrap.
  auto arguments = adapters::adapterSandboxArguments(confinement, bundleFolder, data, script, {});
  // The script's one argument: the folder to uncover.
  arguments.push_back(hidden.string());
  // bwrap gets no descriptor 3 here, so the status option and its number are left out; the filter
  // goes by text and would drop any argument that is exactly "3". The pointers lead into
  // `arguments`, which must not change until the child has called exec.
  std::vector<char *> argv{const_cast<char *>("bwrap")};
  for (auto &argument : arguments)
    if (argument != "--json-status-fd" && argument != "3")
      argv.push_back(argument.data());
  argv.push_back(nullptr);
  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(output[1], 1);
    ::close(output[0]);
    // The groups go first: after setuid the process no longer has the right to change them. 126
    // marks a failure here, 127 a failed exec.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
      ::_exit(126);
    char *environment[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
    ::execve("/usr/bin/bwrap", argv.data(), environment);
    ::_exit(127);
  }
  ::close(output[1]);
  std::string text;
  char buffer[512];
  // read answers 0 only when the last write end is closed, which is why the parent gave up its own
  // before this loop. Reading until then also keeps the child from blocking on a full pipe before
  // it is waited for.
  for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(output[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The script's first command prints this line, so without it the sandbox never got as far as
  // running the script.
  if (text.find("CapEff") == std::string::npos)
    GTEST_SKIP() << "This machine gives an ordinary user no user namespace: " << text;
  EXPECT_NE(text.find("CapEff:\t0000000000000000"), std::string::npos) << text;
  EXPECT_EQ(text.find("unmounted"), std::string::npos) << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  // Gives the two checks for absent text their worth: a script that broke off early would pass
  // them without having tried everything.
  EXPECT_NE(text.find("end"), std::string::npos) << text;
}

// What is expected depends on the system: with a socket scope the connection must fail, without
// one it must succeed. The bus's name carries the test's process number, since abstract names have
// no folder to keep two test runs apart.
TEST_F(AdapterSandboxTest, ABusAtAnAbstractAddressIsOutOfReachWhereTheSystemCanScopeIt) {
  // A private bus of the test's own, at an abstract address as dbus-launch
  // gives one.
  const std::string name = "vesk-test-bus-" + std::to_string(::getpid());
  vesk::testing::TemporaryDirectory busFolder;
  adapters::testing::writeBytes(busFolder / "bus.conf",
                                "<busconfig><type>session</type><listen>unix:abstract=" + name +
                                    "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                    "<allow send_destination=\"*\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                    "</policy></busconfig>");
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile",
            ("--config-file=" + (busFolder / "bus.conf").string()).c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(daemon, 0);
  // Ends and reaps the daemon on each way out of the test, an early return by ASSERT included. It
  // is made only after fork is known to have worked: kill on -1 would signal every process the
  // user may signal.
  struct Ended {
    pid_t pid;
    ~Ended() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } ended{daemon};
  // Listening once its name is in the socket table.
  ASSERT_TRUE(automation::testing::eventually([&] {
    // The kernel lists abstract names here with "@" in place of their leading NUL byte.
    std::ifstream table("/proc/net/unix");
    std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
    return text.find("@" + name) != std::string::npos;
  })) << "dbus-daemon did not listen";
  ::testing::internal::CaptureStderr();
  make({{"atStart", json::array({{{"connect", "@" + name}}})}});
  // Kept in a bool so that the capture of standard error is ended before an ASSERT can leave the
  // test.
  const bool launched = started();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(launched);
  auto entry = logged("connect");
  ASSERT_TRUE(entry);
  // Asks the same once-per-process answer that the launch relied on, so the test and the host
  // cannot differ about what the system offers.
  const auto &scope = adapters::adapterSocketScope();
  if (scope.available) {
    EXPECT_EQ(entry->at("connected"), false);
  } else {
    // The note is made once per process: by this launch, or an earlier one.
    std::cout << "No abstract-socket scope here: " << scope.reason << "\n" << said;
    EXPECT_EQ(entry->at("connected"), true);
  }
}

TEST_F(AdapterSandboxTest, TheDisplaysPathSocketIsReachableAndItsAbstractOneOnlyWhereNotScoped) {
  auto display = platform::testing::XvfbDisplay::start({.windowManager = false, .dockHeight = 0});
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  // A display named ":99" gives "/tmp/.X11-unix/X99"; the abstract name is the same text after
  // "@".
  const std::string path = "/tmp/.X11-unix/X" + (*display)->displayName().substr(1);
  // Both are the server's, as the test sees them from outside.
  auto reachable = [](const std::string &name) {
    // For an abstract name the first byte becomes NUL and the length must be exact, since trailing
    // zero bytes would count as part of the name. "@/tmp/.X11-unix/X99" has 19 characters, which
    // makes 21 with the two bytes of the family before them.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", name.c_str());
    socklen_t length = sizeof address;
    if (name[0] == '@') {
      address.sun_path[0] = '\0';
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
    ::close(fd);
    return connected;
  };
  ASSERT_TRUE(reachable(path));
  // The server may not listen at the abstract address at all. Without a scope, the adapter's
  // connection is then not checked, because its failure would say nothing about the sandbox.
  const bool listensAbstract = reachable("@" + path);
  make({{"atStart", json::array({{{"connect", "@" + path}}, {{"connect", path}}})}});
  ASSERT_TRUE(started());
  auto named = logged("connect", path);
  ASSERT_TRUE(named);
  // /tmp is not among the hidden folders, so the socket at a path stays as the user sees it.
  EXPECT_EQ(named->at("connected"), true) << "an adapter that speaks X itself reaches the display";
  auto abstract = logged("connect", "@" + path);
  ASSERT_TRUE(abstract);
  if (adapters::adapterSocketScope().available) {
    // What X libraries try first, refused so that they do not fall back.
    EXPECT_EQ(abstract->at("connected"), false);
    // The number tells the scope from an absent server, which would give ECONNREFUSED. An entry
    // without "error" reads as 0 and fails the check.
    EXPECT_EQ(abstract->value("error", 0), EPERM) << abstract->dump();
  } else if (listensAbstract) {
    std::cout << "No abstract-socket scope here: " << adapters::adapterSocketScope().reason << "\n";
    EXPECT_EQ(abstract->at("connected"), true);
  }
  const auto launches = bundle->launches();
  ASSERT_EQ(launches.size(), 1u);
  for (const auto &variable : launches[0]["environment"])
    EXPECT_FALSE(variable.get<std::string>().starts_with("DISPLAY=")) << "no display is named to it";
}

// One request crosses the sandbox in both directions: the host asks "x.ask", the adapter asks
// "technique.os" under the id "t-1" before it answers, and the reply to "t-1" lets the deferred
// answer go. An answer to "x.ask" therefore proves that the technique's reply got back in.
TEST_F(AdapterSandboxTest, TheAdapterStillRunsItsTechniques) {
  // The technique's answer releases the adapter's answer to the host.
  make({{"methods",
         {{"x.ask",
           {{"before", json::array({{{"json", {{"id", "t-1"}, {"method", "technique.os"}, {"params", {{"operation", "open"}}}}}}})},
            {"defer", true}}}}},
        {"replies", {{"t-1", json::array({{{"answerDeferred", true}}})}}}});
  ASSERT_TRUE(started());
  auto answer = run(process->request("x.ask", std::nullopt, 5s));
  ASSERT_TRUE(answer) << answer.error().description();
  ASSERT_EQ(handler->calls().size(), 1u);
  EXPECT_EQ(handler->calls()[0].method, "technique.os");
}

// Two requests stand on either side of one event. "x.last" makes the adapter close its input
// before it answers, yet that answer must still count; "x.ping" comes afterwards, when nobody will
// read it.
TEST_F(AdapterSandboxTest, ARequestReadBeforeTheAdapterClosedItsInputIsAnsweredAndOneAfterFailsAtOnce) {
  // Here bubblewrap holds the adapter's input open, so every write
  // succeeds: what the adapter read before it closed its input is told by
  // the pipe, however late the write's completion is looked at.
  make({{"methods", {{"x.last", {{"before", json::array({{{"closeInput", true}}})}, {"result", {{"last", true}}}}}}}});
  ASSERT_TRUE(started());
  auto last = run(process->request("x.last", std::nullopt, 5s));
  ASSERT_TRUE(last) << last.error().description();
  EXPECT_EQ(*last, domain::ClientValue::object({{"last", domain::ClientValue::boolean(true)}}));
  // The second request is sent only once the adapter has logged the closing; sent earlier it might
  // still have been read.
  ASSERT_TRUE(logged("closedInput"));
  // Never read: failed at once, not at its time limit, and the adapter
  // runs on.
  auto unread = run(process->request("x.ping", std::nullopt, 5s));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().description(), adapters::adapterClosedInputMessage);
  // A closed input is not an exit: the failure belongs to the request alone.
  EXPECT_EQ(exits->count(), 0u);
}

TEST_F(AdapterSandboxTest, StopsSigtermReachesTheAdapterWithItsGraceAndItsOwnStatusIsReported) {
  make({{"sigtermExit", 3}, {"methods", {{"adapter.stop", {{"none", true}}}}}});
  ASSERT_TRUE(started());
  // Started without run(), which would block: the stop cannot finish until this same thread
  // advances the clock below.
  auto stopping = std::make_shared<vesk::testing::Recorder<core::TaskResult<std::uint64_t>>>();
  core::start(main, process->stop(), [stopping](auto result) { stopping->add(std::move(result)); });
  // The unanswered "adapter.stop" runs out, then SIGTERM.
  ASSERT_TRUE(deadlines.waitForArmed(AdapterProcess::stopTimeout));
  // Advanced only after the limit is known to be armed; otherwise the clock could move before
  // there was anything to run out.
  deadlines.advance(AdapterProcess::stopTimeout);
  ASSERT_TRUE(exits->waitForCount(1));
  EXPECT_EQ(exits->values()[0], "Adapter exited with status 3") << "the adapter's, not the sandbox's";
  // "begun" and "done" are two entries, so a SIGKILL sent too early would leave the first without
  // the second.
  EXPECT_TRUE(logged("sigterm", "begun"));
  EXPECT_TRUE(logged("sigterm", "done")) << "the handler was given its time";
}

TEST_F(AdapterSandboxTest, AnExitStatusAndASignalAreTheAdaptersOwn) {
  struct Case {
    json scenario;
    std::string expected;
  };
  // The second case kills the adapter from a shell it spawned, whose parent is the adapter. bwrap
  // reports that as 128 + 9 = 137, and the host turns it back into 9.
  for (const Case &c : {Case{{{"methods", {{"adapter.start", {{"after", json::array({{{"exit", 3}}})}}}}}},
                             "Adapter exited with status 3"},
                        Case{{{"methods", {{"adapter.start", {{"after", json::array({{{"spawn", "kill -9 $PPID"}}})}}}}}},
                             "Adapter exited with status 9"}}) {
    // The recorder is shared by both cases; without this, the first one's exit would satisfy the
    // second one's wait.
    exits->clear();
    make(c.scenario);
    (void)run(process->start());
    ASSERT_TRUE(exits->waitForCount(1)) << c.scenario.dump();
    EXPECT_EQ(exits->values()[0], c.expected) << c.scenario.dump();
  }
}

TEST_F(AdapterSandboxTest, WhatTheAdapterLeavesBehindEndsWithIt) {
  auto left = [&] { return adapters::testing::adapterProcesses(bundle->dataDirectory()); };
  // The two ways a process can escape a plain SIGTERM to the group: leaving the session, and
  // ignoring the signal.
  const json children = json::array({{{"spawn", "setsid sleep 300"}}, {{"spawn", "trap '' TERM; sleep 301"}}});
  make({{"atStart", children}, {"methods", {{"x.quit", {{"after", json::array({{{"exit", 0}}})}}}}}});
  ASSERT_TRUE(started());
  // At least three, since a shell may stay beside the sleep it runs. Waiting for them here
  // matters: children that had not started yet would make the later check for none left pass too
  // soon.
  ASSERT_TRUE(automation::testing::eventually([&] { return left().size() >= 3; }))
      << "the adapter and both children run";
  (void)run(process->request("x.quit", std::nullopt, 5s));
  ASSERT_TRUE(exits->waitForCount(1));
  // Within 2 s of the adapter's end, however loaded the machine.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // Real time, unlike the process's own limits, because the kernel ends these processes and no
  // virtual clock moves that.
  while (!left().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(left(), std::vector<pid_t>{});
}

TEST(AdapterSandboxUnavailable, TheAdapterRunsUnconfinedTheHostSaysSoOnceAndEndsWhatItLeaves) {
  // Both children outlive the adapter's group: one ignores SIGTERM, the
  // other left the session; the host adopts the second. The third kills the
  // adapter once the test has seen them all: a fixed delay lost that race
  // on a loaded machine.
  TestAdapterBundle bundle(
      json{{"methods",
            {{"adapter.start",
              {{"after",
                json::array({{{"spawn", "setsid sleep 300"}},
                             {{"spawn", "trap '' TERM; sleep 301"}},
                             {{"spawn", "until [ -e \"$VESK_NIMBO_ADAPTER_DATA_DIR/go\" ]; do sleep 0.05; done; kill -9 $PPID"}}})}}}}}});
  automation::testing::PumpedExecutor deadlines;
  core::SerialQueue queue{"adapter sandbox"};
  core::SerialQueue main{"adapter sandbox test main"};
  adapters::AdapterConfinement confinement;
  // A path in this test's own folder: both the probe's answer and the note are kept per program,
  // so a path used before in the process could leave the note unwritten here.
  confinement.sandboxProgram = bundle.root() / "no-bwrap";
  confinement.hiddenFolders = {bundle.root()};
  adapters::AdapterProcessDependencies dependencies(queue, main, deadlines);
  dependencies.confinement = confinement;
  auto process = AdapterProcess::make(bundle.installed(), bundle.dataDirectory(),
                                      std::make_shared<RecordingTechniqueHandler>(), std::move(dependencies));
  auto exits = std::make_shared<vesk::testing::Recorder<std::string>>();
  process->setExitHandler([exits](std::uint64_t, const std::string &text) { exits->add(text); });
  // In place before the start, since the note is journalled during the launch.
  clients::testing::ScopedDiagnostics diagnostics(main);
  ::testing::internal::CaptureStderr();
  auto outcome = std::make_shared<vesk::testing::Recorder<core::TaskResult<adapters::AdapterProcessResult<void>>>>();
  core::start(main, process->start(), [outcome](auto result) { outcome->add(std::move(result)); });
  ASSERT_TRUE(outcome->waitForCount(1));
  // The same program with another reason must add nothing, which shows that the program alone
  // decides whether the note is new. It runs while standard error is still captured, so the full
  // comparison below would catch a second line.
  adapters::noteAdaptersUnconfined(confinement.sandboxProgram, "a second time");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(*outcome->values()[0]) << "it runs all the same";
  EXPECT_EQ(log, "Adapters run unconfined: " + confinement.sandboxProgram.string() + " is not installed\n");
  // The centre is the main queue's: read there, after what was posted to it.
  std::vector<std::string> noted;
  // The first sync lets work already posted run, the reading then takes place on `main` itself,
  // and the second sync waits for it. That last wait is needed because the posted task refers to
  // locals of the test.
  main.sync();
  main.post([&] {
    for (const auto &code : diagnostics.codes())
      if (code.starts_with(adapters::unconfinedJournalCode))
        noted.push_back(code);
  });
  main.sync();
  EXPECT_EQ(noted.size(), 1u) << "journalled once";

  auto left = [&] { return adapters::testing::adapterProcesses(bundle.dataDirectory()); };
  // The adapter and its three children must all be there before the third is allowed to kill the
  // adapter.
  ASSERT_TRUE(automation::testing::eventually([&] { return left().size() >= 4; })) << "the adapter and its children";
  // Creating the file is the signal: the third child polls for its existence and then kills its
  // parent.
  std::ofstream{bundle.dataDirectory() / "go"}.flush();
  // The children hold the adapter's output open: its end is reported after
  // the drain, on the virtual clock.
  ASSERT_TRUE(deadlines.waitForArmed(automation::StdioProcessChannel::outputDrainAfterExit));
  deadlines.advance(automation::StdioProcessChannel::outputDrainAfterExit);
  ASSERT_TRUE(exits->waitForCount(1));
  // The same text as in a sandbox, though no bwrap stands between: here the signal is read from
  // the adapter's own end.
  EXPECT_EQ(exits->values()[0], "Adapter exited with status 9");
  EXPECT_TRUE(automation::testing::eventually([&] { return left().empty(); })) << ::testing::PrintToString(left());
  // The locals above must not go while the queue still works for the process, so it is drained
  // twice, as the fixture does.
  process.reset();
  queue.sync();
  queue.sync();
}

// An unconfined adapter let go of while it runs, by the last owner of its
// process and of its queue (as after the manager went at the host's stop):
// the release that ends the adapter and what it left runs on that queue
// before the queue goes, never dropped with it.
TEST(AdapterSandboxUnavailable, AnAdapterLetGoOfWithTheLastShareOfItsQueueStillEndsWhatItLeft) {
  TestAdapterBundle bundle(json{{"atStart", json::array({{{"spawn", "setsid sleep 300"}}})}});
  automation::testing::PumpedExecutor deadlines;
  core::SerialQueue main{"adapter sandbox test main"};
  auto queue = std::make_shared<core::SerialQueue>("adapter sandbox");
  // Tells later whether the queue is gone without keeping it alive.
  const std::weak_ptr<core::SerialQueue> queueGone = queue;
  adapters::AdapterConfinement confinement;
  confinement.sandboxProgram = bundle.root() / "no-bwrap";
  confinement.hiddenFolders = {bundle.root()};
  adapters::AdapterProcessDependencies dependencies(*queue, main, deadlines);
  dependencies.confinement = confinement;
  // Moves the test's only share away, so from here on the process's dependencies own the queue.
  // The reference taken from `*queue` just above stays valid, as moving a shared pointer does not
  // move the queue.
  dependencies.queueOwner = std::move(queue);
  auto process = AdapterProcess::make(bundle.installed(), bundle.dataDirectory(),
                                      std::make_shared<RecordingTechniqueHandler>(), std::move(dependencies));
  ::testing::internal::CaptureStderr();
  auto outcome = std::make_shared<vesk::testing::Recorder<core::TaskResult<adapters::AdapterProcessResult<void>>>>();
  core::start(main, process->start(), [outcome](auto result) { outcome->add(std::move(result)); });
  ASSERT_TRUE(outcome->waitForCount(1));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(*outcome->values()[0]);
  auto left = [&] { return adapters::testing::adapterProcesses(bundle.dataDirectory()); };
  // Without this wait the child might not exist yet when the process is let go of, and the check
  // for none left would prove nothing.
  ASSERT_TRUE(automation::testing::eventually([&] { return left().size() >= 2; })) << "the adapter and its child";

  // The last owner of the process, and with it of the queue.
  main.sync();
  process.reset();
  EXPECT_TRUE(automation::testing::eventually([&] { return left().empty(); })) << ::testing::PrintToString(left());
  // The queue itself is let go of on the main executor, posted there once
  // the release has run: the main queue must outlive that post, so the test
  // ends only once the queue is gone.
  EXPECT_TRUE(automation::testing::eventually([&] {
    // Runs what has been posted to `main` before each look, since the queue's last share is given
    // up there.
    main.sync();
    return queueGone.expired();
  }));
}

// The thread that asks for a launch may end once it is done; a child that
// dies with its parent (bwrap's --die-with-parent) must not die with it.
// Every sandbox starts from the launcher thread, whether or not it holds
// the abstract-socket scope, so this holds wherever bwrap works.
TEST(AdapterSandboxLauncher, AChildThatDiesWithItsParentOutlivesTheLaunch) {
  // Needs the real program, because the parent-death signal under test is one that bwrap asks for
  // itself.
  if (!adapters::probeAdapterSandbox("/usr/bin/bwrap").available)
    GTEST_SKIP() << "No sandbox here: " << adapters::probeAdapterSandbox("/usr/bin/bwrap").reason;
  automation::ChildLaunch launch;
  launch.executable = "/usr/bin/bwrap";
  // The whole file system is bound as it is: only the child's lifetime matters here, not what it
  // sees.
  launch.arguments = {"--unshare-user", "--dev-bind", "/", "/", "--unshare-pid", "--die-with-parent",
                      "--", "/bin/sleep", "60"};
  platform::UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  launch.standardOutput = quiet.get();
  launch.standardError = quiet.get();
  // Filled in on the launcher's thread. The call blocks until that is done, so the captured
  // references stay valid and the value can be read afterwards without a lock.
  std::optional<automation::AutomationResult<automation::LaunchedChild>> launched;
  ASSERT_TRUE(adapters::launchInSocketScope([&] {
    launched = automation::launchChild(launch);
    // Long enough for bwrap to have asked to die with its parent.
    std::this_thread::sleep_for(300ms);
  }));
  // Three things can go wrong and are told apart: the launcher refused, the function never set a
  // value, or the child did not start.
  ASSERT_TRUE(launched && *launched) << (launched ? (*launched).error().description() : "not run");
  const auto &child = **launched;
  pollfd ended{child.exitDescriptor.get(), POLLIN, 0};
  // 0 means that a full second passed without the child's end, the outcome wanted here; 1 means
  // the descriptor became readable because it ended.
  const int ready = ::poll(&ended, 1, 1000);
  // Taken before the kill, so that a failure prints how the child ended by itself and not the
  // SIGKILL sent next.
  const auto status = automation::endedStatus(child.exitDescriptor.get());
  ::kill(child.pid, SIGKILL);
  automation::reap(child.pid);
  EXPECT_EQ(ready, 0) << "ended with status " << status.value_or(-1);
}

// Stand-ins for bwrap, each probed twice in this process by its own path:
// an answer is kept for the run, except a shortage's.
TEST(AdapterSandboxProbe, OnlyALastingRefusalOrBubblewrapsAbsenceTurnsConfinementOff) {
  vesk::testing::TemporaryDirectory folder;
  // As the answer shows it: `confined` is available and not passing, `unconfined` is not
  // available, `notNow` is available and passing.
  enum class Verdict { confined, unconfined, notNow };
  struct Case {
    std::string name;
    std::string script; // empty: no program there
    Verdict verdict;
    std::string reason; // for a refusal or a shortage, with "$0" for the program
    int runs;           // how often it ran in the two probes, as it counts them in "$0.runs"
  };
  // One line for each run, in a file beside the program, so the number of newlines is the number
  // of runs, also across the two probes.
  const std::string counted = "echo run >> \"$0.runs\"\n";
  const std::string shortage = "echo 'bwrap: Creating new namespace failed: Resource temporarily unavailable' >&2\n"
                               "exit 1";
  // The counts follow from two rules: a first run may be repeated up to three times, and an answer
  // is kept unless it is a shortage. "killed-once" is killed, then sees two lines and exits 0; the
  // second probe runs nothing, which makes 2. "killed-always" uses 1 + 3 = 4 runs and is then
  // kept. "short-always" uses 4 in each probe, since nothing is kept: 8. A plain failure or a
  // lasting refusal is not repeated: 1.
  const Case cases[] = {
      {"killed-once", counted + "[ \"$(wc -l < \"$0.runs\")\" -gt 1 ] && exit 0\nkill -9 $$", Verdict::confined, "", 2},
      {"killed-always", counted + "kill -9 $$", Verdict::confined, "", 4},
      {"terminated-always", counted + "kill -TERM $$", Verdict::confined, "", 4},
      {"silent-failure", counted + "exit 1", Verdict::confined, "", 1},
      {"unknown-words", counted + "echo 'bwrap: something new' >&2\nexit 1", Verdict::confined, "", 1},
      // The user's process count used up at the probe's moment, then free.
      {"short-once", counted + "[ \"$(wc -l < \"$0.runs\")\" -gt 1 ] && exit 0\n" + shortage, Verdict::confined,
       "", 2},
      // Short at every run: not confined now, nor unconfined; each probe
      // runs it again.
      {"short-always", counted + shortage, Verdict::notNow,
       "$0 could not make the sandbox for now (bwrap: Creating new namespace failed: Resource temporarily "
       "unavailable); adapters stay confined, and the next launch tries again",
       8},
      {"no-memory-always", counted + "echo \"Can't fork for pid 1: Cannot allocate memory\" >&2\nexit 1",
       Verdict::notNow,
       "$0 could not make the sandbox for now (Can't fork for pid 1: Cannot allocate memory); adapters stay "
       "confined, and the next launch tries again",
       8},
      {"refuses", counted + "echo 'bwrap: No permissions to create new namespace, likely because the kernel does not "
                            "allow non-privileged user namespaces.' >&2\n"
                            "echo 'a second line' >&2\nexit 1",
       Verdict::unconfined,
       "bwrap: No permissions to create new namespace, likely because the kernel does not allow non-privileged user "
       "namespaces.",
       1},
      {"missing", "", Verdict::unconfined, "$0 is not installed", 0},
  };
  for (const auto &c : cases) {
    const auto program = folder / c.name;
    if (!c.script.empty())
      automation::testing::writeScript(program, c.script);
    std::string reason = c.reason;
    // The expected texts name the program as "$0", since its path is known only once the temporary
    // folder exists.
    if (auto at = reason.find("$0"); at != std::string::npos)
      reason.replace(at, 2, program.string());
    for (int probe = 0; probe < 2; ++probe) {
      const auto answer = adapters::probeAdapterSandbox(program);
      EXPECT_EQ(answer.available, c.verdict != Verdict::unconfined) << c.name << ": " << answer.reason;
      EXPECT_EQ(answer.passing, c.verdict == Verdict::notNow) << c.name << ": " << answer.reason;
      if (c.verdict != Verdict::confined) {
        EXPECT_EQ(answer.reason, reason) << c.name;
      }
      // A shortage's answer is remembered as the last one even though the next probe does not rely
      // on it, so the window can show it.
      const auto kept = adapters::probedAdapterSandbox(program);
      ASSERT_TRUE(kept) << c.name;
      EXPECT_EQ(kept->passing, answer.passing) << c.name;
    }
    const auto runs = automation::testing::readWholeFile(folder / (c.name + ".runs"));
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), c.runs) << c.name;
  }
  // Present but not executable: off, and says so.
  const auto plain = automation::testing::writeScript(folder / "plain", "exit 0", 0644);
  const auto probe = adapters::probeAdapterSandbox(plain);
  EXPECT_FALSE(probe.available);
  EXPECT_EQ(probe.reason, plain.string() + " is not executable");
}

// The number is the system's limit on user namespaces, none where it could not be read. It decides
// one pair: the same ENOSPC words are a shortage at 63000, where others may have used the
// namespaces up, and lasting at 0, where there will never be one.
TEST(AdapterSandboxProbe, BubblewrapsWordsAreReadAsAPassingShortageOrALastingRefusal) {
  using adapters::AdapterSandboxRefusal;
  struct Case {
    const char *said;
    std::optional<long> maximumUserNamespaces;
    AdapterSandboxRefusal refusal;
  };
  const Case cases[] = {
      {"bwrap: Creating new namespace failed: Resource temporarily unavailable", 63000, AdapterSandboxRefusal::passing},
      {"Can't fork for pid 1: Resource temporarily unavailable", std::nullopt, AdapterSandboxRefusal::passing},
      {"bwrap: Can't fork for pid 1: Cannot allocate memory", 63000, AdapterSandboxRefusal::passing},
      {"bwrap: Creating new namespace failed: nesting depth or /proc/sys/user/max_*_namespaces exceeded (ENOSPC)",
       63000, AdapterSandboxRefusal::passing},
      {"bwrap: Creating new namespace failed: No space left on device", std::nullopt, AdapterSandboxRefusal::passing},
      // A limit of 0 is user namespaces turned off.
      {"bwrap: Creating new namespace failed: nesting depth or /proc/sys/user/max_*_namespaces exceeded (ENOSPC)", 0,
       AdapterSandboxRefusal::lasting},
      {"bwrap: No permissions to create new namespace, likely because the kernel does not allow non-privileged user "
       "namespaces.",
       63000, AdapterSandboxRefusal::lasting},
      {"bwrap: setting up uid map: Permission denied", 63000, AdapterSandboxRefusal::lasting},
      {"bwrap: Creating new namespace failed: Operation not permitted", 63000, AdapterSandboxRefusal::lasting},
      {"bwrap: Creating new namespace failed, likely because the kernel does not support user namespaces.  bwrap must "
       "be installed setuid on such systems.",
       63000, AdapterSandboxRefusal::lasting},
      {"bwrap: something nobody has seen", 63000, AdapterSandboxRefusal::unknown},
  };
  for (const auto &c : cases)
    EXPECT_EQ(adapters::adapterSandboxRefusalOf(c.said, c.maximumUserNamespaces), c.refusal) << c.said;
}

// A probe killed by a signal or short of processes once is run again, and
// adapters run confined; one short every time leaves them confined and
// failing to launch, quoting why, and each launch probes again; bubblewrap's
// lasting refusal runs them unconfined, the line quoting it.
TEST(AdapterSandboxProbe, APassingFaultLeavesAdaptersConfinedAndALastingRefusalIsQuoted) {
  if (!adapters::probeAdapterSandbox("/usr/bin/bwrap").available)
    GTEST_SKIP() << "No sandbox here: " << adapters::probeAdapterSandbox("/usr/bin/bwrap").reason;
  enum class Outcome { confined, unconfined, notLaunched };
  struct Case {
    std::string name;
    std::string script;
    Outcome outcome;
    std::string said; // the unconfined line's reason, or the launch failure's detail after the program's name
  };
  const std::string shortage =
      "echo run >> \"$0.runs\"\necho 'bwrap: Creating new namespace failed: Resource temporarily unavailable' >&2\n"
      "exit 1";
  const Case cases[] = {
      {"killed-first", "[ -e \"$0.ran\" ] || { : > \"$0.ran\"; kill -9 $$; }\nexec /usr/bin/bwrap \"$@\"",
       Outcome::confined, ""},
      {"short-first",
       "[ -e \"$0.ran\" ] || { : > \"$0.ran\"; echo \"Can't fork for pid 1: Resource temporarily unavailable\" >&2; "
       "exit 1; }\nexec /usr/bin/bwrap \"$@\"",
       Outcome::confined, ""},
      {"short-always", shortage, Outcome::notLaunched,
       " could not make the sandbox for now (bwrap: Creating new namespace failed: Resource temporarily unavailable); "
       "adapters stay confined, and the next launch tries again"},
      {"refusing", "echo 'bwrap: setting up uid map: Permission denied' >&2\nexit 1", Outcome::unconfined,
       "bwrap: setting up uid map: Permission denied"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new bundle for each case gives each script a path not probed before, so no earlier answer
    // or note is in the way.
    TestAdapterBundle bundle;
    automation::testing::PumpedExecutor deadlines;
    core::SerialQueue queue{"adapter sandbox"};
    core::SerialQueue main{"adapter sandbox test main"};
    adapters::AdapterConfinement confinement;
    confinement.sandboxProgram = automation::testing::writeScript(bundle.root() / c.name, c.script);
    confinement.hiddenFolders = {bundle.root()};
    adapters::AdapterProcessDependencies dependencies(queue, main, deadlines);
    dependencies.confinement = confinement;
    auto process = AdapterProcess::make(bundle.installed(), bundle.dataDirectory(),
                                        std::make_shared<RecordingTechniqueHandler>(), std::move(dependencies));
    // Twice: a launch that failed probes again.
    const int starts = c.outcome == Outcome::notLaunched ? 2 : 1;
    // The same process object is started again after a failed launch, which must leave it able to
    // start.
    for (int start = 0; start < starts; ++start) {
      ::testing::internal::CaptureStderr();
      auto outcome =
          std::make_shared<vesk::testing::Recorder<core::TaskResult<adapters::AdapterProcessResult<void>>>>();
      core::start(main, process->start(), [outcome](auto result) { outcome->add(std::move(result)); });
      const bool answered = outcome->waitForCount(1);
      const std::string said = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(answered);
      const auto values = outcome->values();
      // Two layers: the first says that the task completed, the second, taken below, whether the
      // adapter started.
      ASSERT_TRUE(values[0]);
      const auto &started = *values[0];
      if (c.outcome != Outcome::unconfined) {
        EXPECT_EQ(said.find("Adapters run unconfined"), std::string::npos) << said;
      }
      if (c.outcome == Outcome::notLaunched) {
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().kind, adapters::AdapterProcessFailure::launchFailed);
        EXPECT_EQ(started.error().description(),
                  "The adapter could not launch: " + confinement.sandboxProgram.string() + c.said);
        const auto runs = automation::testing::readWholeFile(bundle.root() / (c.name + ".runs"));
        // Four runs for each probe, the first and three repeats, so 4 after the first start and 8
        // after the second. A kept answer would leave it at 4.
        EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 4 * (start + 1));
        // A shortage must not let the adapter run in any form, confined or not.
        EXPECT_TRUE(bundle.launches().empty());
        continue;
      }
      ASSERT_TRUE(started) << started.error().description();
      const auto launches = bundle.launches();
      ASSERT_EQ(launches.size(), 1u);
      // The first process of a PID namespace of its own after bwrap's init.
      EXPECT_EQ(launches[0]["pid"] == 2, c.outcome == Outcome::confined) << launches[0].dump();
      if (c.outcome == Outcome::unconfined) {
        // Compared whole, so a second line or other output on standard error fails as well.
        EXPECT_EQ(said, "Adapters run unconfined: " + c.said + "\n");
      }
    }
    process.reset();
    queue.sync();
    queue.sync();
  }
}

// `reported` is what the host would say when bwrap itself ended with 1, which makes a fall back to
// bwrap's status visible.
TEST(AdapterSandboxStatusText, TheAdaptersStatusIsReadFromTheSandboxsLines) {
  struct Case {
    std::string text;
    std::optional<pid_t> init;
    std::optional<int> exitCode;
    int reported; // with the sandbox's own status 1
  };
  // 143 is above 128 and reads as signal 143 - 128 = 15. A negative process number, an exit code
  // of 999 and a code given as text are each passed over, and so is a last line cut off before its
  // brace: its 0 must not be taken for a clean exit while the rest may still be on its way.
  const Case cases[] = {
      {"{ \"child-pid\": 4242, \"mnt-namespace\": 4026532173, \"pid-namespace\": 4026532174 }\n{ \"exit-code\": 3 }\n",
       4242, 3, 3},
      {"{ \"child-pid\": 4242 }\n{ \"exit-code\": 143 }\n", 4242, 143, 15},
      {"{ \"child-pid\": 4242 }\n", 4242, std::nullopt, 1},
      {"", std::nullopt, std::nullopt, 1},
      {"{ \"child-pid\": -5 }\n{ \"exit-code\": 999 }\nnot json\n{\"exit-code\": \"3\"}", std::nullopt, std::nullopt, 1},
      {"{ \"child-pid\": 4242 }\n{ \"exit-code\": 0", 4242, std::nullopt, 1},
  };
  for (const auto &c : cases) {
    auto status = adapters::parseAdapterSandboxStatus(c.text);
    EXPECT_EQ(status.initPid, c.init) << c.text;
    EXPECT_EQ(status.exitCode, c.exitCode) << c.text;
    EXPECT_EQ(adapters::sandboxedAdapterStatus(status, 1), c.reported) << c.text;
  }
}

TEST(AdapterSandboxArguments, NestedFoldersAreHiddenOutermostFirstAndTheAdaptersOwnComeBack) {
  adapters::AdapterConfinement confinement;
  // The nested folder is given before the one that holds it, so the order checked below has to
  // come from the function.
  confinement.hiddenFolders = {"/home/u/.local/share/VESK Nimbo/Credentials", "/home/u/.config/vesk-nimbo",
                               "/home/u/.local/share/VESK Nimbo"};
  auto arguments = adapters::adapterSandboxArguments(
      confinement, "/home/u/.local/share/VESK Nimbo/Adapters/t.vesknimboclient",
      "/home/u/.local/share/VESK Nimbo/Adapter Data/t", "/home/u/.local/share/VESK Nimbo/Adapters/t.vesknimboclient/bin/t",
      {"/run/user/1000/bus"});
  // Index of the first place where the words stand side by side, or -1. Whole arguments are
  // compared, so the support folder's path does not match the longer path of the credentials
  // inside it.
  auto position = [&](const std::vector<std::string> &sequence) {
    auto found = std::search(arguments.begin(), arguments.end(), sequence.begin(), sequence.end());
    return found == arguments.end() ? -1 : static_cast<int>(found - arguments.begin());
  };
  const int support = position({"--tmpfs", "/home/u/.local/share/VESK Nimbo"});
  const int nested = position({"--tmpfs", "/home/u/.local/share/VESK Nimbo/Credentials"});
  const int settingsFolder = position({"--tmpfs", "/home/u/.config/vesk-nimbo"});
  const int bundleBack = position({"--ro-bind", "/home/u/.local/share/VESK Nimbo/Adapters/t.vesknimboclient",
                                   "/home/u/.local/share/VESK Nimbo/Adapters/t.vesknimboclient"});
  const int dataBack = position(
      {"--bind", "/home/u/.local/share/VESK Nimbo/Adapter Data/t", "/home/u/.local/share/VESK Nimbo/Adapter Data/t"});
  // Checked first because -1 would satisfy the "less than" checks below. The chain from `support`
  // on then proves that the nested cover and both binds are present too, each being greater than
  // an index that is at least 0.
  ASSERT_GE(support, 0);
  ASSERT_GE(settingsFolder, 0);
  EXPECT_LT(support, nested);
  // bwrap carries out its mounts in the order of its arguments, so a folder bound back before the
  // cover over its parent would disappear under it.
  EXPECT_LT(nested, bundleBack);
  EXPECT_LT(settingsFolder, bundleBack);
  EXPECT_LT(bundleBack, dataBack);
  // An absent cover gives -1 and fails here as well, since `dataBack` is above 0 by now.
  EXPECT_GE(position({"--ro-bind", "/dev/null", "/run/user/1000/bus"}), dataBack);
  // The executable is last, so the eight arguments compared below, from 9 to 1 before the end, are
  // the whole command that leads up to it.
  EXPECT_EQ(arguments.back(), "/home/u/.local/share/VESK Nimbo/Adapters/t.vesknimboclient/bin/t");
  // bwrap sets PWD after its own options: env takes it out, and nice, which
  // takes no operand for an assignment, becomes the adapter.
  EXPECT_EQ(std::vector<std::string>(arguments.end() - 9, arguments.end() - 1),
            (std::vector<std::string>{"--", "/usr/bin/env", "-u", "PWD", "/usr/bin/nice", "-n", "0", "--"}));
  // Root's capabilities never cross into it.
  EXPECT_EQ(position({"--unshare-user"}), 0);
  EXPECT_GE(position({"--cap-drop", "ALL"}), 0);
}

} // namespace
