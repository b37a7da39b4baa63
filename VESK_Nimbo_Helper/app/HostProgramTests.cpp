// The real host program on loopback, driven by the controller-side client.

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <arpa/inet.h>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <png.h>
#include <pwd.h>

#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "VESK_Nimbo_Helper/testing/ProcessTree.h"
#include "VESK_Nimbo_Helper/testing/ProgramProcess.h"
#include "clients/cursor/testing/CursorFixtures.h"
#include "clients/cursor/testing/FakeCursor.h"
#include "clients/mac/testing/MacTestSupport.h"
#include "core/JsonCoding.h"
#include "dictation/engines/PocketSphinxSpeechRecognition.h"
#include "dictation/engines/testing/DictationEngineTestSupport.h"
#include "link/ControllerClient.h"
#include "link/LoopbackTestNetwork.h"
#include "test_support/BuildPaths.h"
#include "test_support/Eventually.h"
#include "test_support/Files.h"
#include "test_support/PropertyLists.h"
#include "test_support/TemporaryDirectory.h"

extern char **environ;

namespace vesk::host {
namespace {

using Payload = wire::ControllerWirePayload;
using vesk::testing::Recorder;
using testing::ChildProcess;
using testing::envelopesOf;
using testing::helloFrom;
using testing::HostProcess;
using testing::pairedControllerTool;
using testing::payloadLine;
using testing::portOf;
using testing::waitForPayload;

// One controller connection with what it receives.
struct Controller {
  Controller(vesk::testing::LoopbackNetwork &net, std::uint16_t port, const platform::PreSharedKey &credential)
      : client(net.network.context(), net.timers, "127.0.0.1", port, credential) {
    client.connection().setOnStateChange([this](const link::ControllerWireState &state) { states.add(state.kind); });
    client.connection().setOnEnvelope([this](const wire::ControllerWireEnvelope &envelope) {
      // The Codex client reports whenever its service moves (on this
      // computer its start-up road ends without a runtime and retries), and
      // the Claude client whenever its first look lands, so the sequences
      // checked here leave their states out.
      auto *state = envelope.payload.get<Payload::ClientState>();
      if (!state ||
          (state->body.clientID != domain::ClientID::codex() && state->body.clientID != domain::ClientID::claude()))
        received.add(std::string(envelope.payload.type()));
      envelopes.add(envelope);
    });
    client.start();
  }
  ~Controller() { client.cancel(); }

  bool ready() { return states.waitForValue(link::ControllerWireState::Kind::ready); }
  bool failed() {
    return states.waitFor([](const auto &all) {
      for (auto kind : all)
        if (kind == link::ControllerWireState::Kind::failed || kind == link::ControllerWireState::Kind::cancelled)
          return true;
      return false;
    });
  }
  bool receivedInOrder(const std::vector<std::string> &types) {
    if (!received.waitFor([&](const auto &all) { return all.size() >= types.size(); }))
      return false;
    auto all = received.values();
    all.resize(types.size());
    EXPECT_EQ(all, types);
    return all == types;
  }

  // Before the client, so that they outlive its callbacks.
  Recorder<link::ControllerWireState::Kind> states;
  Recorder<std::string> received;
  Recorder<wire::ControllerWireEnvelope> envelopes;
  link::ControllerClient client;
};

TEST(HostProgram, PairsReconnectsRefusesImpostorsAndLocksOutAfterFiveWrongCodes) {
  vesk::testing::TemporaryDirectory home;
  vesk::testing::LoopbackNetwork net;
  // Each client's state (Codex, Cursor, Mac), then the dictation state.
  const std::vector<std::string> initialState = {"clientCatalog", "clientState", "clientState", "clientState",
                                                 "dictationState"};

  auto pairA = link::ControllerClient::preparePairing("", "phone-A", "Phone A");
  auto pairB = link::ControllerClient::preparePairing("", "phone-B", "Phone B");
  {
    HostProcess host(home.path());
    std::string code = host.waitForLine("Pairing code: ");
    ASSERT_EQ(code.size(), 6u);
    std::uint16_t port = portOf(host.waitForLine("Listening on port "));
    pairA = link::ControllerClient::preparePairing(code, "phone-A", "Phone A");
    {
      Controller controller(net, port, pairA.credential);
      ASSERT_TRUE(controller.ready());
      controller.client.send(Payload::PairingRequest{pairA.request});
      std::vector<std::string> expected = {"pairingResult"};
      expected.insert(expected.end(), initialState.begin(), initialState.end());
      ASSERT_TRUE(controller.receivedInOrder(expected));
      EXPECT_TRUE(controller.envelopes.values().front().payload.get<Payload::PairingResult>()->body.accepted);
    }
    // Half a second later the listener takes the device's own key.
    port = portOf(host.waitForLine("Listening on port ", 2));
    // The code is said once: the pairing left it as it was. And a host
    // that is not advertised says nothing of an advertisement.
    for (const auto &line : host.lines.values())
      EXPECT_FALSE(line.starts_with("Advertisement: ")) << line;
    const auto codes = host.lines.values();
    EXPECT_EQ(std::count_if(codes.begin(), codes.end(),
                            [&](const std::string &line) { return line == "Pairing code: " + code; }),
              1);
    Controller device(net, port,
                      link::ControllerClient::deviceCredential("phone-A", pairA.request.persistentCredential.bytes));
    ASSERT_TRUE(device.ready());
    device.client.send(Payload::Hello{helloFrom("phone-A")});
    std::vector<std::string> expected = {"hello"};
    expected.insert(expected.end(), initialState.begin(), initialState.end());
    EXPECT_TRUE(device.receivedInOrder(expected));
  }
  {
    // A restart on the same folders reopens pairing: pair B too.
    HostProcess host(home.path());
    std::string code = host.waitForLine("Pairing code: ");
    std::uint16_t port = portOf(host.waitForLine("Listening on port "));
    pairB = link::ControllerClient::preparePairing(code, "phone-B", "Phone B");
    {
      Controller controller(net, port, pairB.credential);
      ASSERT_TRUE(controller.ready());
      controller.client.send(Payload::PairingRequest{pairB.request});
      ASSERT_TRUE(controller.received.waitForCount(1));
    }
    port = portOf(host.waitForLine("Listening on port ", 2));
    // A's connection claiming to be B: only the host's hello, and nothing after.
    Controller impostor(net, port,
                        link::ControllerClient::deviceCredential("phone-A", pairA.request.persistentCredential.bytes));
    ASSERT_TRUE(impostor.ready());
    impostor.client.send(Payload::Hello{helloFrom("phone-B")});
    impostor.client.send(Payload::ClientCatalogRequest{});
    impostor.client.send(Payload::Ping{core::Uuid::random()});
    ASSERT_TRUE(impostor.received.waitForCount(2));
    EXPECT_EQ(impostor.received.values(), (std::vector<std::string>{"hello", "pong"}));
  }
  {
    HostProcess host(home.path());
    std::string code = host.waitForLine("Pairing code: ");
    std::uint16_t port = portOf(host.waitForLine("Listening on port "));
    std::string wrong = code == "000000" ? "000001" : "000000";
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      Controller guesser(net, port, link::ControllerClient::preparePairing(wrong, "guesser", "Guesser").credential);
      EXPECT_TRUE(guesser.failed());
    }
    // Pairing closed: the listener is made again without it.
    port = portOf(host.waitForLine("Listening on port ", 2));
    Controller late(net, port, link::ControllerClient::preparePairing(code, "late", "Late").credential);
    EXPECT_TRUE(late.failed());
    // Paired controllers still get in.
    Controller device(net, port,
                      link::ControllerClient::deviceCredential("phone-B", pairB.request.persistentCredential.bytes));
    EXPECT_TRUE(device.ready());
  }
}

TEST(ControllerTool, PairsWithTheCodeThenComesBackAsItsDevice) {
  vesk::testing::TemporaryDirectory home;
  HostProcess host(home.path());
  std::string code = host.waitForLine("Pairing code: ");
  std::uint16_t port = portOf(host.waitForLine("Listening on port "));
  std::string store = (home / "tool").string();
  const std::string ping = R"({"type":"ping","body":")" + core::Uuid::random().string() + R"("})";
  {
    ChildProcess tool({vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store", store, "pair", "127.0.0.1",
                       std::to_string(port), code, "phone-T", "Tool Phone"},
                      home.path());
    ASSERT_TRUE(tool.waitForLineContaining({"\"pairingResult\"", "\"accepted\":true"}));
    tool.writeLine(ping);
    EXPECT_TRUE(tool.waitForLineContaining({"\"pong\""}));
  }
  // The key it kept lets it back in once the listener takes device keys.
  port = portOf(host.waitForLine("Listening on port ", 2));
  ChildProcess device({vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store", store, "connect", "127.0.0.1",
                       std::to_string(port), "phone-T"},
                      home.path());
  device.writeLine(ping);
  EXPECT_TRUE(device.waitForLineContaining({"\"pong\""}));
}

// Without a window nothing shows a new code: the host says why pairing
// closed and how to get one, a second start asks it for one, which it
// prints, and a controller pairs with that code.
TEST(HostProgram, WithoutAWindowAClosedPairingIsSaidAndASecondStartMakesANewCode) {
  vesk::testing::TemporaryDirectory home;
  vesk::testing::LoopbackNetwork net;
  HostProcess host(home.path());
  const std::string code = host.waitForLine("Pairing code: ");
  const std::uint16_t port = portOf(host.waitForLine("Listening on port "));
  const std::string wrong = code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Controller guesser(net, port, link::ControllerClient::preparePairing(wrong, "guesser", "Guesser").credential);
    EXPECT_TRUE(guesser.failed());
  }
  EXPECT_EQ(host.waitForLine("Pairing closed after "),
            "5 wrong codes; start vesk-nimbo-host again for a new code, which this host then prints.");

  testing::ProgramProcess second(HostProcess::arguments(HostProcess::Desktop::simulated), home.path(),
                                 HostProcess::withRuntimeFolder(home.path(), {}));
  EXPECT_EQ(second.waitForExit(), 0);
  EXPECT_EQ(second.lines.values(), std::vector<std::string>{"Already running without a window: asked the running "
                                                            "host for a new pairing code, which it prints."});
  const std::string fresh = host.waitForLine("Pairing code: ", 2);
  ASSERT_EQ(fresh.size(), 6u);
  ChildProcess tool({vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store", (home / "tool").string(), "pair",
                     "127.0.0.1", std::to_string(port), fresh, "phone-N", "New Code Phone"},
                    home.path());
  EXPECT_TRUE(tool.waitForLineContaining({"\"pairingResult\"", "\"accepted\":true"}));
  // The pairing used the code up, and that is said too.
  EXPECT_EQ(host.waitForLine("The pairing code " + fresh),
            " paired a controller and is used up; for another controller, start vesk-nimbo-host again for a new "
            "code, which this host then prints.");
}

// --help prints each option on the standard output and exits 0, starting
// nothing; an unknown option is refused with the usage on the error output.
TEST(HostProgram, HelpListsEachOptionOnTheStandardOutputAndExitsZero) {
  vesk::testing::TemporaryDirectory home;
  ChildProcess help({vesk::testing::buildPath("VESK_HOST_PROGRAM"), "--help"}, home.path(), {},
                    testing::ProgramProcess::StandardError::recorded);
  EXPECT_EQ(help.waitForExit(), 0);
  const auto lines = help.lines.values();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("usage: vesk-nimbo-host ")) << lines.front();
  for (const char *option : {"--bind ADDRESS[:PORT]", "--no-advertise", "--simulated-desktop", "--help"})
    EXPECT_TRUE(std::any_of(lines.begin() + 1, lines.end(),
                            [&](const std::string &line) { return line.starts_with(std::string("  ") + option); }))
        << option;
  EXPECT_TRUE(help.errorLines.values().empty());
  EXPECT_FALSE(std::filesystem::exists(home / "data")) << "--help started the host";

  ChildProcess unknown({vesk::testing::buildPath("VESK_HOST_PROGRAM"), "--frobnicate"}, home.path(), {},
                       testing::ProgramProcess::StandardError::recorded);
  EXPECT_EQ(unknown.waitForExit(), 2);
  EXPECT_EQ(unknown.waitForErrorLine("unknown option: "), "--frobnicate");
  EXPECT_TRUE(unknown.lines.values().empty());
}

// Whether process `pid` has a handler of its own for `signal` (its SigCgt
// line); none once it cannot be read.
std::optional<bool> catches(pid_t pid, int signal) {
  const auto status = testing::readProcFile("/proc/" + std::to_string(pid) + "/status");
  if (!status)
    return std::nullopt;
  const auto at = status->find("\nSigCgt:");
  if (at == std::string::npos)
    return std::nullopt;
  const unsigned long long caught = std::strtoull(status->c_str() + at + 8, nullptr, 16);
  return (caught >> (signal - 1) & 1) != 0;
}

// Looks every millisecond, within the fixtures' bound, until process `pid`
// catches `signal` or is gone: whether it caught it.
bool waitUntilCaught(pid_t pid, int signal) {
  const auto until = std::chrono::steady_clock::now() + vesk::testing::eventBound;
  for (;;) {
    if (catches(pid, signal).value_or(false))
      return true;
    if (!testing::isRunning(pid) || std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A stop a user sends from the moment the program catches SIGTERM (which it
// does first of all: by the time it prints its help it has), at once, and
// 100 and 500 ms later, is the program's own: "Stopped.", status 0, and no
// process of its left, whether it had started anything yet or not.
TEST(HostProgram, AStopFromTheFirstInstantSaysStoppedAndLeavesNothing) {
  using namespace std::chrono_literals;
  const char *program = vesk::testing::buildPath("VESK_HOST_PROGRAM");
  for (const auto after : {0ms, 100ms, 500ms}) {
    SCOPED_TRACE(std::to_string(after.count()) + " ms after SIGTERM was caught");
    vesk::testing::TemporaryDirectory home;
    HostProcess host(home.path(), {}, HostProcess::Desktop::simulated, program, HostProcess::StandardError::recorded);
    ASSERT_TRUE(waitUntilCaught(host.pid(), SIGTERM)) << "SIGTERM is never caught";
    std::this_thread::sleep_for(after);
    const auto children = testing::descendantsOf(host.pid());
    const auto stop = testing::stopTimed(host, SIGTERM);
    ASSERT_TRUE(stop.status) << "the host still runs";
    ASSERT_TRUE(WIFEXITED(*stop.status)) << "ended by signal " << WTERMSIG(*stop.status);
    EXPECT_EQ(WEXITSTATUS(*stop.status), 0);
    EXPECT_TRUE(stop.stopped) << "no \"Stopped.\"";
    for (const pid_t child : children)
      EXPECT_FALSE(testing::isRunning(child)) << "process " << child << " outlived the host";
  }

  // Its help, printed to an output that takes nothing until it is read,
  // waits there (at most a quarter of a second) with SIGTERM already
  // caught.
  vesk::testing::TemporaryDirectory home;
  testing::ProgramProcess help({program, "--help"}, home.path(), {}, testing::ProgramProcess::StandardError::recorded,
                               testing::ProgramProcess::StandardOutput::stalled);
  EXPECT_TRUE(waitUntilCaught(help.pid(), SIGTERM)) << "not caught while its help waits to be printed";
  help.resumeOutput();
  EXPECT_EQ(help.waitForExit(), 0);
}

// Started through sudo or pkexec for another user, or on a display whose
// runtime folder is another user's, the host says once, at its start, that
// it runs apart from that user's session, bus and keyring (where it would
// only say that sound, media keys and the keyring are unavailable); a
// start by the session's own user says nothing of it.
TEST(HostProgram, StartedThroughSudoOrOnAnotherUsersDisplayItSaysItRunsApartFromThatUsersSession) {
  // A user other than the test's, by name where the system has one.
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  auto nameOf = [](uid_t user) {
    const passwd *entry = ::getpwuid(user);
    return entry ? std::string(entry->pw_name) : "user " + std::to_string(user);
  };
  const std::string otherName = nameOf(other);
  const std::string said = "this host runs apart from " + otherName +
                           "'s desktop session, its session bus, sound server and keyring, which it may not reach; "
                           "start it as " +
                           otherName + " instead.";
  struct Case {
    const char *story;
    std::vector<std::string> environment;
    // The line, or none.
    std::string line;
  };
  const Case cases[] = {
      {"through sudo", {"SUDO_UID=" + std::to_string(other)},
       "Started through sudo as " + nameOf(::geteuid()) + ": " + said},
      {"through pkexec", {"PKEXEC_UID=" + std::to_string(other)},
       "Started through pkexec as " + nameOf(::geteuid()) + ": " + said},
      {"by sudo for the user it runs as", {"SUDO_UID=" + std::to_string(::geteuid())}, ""},
      {"by the session's own user", {}, ""},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.story);
    vesk::testing::TemporaryDirectory home;
    HostProcess host(home.path(), entry.environment, HostProcess::Desktop::simulated,
                     vesk::testing::buildPath("VESK_HOST_PROGRAM"), testing::ProgramProcess::StandardError::intoOutput);
    EXPECT_NE(portOf(host.waitForLine("Listening on port ")), 0);
    std::vector<std::string> apart;
    for (const auto &line : host.lines.values())
      if (line.find("apart from") != std::string::npos || line.find("sudo") != std::string::npos)
        apart.push_back(line);
    EXPECT_EQ(apart, entry.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{entry.line});
    const auto stop = testing::stopTimed(host, SIGTERM);
    EXPECT_TRUE(stop.status && WIFEXITED(*stop.status) && WEXITSTATUS(*stop.status) == 0);
  }

  // A display whose runtime folder is another user's (root given a
  // desktop user's variables): said the same way, before the display is
  // tried (here one with no server, which ends the start).
  vesk::testing::TemporaryDirectory home;
  const auto runtime = home / "their-runtime";
  std::filesystem::create_directories(runtime);
  if (::chown(runtime.c_str(), other, other) != 0)
    GTEST_SKIP() << "Needs to give a folder to another user (root)";
  HostProcess host(home.path(), {"DISPLAY=:9999", "XDG_RUNTIME_DIR=" + runtime.string()},
                   HostProcess::Desktop::simulated, vesk::testing::buildPath("VESK_HOST_PROGRAM"),
                   testing::ProgramProcess::StandardError::recorded);
  const auto status = host.waitForExit(vesk::testing::eventBound);
  ASSERT_TRUE(status) << "the host still runs";
  EXPECT_EQ(host.lines.values(),
            std::vector<std::string>{"Started on a display of " + otherName + "'s session as " +
                                     nameOf(::geteuid()) + ": " + said});
}

// A port of loopback that nothing listens on now.
std::uint16_t freeLoopbackPort() {
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      ::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (probe >= 0)
    ::close(probe);
  return port;
}

// The listener made again after a pairing listens where the first did, so
// that the controller finds the host where it paired, and the paired
// connection stays open across it; --bind takes a port, and a port the
// host cannot have ends its start before it shows a code.
TEST(HostProgram, TheListenerKeepsItsPortAcrossItsRestartsAndBindTakesOne) {
  vesk::testing::TemporaryDirectory home;
  const std::string tool = vesk::testing::buildPath("VESK_CONTROLLER_TOOL");
  const std::string store = (home / "tool").string();
  HostProcess host(home.path());
  const std::string code = host.waitForLine("Pairing code: ");
  const std::string port = host.waitForLine("Listening on port ");
  ChildProcess pairing({tool, "--store", store, "pair", "127.0.0.1", port, code, "phone-K", "Kept Phone"},
                       home.path());
  ASSERT_TRUE(pairing.waitForLineContaining({"\"pairingResult\"", "\"accepted\":true"}));
  EXPECT_EQ(host.waitForLine("Listening on port ", 2), port);
  const std::string ping = core::Uuid::random().string();
  pairing.writeLine(R"({"type":"ping","body":")" + ping + R"("})");
  EXPECT_TRUE(pairing.waitForLineContaining({"\"pong\"", ping})) << "the paired connection was closed";
  // Where the pairing reached the host: no address given, no DNS-SD.
  ChildProcess device({tool, "--store", store, "connect", "phone-K"}, home.path(), {},
                      testing::ProgramProcess::StandardError::recorded);
  EXPECT_EQ(device.waitForErrorLine("connected as "), "phone-K to 127.0.0.1 port " + port);

  struct Case {
    const char *story;
    std::string bind;
    // The line the start ends with, or none when it listens.
    std::string refusal;
    int status;
  };
  const std::string free = std::to_string(freeLoopbackPort());
  const Case cases[] = {
      {"a free port", "127.0.0.1:" + free, "", 0},
      {"the port of another host", "127.0.0.1:" + port,
       "Cannot start: The listener could not listen: 127.0.0.1 port " + port + ": Address already in use", 3},
      {"an address of no interface here", "192.0.2.1:" + free,
       "Cannot start: The listener could not listen: 192.0.2.1 port " + free + ": Cannot assign requested address",
       3},
      {"that address without a port", "192.0.2.1",
       "Cannot start: The listener could not listen: 192.0.2.1 on a port the system chooses: Cannot assign "
       "requested address",
       3},
      {"a port past the last", "127.0.0.1:65536", "The listening address is invalid: 127.0.0.1:65536", 2},
      {"an IPv6 address and a port without brackets", "::1:45000",
       "The listening address is invalid: ::1:45000 (an IPv6 address with a port goes in brackets: [::1]:45000)", 2},
      {"no value", "", "--bind needs ADDRESS[:PORT], where controllers connect", 2},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.story);
    vesk::testing::TemporaryDirectory other;
    // Without a value, --bind is the last option.
    std::vector<std::string> arguments{vesk::testing::buildPath("VESK_HOST_PROGRAM"), "--no-advertise",
                                       "--simulated-desktop", "--bind"};
    if (!entry.bind.empty())
      arguments.push_back(entry.bind);
    testing::ChildProcess started(arguments,
                                  other.path(), HostProcess::withRuntimeFolder(other.path(), {}),
                                  testing::ProgramProcess::StandardError::recorded);
    if (entry.refusal.empty()) {
      EXPECT_EQ(started.waitForLine("Listening on port "), free);
      continue;
    }
    EXPECT_EQ(started.waitForExit(), entry.status);
    EXPECT_EQ(started.waitForErrorLine(entry.refusal.substr(0, 20)), entry.refusal.substr(20));
    for (const auto &line : started.lines.values())
      EXPECT_FALSE(line.starts_with("Pairing code: ")) << line;
  }
}

// A home folder the host cannot write (here a read-only mount of it, in a
// user and mount namespace of the host's own) is said at start for the
// journal, the settings and the key file, with the cause; the journal goes
// to the private temporary folder. With no keychain beside the file (the
// simulated desktop's), a pairing's key could be stored nowhere: no code
// is said, whose pairing could only be refused, but what to change.
TEST(HostProgram, AHomeItCannotWriteIsSaidAtStartTheJournalGoesToTheTemporaryFolderAndNoCodeIsSaid) {
  if (testing::ProgramProcess({"/usr/bin/unshare", "-Urm", "/bin/true"}, std::filesystem::temp_directory_path())
          .waitForExit() != 0)
    GTEST_SKIP() << "Needs a user and mount namespace of its own (unshare -Urm)";
  vesk::testing::TemporaryDirectory root;
  const auto home = root / "home";
  const auto temporary = root / "tmp";
  const auto runtime = root / "runtime";
  for (const auto &folder : {home, temporary, runtime})
    std::filesystem::create_directories(folder);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  std::vector<std::string> arguments = {
      "/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
      R"(mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@")", "sh", home.string()};
  for (auto &argument : HostProcess::arguments(HostProcess::Desktop::simulated))
    arguments.push_back(std::move(argument));
  ChildProcess host(arguments, home, {"TMPDIR=" + temporary.string(), "XDG_RUNTIME_DIR=" + runtime.string()});

  const std::string cause = "(" + home.string() + ": Read-only file system)";
  EXPECT_EQ(host.waitForLine("The diagnostics journal cannot be written in the home folder "),
            cause + "; it is written in the private temporary folder instead");
  const std::filesystem::path journal = host.waitForLine("Diagnostics journal: ");
  EXPECT_EQ(journal.parent_path().parent_path().parent_path().parent_path(), temporary) << journal;
  EXPECT_EQ(host.waitForLine("Settings cannot be written "), cause + "; a change holds until the host ends");
  EXPECT_EQ(host.waitForLine("The key file cannot be written "),
            cause + "; a pairing is refused, its key could be stored nowhere");

  EXPECT_EQ(host.waitForLine("No pairing code: "),
            "a controller's key could be stored nowhere (the key file cannot be written); make " +
                (home / "data/VESK Nimbo/Credentials").string() +
                " writable, then quit the host and start it again");
  // Listening, as a host that can pair does once its code is said.
  ASSERT_NE(host.waitForLine("Listening on port "), "");
  for (const auto &line : host.lines.values())
    EXPECT_FALSE(line.starts_with("Pairing code: ")) << line;
  const int status = host.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The journal is written a tenth of a second after the last event of a
// burst; stopping the host inside that tenth must not lose the burst.
TEST(HostProgram, EventsJustBeforeATerminationReachTheJournal) {
  vesk::testing::TemporaryDirectory home;
  vesk::testing::LoopbackNetwork net;
  HostProcess host(home.path());
  std::string code = host.waitForLine("Pairing code: ");
  std::uint16_t port = portOf(host.waitForLine("Listening on port "));
  auto pairing = link::ControllerClient::preparePairing(code, "phone-J", "Phone J");
  {
    Controller controller(net, port, pairing.credential);
    ASSERT_TRUE(controller.ready());
    controller.client.send(Payload::PairingRequest{pairing.request});
    ASSERT_TRUE(controller.received.waitForCount(1));
    ASSERT_EQ(controller.received.values().front(), "pairingResult");
  }
  int status = host.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string journal =
      vesk::testing::readWholeFile(home / "data" / "VESK Nimbo" / "Diagnostics" / "host.jsonl");
  EXPECT_NE(journal.find("\"pairingCompleted\""), std::string::npos) << journal;
}

// The events of the journal of the host run in `home` whose code is
// `code`.
std::vector<json::Value> journalEventsCoded(const std::filesystem::path &home, const std::string &code) {
  std::vector<json::Value> found;
  std::istringstream lines(testing::hostJournalText(home));
  for (std::string line; std::getline(lines, line);)
    if (auto event = json::parse(line); event && event->is_object() && event->value("failureCode", "") == code)
      found.push_back(*event);
  return found;
}

// A stop asked for is journalled as what it is, an event of the host that
// succeeded with its cause as its code, not a diagnostic (which fails).
void expectStopJournalled(const std::filesystem::path &home, const std::string &code) {
  const auto events = journalEventsCoded(home, code);
  ASSERT_EQ(events.size(), 1u) << testing::hostJournalText(home);
  EXPECT_EQ(events[0].value("name", ""), "clientStateChanged") << events[0].dump();
  EXPECT_EQ(events[0].value("domain", ""), "host") << events[0].dump();
  EXPECT_EQ(events[0].value("outcome", ""), "succeeded") << events[0].dump();
  // Not as a diagnostic besides, whose code goes on with its line.
  EXPECT_EQ(testing::hostJournalText(home).find(code + ".line"), std::string::npos);
}

TEST(HostProgram, EachSignalsStopIsJournalledAsAStopThatSucceededWithItsCause) {
  for (const auto &[signal, code] : {std::pair(SIGTERM, "host.stop.signal"), std::pair(SIGINT, "host.stop.interrupt")}) {
    SCOPED_TRACE(code);
    vesk::testing::TemporaryDirectory home;
    HostProcess host(home.path());
    ASSERT_NE(host.waitForLine("Pairing code: "), "");
    const int status = host.stop(signal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    expectStopJournalled(home.path(), code);
  }
}

// A host started from a terminal gets SIGHUP as the terminal closes, whose
// reader of the host's output may be gone before then: either way the host
// ends through its stop, with status 0, the journal saying why.
TEST(HostProgram, SighupEndsTheHostThroughItsStopAlsoWithItsOutputClosed) {
  for (const bool outputClosed : {false, true}) {
    SCOPED_TRACE(outputClosed ? "output closed first" : "output open");
    vesk::testing::TemporaryDirectory home;
    HostProcess host(home.path());
    ASSERT_NE(host.waitForLine("Pairing code: "), "");
    if (outputClosed)
      host.closeOutput();
    const int status = host.stop(SIGHUP);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (!outputClosed) {
      EXPECT_TRUE(host.lines.waitForValue(stoppedLine));
    }
    expectStopJournalled(home.path(), "host.stop.hangUp");
  }
}

// Started with its standard output and error closed (`>&-`, `2>&-`), the
// host takes /dev/null for both before it opens anything: its lines, the
// pairing code among them, never go into a descriptor of its own that took
// their number (the stop's pipe, the reopen socket, the journal, the key
// file, an X connection). It stops as usual, and its journal reads line by
// line.
TEST(HostProgram, StartedWithItsOutputsClosedItsLinesGoIntoNothingItOpened) {
  vesk::testing::TemporaryDirectory home;
  auto arguments = HostProcess::arguments(HostProcess::Desktop::simulated);
  std::vector<std::string> environment = HostProcess::withRuntimeFolder(
      home.path(), {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                    "XDG_CONFIG_HOME=" + (home / "config").string(), "PATH=/usr/bin:/bin"});
  if (const char *leaks = std::getenv("LSAN_OPTIONS"))
    environment.push_back(std::string("LSAN_OPTIONS=") + leaks);
  std::vector<char *> argv;
  for (auto &argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (auto &entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv.front(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  std::optional<int> status;
  auto reaped = [&] {
    int waited = 0;
    if (!status && ::waitpid(pid, &waited, WNOHANG) == pid)
      status = waited;
    return status.has_value();
  };
  struct Reaper {
    pid_t pid;
    std::optional<int> &status;
    ~Reaper() {
      if (!status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid, status};

  auto standardFile = [pid](int fd) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error)
        .string();
  };
  EXPECT_TRUE(vesk::testing::eventually(
      [&] { return reaped() || (standardFile(1) == "/dev/null" && standardFile(2) == "/dev/null"); }))
      << "standard output: " << standardFile(1) << ", standard error: " << standardFile(2);
  // Running: it answers a second start.
  ASSERT_TRUE(vesk::testing::eventually([&] {
    if (reaped())
      return true;
    testing::ProgramProcess second(arguments, home.path(), HostProcess::withRuntimeFolder(home.path(), {}));
    return second.waitForExit() == 0 && !second.lines.values().empty() &&
           second.lines.values().front().starts_with("Already running");
  }));
  ASSERT_FALSE(status) << "the host ended with status " << *status;
  EXPECT_EQ(standardFile(1), "/dev/null");
  EXPECT_EQ(standardFile(2), "/dev/null");
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(vesk::testing::eventually(reaped));
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const std::string journal = testing::hostJournalText(home.path());
  EXPECT_NE(journal.find(R"("failureCode":"host.stop.signal")"), std::string::npos) << journal;
  std::istringstream lines(journal);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(line.starts_with("{\"") && line.ends_with("}")) << line;
}

// Its output a pipe nobody reads (a terminal paused with Ctrl-S, a pager
// or `tee` that stopped reading, both outputs on it), the host serves on
// and SIGTERM ends it within the stop's bound, with everything of the
// user's saved; a reader that reads again gets what was said, "Stopped."
// among it, also a reader that comes back a second after the signal. The
// host once sat in a write to its output at its start, and its watchdog
// waited on that write's lock, so the process never ended; and it once
// gave up on "Stopped." half a second after its output stopped moving.
TEST(HostProgram, ATerminationEndsTheHostInTimeWhileNothingReadsItsOutput) {
  enum class Reader { never, beforeTheStop, aSecondAfterTheSignal };
  for (const Reader reader : {Reader::never, Reader::beforeTheStop, Reader::aSecondAfterTheSignal}) {
    const bool readAgain = reader == Reader::beforeTheStop;
    SCOPED_TRACE(reader == Reader::never           ? "never read"
                 : reader == Reader::beforeTheStop ? "read again before the stop"
                                                   : "read again a second after the signal");
    vesk::testing::TemporaryDirectory home;
    vesk::testing::TemporaryDirectory runtime;
    const std::vector<std::string> session = {"XDG_RUNTIME_DIR=" + runtime.path().string()};
    testing::ProgramProcess host(HostProcess::arguments(HostProcess::Desktop::simulated), home.path(), session,
                                 testing::ProgramProcess::StandardError::intoOutput,
                                 testing::ProgramProcess::StandardOutput::stalled);
    // The second start only once the first claimed the data folder's
    // socket: two started together race for it, and either may be the host.
    ASSERT_TRUE(vesk::testing::eventually([&] {
      std::error_code error;
      for (const auto &entry : std::filesystem::directory_iterator(runtime.path(), error))
        if (entry.is_socket(error))
          return true;
      return false;
    }));
    // A second start is answered only by a host whose core serves; one that
    // meets the first still on its way hears that it does not answer (and
    // ends with status 1), and is made again.
    std::vector<std::string> said;
    ASSERT_TRUE(vesk::testing::eventually([&] {
      testing::ProgramProcess second(HostProcess::arguments(HostProcess::Desktop::simulated), home.path(), session);
      const int status = second.waitForExit();
      said = second.lines.values();
      return status == 0;
    })) << ::testing::PrintToString(said);
    // Without a display the running host has no window to show.
    ASSERT_EQ(said, std::vector<std::string>{"Already running without a window: asked the running host for a new "
                                             "pairing code, which it prints."});
    if (readAgain) {
      host.resumeOutput();
      ASSERT_NE(host.waitForLine("Pairing code: "), "");
      ASSERT_TRUE(host.lines.waitForValue("Running; press Ctrl-C to quit."));
    }
    if (reader == Reader::aSecondAfterTheSignal) {
      // The reader's return is the story here, not a wait for an event.
      const auto signalled = std::chrono::steady_clock::now();
      ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
      std::this_thread::sleep_until(signalled + std::chrono::seconds(1));
      host.resumeOutput();
      const auto status = host.waitForExit(vesk::testing::eventBound);
      ASSERT_TRUE(status) << "still running";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
      if (!vesk::testing::underAddressSanitizer) {
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));
      }
      EXPECT_TRUE(host.lines.waitForValue(stoppedLine)) << "\"Stopped.\" never came";
      continue;
    }
    const auto stop = testing::stopTimed(host, SIGTERM);
    ASSERT_TRUE(stop.status) << "still running";
    EXPECT_TRUE(WIFEXITED(*stop.status) && WEXITSTATUS(*stop.status) == 0) << *stop.status;
    EXPECT_LT(stop.ended, std::chrono::seconds(3));
    if (readAgain) {
      EXPECT_TRUE(stop.stopped);
    }
  }
}

// The desktop is this computer's unless a simulated one is asked for, by
// option or by a non-empty description; the program says which, and what
// answers for each service. Without a display nothing of this computer's
// desktop answers, and nothing is simulated in its place.
TEST(HostProgram, TheDesktopIsThisComputersUnlessASimulatedOneIsAskedFor) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string desktop;
    std::string input;
  };
  const std::vector<Case> cases = {
      {{}, {}, "this computer's", "unavailable (no display)"},
      {{}, {"VESK_NIMBO_DESKTOP_DESCRIPTION="}, "this computer's", "unavailable (no display)"},
      {{"--simulated-desktop"}, {}, "simulated", "simulated"},
      {{}, {"VESK_NIMBO_DESKTOP_DESCRIPTION=@"}, "simulated", "simulated"},
  };
  for (const auto &testCase : cases) {
    vesk::testing::TemporaryDirectory home;
    std::ofstream(home / "desktop.json") << "{}";
    std::vector<std::string> arguments = {vesk::testing::buildPath("VESK_HOST_PROGRAM"), "--bind", "127.0.0.1",
                                          "--no-advertise"};
    arguments.insert(arguments.end(), testCase.arguments.begin(), testCase.arguments.end());
    std::vector<std::string> environment;
    for (auto entry : testCase.environment) {
      if (entry.ends_with("=@"))
        entry = entry.substr(0, entry.size() - 1) + (home / "desktop.json").string();
      environment.push_back(entry);
    }
    ChildProcess host(arguments, home.path(), HostProcess::withRuntimeFolder(home.path(), environment));
    EXPECT_EQ(host.waitForLine("Desktop: "), testCase.desktop);
    EXPECT_EQ(host.waitForLine("Input: "), testCase.input);
    EXPECT_FALSE(host.waitForLine("Windows: ").empty());
    EXPECT_FALSE(host.waitForLine("Clipboard: ").empty());
    EXPECT_FALSE(host.waitForLine("Listening on port ").empty());
    int status = host.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A host killed while writing leaves a temporary file holding the document,
// keys included. The next start removes exactly those, following no link.
TEST(HostProgram, StartRemovesTheTemporaryFilesOfAnInterruptedWrite) {
  vesk::testing::TemporaryDirectory home;
  auto credentials = home / "data" / "VESK Nimbo" / "Credentials";
  auto settings = home / "config" / "vesk-nimbo";
  std::filesystem::create_directories(credentials);
  std::filesystem::create_directories(settings);
  auto plant = [](const std::filesystem::path &path) { std::ofstream(path) << "{\"secret\":\"AAAA\"}"; };
  const std::filesystem::path stale[] = {credentials / ".credentials.json.q7Rk2Z",
                                         settings / ".com.tarnel.vesknimbo.helper.json.Wx81pL"};
  // The Codex keybindings' temporary, as a killed write leaves it.
  std::filesystem::create_directories(home / ".codex");
  auto keymapTemporary = home / ".codex" / ".keybindings.json.Ab12Cd";
  plant(keymapTemporary);
  for (const auto &path : stale)
    plant(path);
  auto elsewhere = home / "elsewhere.json";
  plant(elsewhere);
  const std::filesystem::path kept[] = {credentials / "notes.txt", settings / ".other.json.q7Rk2Z",
                                        credentials / ".credentials.json.q7Rk2"};
  for (const auto &path : kept)
    plant(path);
  std::filesystem::create_symlink(elsewhere, credentials / ".credentials.json.Link99");

  HostProcess host(home.path());
  host.waitForLine("Pairing code: ");
  for (const auto &path : stale)
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_FALSE(std::filesystem::exists(keymapTemporary));
  for (const auto &path : kept)
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::is_symlink(credentials / ".credentials.json.Link99"));
  EXPECT_EQ(vesk::testing::readWholeFile(elsewhere), "{\"secret\":\"AAAA\"}");
}

// Starting the host again for the same data folder asks the running host
// for its window and ends; a host of another data folder runs beside it in
// the same session, and a killed host's socket does not stop the next one.
TEST(HostProgram, ASecondStartHandsOverToTheHostOfItsDataFolder) {
  vesk::testing::TemporaryDirectory home;
  vesk::testing::TemporaryDirectory otherHome;
  vesk::testing::TemporaryDirectory runtime;
  const std::vector<std::string> session = {"XDG_RUNTIME_DIR=" + runtime.path().string()};
  auto first = std::make_unique<HostProcess>(home.path(), session);
  std::string code = first->waitForLine("Pairing code: ");
  std::uint16_t port = portOf(first->waitForLine("Listening on port "));
  ChildProcess tool({vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store", (home / "tool").string(), "pair",
                     "127.0.0.1", std::to_string(port), code, "phone-R", "Reopen Phone"},
                    home.path());
  ASSERT_TRUE(tool.waitForLineContaining({"\"pairingResult\"", "\"accepted\":true"}));

  {
    // It prints its one line and nothing of a host of its own.
    testing::ProgramProcess second(
        {vesk::testing::buildPath("VESK_HOST_PROGRAM"), "--bind", "127.0.0.1", "--no-advertise", "--simulated-desktop"},
        home.path(), session);
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_EQ(second.lines.values(),
              std::vector<std::string>{"Already running without a window: asked the running host for a new "
                                       "pairing code, which it prints."});
    EXPECT_TRUE(second.errorLines.values().empty());
  }
  EXPECT_TRUE(first->waitForLineContaining({"A later start asked for a new pairing code"}));
  const std::string ping = core::Uuid::random().string();
  tool.writeLine(R"({"type":"ping","body":")" + ping + R"("})");
  EXPECT_TRUE(tool.waitForLineContaining({"\"pong\"", ping})) << "the first host still serves";

  HostProcess beside(otherHome.path(), session);
  EXPECT_NE(portOf(beside.waitForLine("Listening on port ")), 0) << "another data folder's host runs beside it";

  // Killed, the first host leaves its socket; the next start replaces it.
  first->stop(SIGKILL);
  first.reset();
  std::size_t sockets = 0;
  for (const auto &entry : std::filesystem::directory_iterator(runtime.path()))
    sockets += entry.is_socket() ? 1 : 0;
  EXPECT_EQ(sockets, 2u) << "the killed host's and the one beside it";
  HostProcess next(home.path(), session);
  EXPECT_NE(portOf(next.waitForLine("Listening on port ")), 0);
}

// Under a test harness (the variable set, even to nothing) the host is
// built and never started, and it runs until told to end.
TEST(HostProgram, UnderATestHarnessTheHostIsBuiltButNotStarted) {
  vesk::testing::TemporaryDirectory home;
  HostProcess host(home.path(), {"XCTestConfigurationFilePath="});
  ASSERT_TRUE(host.waitForLineContaining({"Running; press Ctrl-C to quit."}));
  EXPECT_FALSE(host.lines.waitFor(
      [](const std::vector<std::string> &lines) {
        return std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
          return line.starts_with("Listening on port ") || line.starts_with("Pairing code: ");
        });
      },
      std::chrono::seconds(2)));
  int status = host.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(host.waitForLineContaining({"Stopped."}));
}

domain::ClientAction macAction(std::string behaviorID, domain::ClientInteraction interaction,
                               std::optional<std::string> targetID = std::nullopt,
                               std::optional<std::uint64_t> expectedRevision = std::nullopt) {
  domain::ClientAction action;
  action.clientID = domain::ClientID::mac();
  action.behaviorID = std::move(behaviorID);
  action.targetID = std::move(targetID);
  action.expectedMappingRevision = expectedRevision;
  action.interaction = std::move(interaction);
  return action;
}

// The host on the simulated desktop that "desktop.json" in `home`
// describes, with the controller tool paired to it as `device`; none when
// the pairing failed.
struct DescribedDesktopHost {
  DescribedDesktopHost(const std::filesystem::path &home, const std::string &deviceID, const std::string &deviceName)
      : host(home, {"VESK_NIMBO_DESKTOP_DESCRIPTION=" + (home / "desktop.json").string()}),
        device(pairedControllerTool(host, home, deviceID, deviceName)) {}

  HostProcess host;
  std::unique_ptr<ChildProcess> device;
};

TEST(HostProgram, TheMacClientServesItsStateActionsAndIconsToTheControllerTool) {
  vesk::testing::TemporaryDirectory home;
  using vesk::testing::PropertyListFormat;
  vesk::testing::writeApplicationBundle(home / "Applications" / "Chat.app",
                                        {{"CFBundleIdentifier", std::string("com.example.chat")},
                                         {"CFBundleName", std::string("Chat")}},
                                        PropertyListFormat::binary);
  vesk::testing::writeApplicationBundle(home / "Applications" / "Atlas.app",
                                        {{"CFBundleIdentifier", std::string("com.example.atlas")},
                                         {"CFBundleName", std::string("Atlas")}},
                                        PropertyListFormat::xml);
  std::filesystem::create_directories(home / "Library" / "Preferences");
  std::ofstream(home / "Library" / "Preferences" / "com.apple.dock.plist", std::ios::binary)
      << clients::mac::testing::dockPreferencesBytes({{"persistent-apps", {"com.example.chat", "com.example.atlas"}}});
  std::ofstream(home / "desktop.json") << R"({"accessibilityTrusted": true, "audio": {"volume": 0.5, "muted": false}})";

  DescribedDesktopHost program(home.path(), "phone-M", "Mac Phone");
  ASSERT_TRUE(program.device);
  ChildProcess &device = *program.device;

  ASSERT_NO_FATAL_FAILURE(testing::expectEveryClientCatalogued(device));
  auto isMac = [](const domain::ClientStateSnapshot &state) { return state.clientID == domain::ClientID::mac(); };
  auto state = waitForPayload<Payload::ClientState>(device, 0, isMac);
  ASSERT_TRUE(state);
  std::vector<std::string> ids;
  for (const auto &resource : state->resources)
    ids.push_back(resource.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"com.example.atlas", "com.example.chat", "com.tarnel.vesknimbo.helper"}));
  EXPECT_EQ(state->resources[0].metadata.at("application.dockIndex"), "1");
  EXPECT_EQ(state->resources[1].metadata.at("application.dockIndex"), "0");
  EXPECT_TRUE(state->resources[2].metadata.empty());
  EXPECT_EQ(state->behaviorStates.at("mac.systemVolume").displayValue, "50%");

  // Past the initial state, the newest sequence is the one acted on.
  ASSERT_TRUE(waitForPayload<Payload::DictationState>(device, 0, [](const auto &) { return true; }));
  std::uint64_t sequence = 0;
  for (const auto &envelope : envelopesOf(device.lines.values()))
    if (const auto *payload = envelope.payload.get<Payload::ClientState>(); payload && isMac(payload->body))
      sequence = std::max(sequence, payload->body.sequence);

  domain::ClientInteraction select;
  select.type = domain::ClientInteractionType::select;
  select.optionID = "900";
  device.writeLine(payloadLine(Payload::ClientAction{macAction("mac.keepAwake", select)}));
  auto kept = waitForPayload<Payload::ClientActionResult>(device, 0, [](const auto &) { return true; });
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->success);
  EXPECT_EQ(kept->detail, "Keep Awake: 15 min");
  ASSERT_TRUE(kept->resultingState);
  EXPECT_EQ(kept->resultingState->behaviorStates.at("mac.keepAwake").selectedOptionID, "900");
  EXPECT_EQ(kept->resultingState->sequence, sequence + 1);

  std::size_t seen = device.lines.values().size();
  device.writeLine(payloadLine(Payload::ClientAction{macAction("mac.keepAwake", select, std::nullopt, sequence)}));
  auto stale = waitForPayload<Payload::ClientActionResult>(device, 0, [](const auto &result) { return !result.success; });
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->detail, "The client mapping changed; refresh and try again");

  device.writeLine(payloadLine(Payload::ClientAssetRequest{{domain::ClientID::mac(), *state->resources[1].iconToken}}));
  auto asset = waitForPayload<Payload::ClientAsset>(device, 0, [](const auto &) { return true; });
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->mediaType, "image/png");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, asset->data.bytes.data(), asset->data.bytes.size()));
  EXPECT_EQ(image.width, 64u);
  EXPECT_EQ(image.height, 64u);
  png_image_free(&image);

  device.writeLine(
      payloadLine(Payload::ClientAction{macAction("resource.open", {}, std::string("com.example.unknown"))}));
  auto missing = waitForPayload<Payload::ClientActionResult>(
      device, seen, [](const auto &result) {
        return result.detail == std::optional<std::string>("The requested application is not installed");
      });
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->success);
  EXPECT_EQ(missing->failure, domain::ClientActionFailure::targetNotFound);

  // A listed application opens from its bundle in the home folder and
  // comes to the front.
  for (const auto &envelope : envelopesOf(device.lines.values()))
    if (const auto *payload = envelope.payload.get<Payload::ClientState>(); payload && isMac(payload->body))
      sequence = std::max(sequence, payload->body.sequence);
  device.writeLine(payloadLine(Payload::ClientAction{macAction("resource.open", {}, std::string("com.example.chat"))}));
  auto opened = waitForPayload<Payload::ClientActionResult>(device, envelopesOf(device.lines.values()).size(),
                                                            [](const auto &) { return true; });
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->success) << opened->detail.value_or("");
  EXPECT_EQ(opened->detail, "Opened Chat");
  ASSERT_TRUE(opened->resultingState);
  EXPECT_EQ(opened->resultingState->selectedResourceID, "com.example.chat");
  // The result carries the state of the refresh it forced, published just
  // before it and newer than anything before the action.
  std::optional<std::uint64_t> publishedBefore;
  for (const auto &envelope : envelopesOf(device.lines.values())) {
    if (const auto *result = envelope.payload.get<Payload::ClientActionResult>(); result && result->body == *opened)
      break;
    if (const auto *payload = envelope.payload.get<Payload::ClientState>(); payload && isMac(payload->body))
      publishedBefore = payload->body.sequence;
  }
  EXPECT_GT(opened->resultingState->sequence, sequence);
  EXPECT_EQ(publishedBefore, opened->resultingState->sequence);

  // The system commands that need no program of the Mac's own.
  domain::ClientInteraction press;
  press.type = domain::ClientInteractionType::press;
  for (const auto &[behavior, text] : {std::pair{"mac.missionControl", "Mission Control"},
                                       std::pair{"mac.sleepDisplay", "Display sleeping"}}) {
    auto pressed = testing::sendAction(device, macAction(behavior, press));
    ASSERT_TRUE(pressed) << behavior;
    EXPECT_TRUE(pressed->success) << behavior << ": " << pressed->detail.value_or("");
    EXPECT_EQ(pressed->detail, text) << behavior;
  }

  // Quit with Keep Awake still on: the host lets go of it and ends cleanly,
  // its expiry's wait ended rather than left behind.
  const int status = program.host.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(HostProgram, EachAnswerFollowsWhatHappened) {
  vesk::testing::TemporaryDirectory home;
  std::ofstream(home / "desktop.json") << R"({"accessibilityTrusted": true, "audio": {"volume": 0.5, "muted": false}})";
  DescribedDesktopHost program(home.path(), "phone-A", "Answer Phone");
  ASSERT_TRUE(program.device);
  ChildProcess &device = *program.device;
  ASSERT_TRUE(waitForPayload<Payload::DictationState>(device, 0, [](const auto &) { return true; }));

  // Sends one action and waits for its result.
  auto act = [&device](domain::ClientAction action) {
    auto result = testing::sendAction(device, std::move(action));
    EXPECT_TRUE(result);
    return result.value_or(domain::ClientActionResult{});
  };
  auto volumeText = [](const domain::ClientActionResult &result) {
    return result.resultingState ? result.resultingState->behaviorStates.at("mac.systemVolume").displayValue
                                 : std::nullopt;
  };
  domain::ClientInteraction dial;
  dial.type = domain::ClientInteractionType::dial;
  dial.delta = 1;
  auto louder = act(macAction("mac.systemVolume", dial));
  EXPECT_TRUE(louder.success);
  EXPECT_EQ(louder.detail, "Volume adjusted");
  EXPECT_EQ(volumeText(louder), "56%") << "the volume key moved the output one step";
  dial.delta = 0;
  auto still = act(macAction("mac.systemVolume", dial));
  EXPECT_EQ(still.detail, "Volume adjusted");
  EXPECT_EQ(volumeText(still), "56%");
  domain::ClientInteraction press;
  press.type = domain::ClientInteractionType::press;
  auto muted = act(macAction("mac.systemMute", press));
  EXPECT_EQ(muted.detail, "Mute toggled");
  ASSERT_TRUE(muted.resultingState);
  EXPECT_TRUE(muted.resultingState->behaviorStates.at("mac.systemMute").isActive);

  // Neither ChatGPT nor a task is here: nothing is opened or selected.
  auto codexAction = [](std::string behaviorID, std::optional<domain::ClientValue> value = std::nullopt) {
    domain::ClientAction action;
    action.clientID = domain::ClientID::codex();
    action.behaviorID = std::move(behaviorID);
    action.interaction.type = domain::ClientInteractionType::press;
    action.value = std::move(value);
    return action;
  };
  auto newTask = act(codexAction("newTask"));
  EXPECT_FALSE(newTask.success);
  EXPECT_EQ(newTask.detail, "ChatGPT could not be opened");
  auto slot = act(codexAction(
      "client.slot.0", domain::ClientValue::object({{"focusWindow", domain::ClientValue::boolean(false)}})));
  EXPECT_FALSE(slot.success);
  EXPECT_EQ(slot.detail, "The selected task is unavailable");
}

// Three Cursor tasks in Cursor's database below `home`, the newest first,
// with a renderer log that saw the first one's run end; their ids.
std::vector<std::string> writeCursorTasks(const std::filesystem::path &home) {
  namespace fixtures = clients::cursor::testing;
  const std::vector<std::string> ids = {"6f1c2a4e-1b7d-4c1e-9a55-0d3f6b2e8a01", "0f8fad5b-d9cb-469f-a165-70867728950e",
                                        "9b2e4c6a-8d1f-4e3a-b5c7-2a4d6e8f0b13"};
  std::vector<fixtures::CursorHeaderRow> rows;
  for (std::size_t index = 0; index < ids.size(); ++index) {
    const auto order = static_cast<std::int64_t>(index);
    fixtures::CursorHeaderRow row(ids[index], "w1", 1'700'000'000'000, 1'700'000'100'000 - order * 1000, 100 - order);
    row.header = fixtures::agentHeader(ids[index], "\"name\":\"Task " + std::to_string(index) + "\"");
    rows.push_back(row);
  }
  fixtures::CursorHome cursorHome(home);
  cursorHome.writeRegistry(rows);
  fixtures::appendToFile(cursorHome.rendererLog("20250405T100000"),
                         fixtures::wakelockAcquiredLine("2025-04-05 10:00:00.000", "1", ids[0]) +
                             fixtures::wakelockReleasedLine("2025-04-05 10:00:05.000", "1", ids[0]));
  return ids;
}

bool isCursor(const domain::ClientStateSnapshot &state) { return state.clientID == domain::ClientID::cursor(); }

TEST(HostProgram, TheCursorClientServesCursorsTasksToTheControllerTool) {
  vesk::testing::TemporaryDirectory home;
  const auto ids = writeCursorTasks(home.path());
  clients::cursor::testing::writeCursorBundle(home / "bundles" / "Cursor.app", "1.4.2");
  std::ofstream(home / "desktop.json")
      << R"({"accessibilityTrusted": true, "installedApplications": [{"location": "/Applications/Cursor.app", )"
      << R"("bundleFolder": )" << clients::cursor::testing::jsonText((home / "bundles" / "Cursor.app").string())
      << "}]}";

  DescribedDesktopHost program(home.path(), "phone-C", "Cursor Phone");
  ASSERT_TRUE(program.device);
  ChildProcess &device = *program.device;

  ASSERT_NO_FATAL_FAILURE(testing::expectEveryClientCatalogued(device));

  auto listed = waitForPayload<Payload::ClientState>(
      device, 0, [](const auto &state) { return isCursor(state) && state.resources.size() == 3; });
  ASSERT_TRUE(listed);
  std::vector<std::string> listedIDs;
  for (const auto &resource : listed->resources)
    listedIDs.push_back(resource.id);
  EXPECT_EQ(listedIDs, ids);
  EXPECT_EQ(listed->runtimeVersion, "1.4.2");
  EXPECT_EQ(listed->servicePhase, domain::ClientServicePhase::ready);

  domain::ClientAction open;
  open.clientID = domain::ClientID::cursor();
  open.behaviorID = "resource.open";
  open.targetID = ids[1];
  open.interaction.type = domain::ClientInteractionType::press;
  auto opened = testing::sendAction(device, open);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->success) << opened->detail.value_or("");
  EXPECT_EQ(opened->detail, "Opened " + listed->resources[1].title);

  // Cursor's renderer starts a run of the second task: the next poll shows
  // it working.
  clients::cursor::testing::appendToFile(
      clients::cursor::testing::CursorHome(home.path()).rendererLog("20250405T100000"),
      clients::cursor::testing::wakelockAcquiredLine("2025-04-05 10:01:00.000", "2", ids[1]));
  auto running = waitForPayload<Payload::ClientState>(device, 0, [&ids](const auto &state) {
    return isCursor(state) && state.resources.size() == 3 && state.resources[1].id == ids[1] &&
           state.resources[1].phase == domain::ClientResourcePhase::active;
  });
  EXPECT_TRUE(running);
}

TEST(HostProgram, WithoutCursorInstalledTheCursorClientSaysSo) {
  vesk::testing::TemporaryDirectory home;
  writeCursorTasks(home.path());
  std::ofstream(home / "desktop.json") << R"({"accessibilityTrusted": true})";
  DescribedDesktopHost program(home.path(), "phone-N", "Cursorless Phone");
  ASSERT_TRUE(program.device);
  ChildProcess &device = *program.device;
  auto missing = waitForPayload<Payload::ClientState>(device, 0, [](const auto &state) {
    return isCursor(state) && state.detail == "Cursor is not installed";
  });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->servicePhase, domain::ClientServicePhase::unavailable);
  EXPECT_TRUE(missing->resources.empty());
  EXPECT_FALSE(missing->runtimeVersion);
}

// Sends a dictation action and waits for its answer, as "ok: detail" or
// "code: detail".
std::string dictate(ChildProcess &device, domain::DictationAction action,
                    std::chrono::milliseconds bound = vesk::testing::eventBound) {
  std::size_t before = envelopesOf(device.lines.values()).size();
  device.writeLine(payloadLine(Payload::DictationAction{std::move(action)}));
  auto result =
      waitForPayload<Payload::DictationActionResult>(device, before, [](const auto &) { return true; }, bound);
  if (!result)
    return "(no answer)";
  std::string head = result->success ? "ok" : std::string(core::enumName(result->failure.value_or(
                                                   domain::DictationActionFailure::internalFailure)));
  return head + ": " + result->detail.value_or("-");
}

TEST(HostProgram, DictationShowsBothEnginesAndRefusesCursorWhileItIsMissing) {
  vesk::testing::TemporaryDirectory home;
  std::ofstream(home / "desktop.json") << R"({"accessibilityTrusted": true})";
  DescribedDesktopHost program(home.path(), "phone-D", "Dictation Phone");
  ASSERT_TRUE(program.device);
  ChildProcess &device = *program.device;
  auto initial = waitForPayload<Payload::DictationState>(device, 0, [](const auto &) { return true; });
  ASSERT_TRUE(initial);
  std::vector<std::string> engines;
  for (const auto &provider : initial->providers)
    engines.push_back(std::string(core::enumName(provider.id)) + " " + provider.displayName);
  EXPECT_EQ(engines, (std::vector<std::string>{"localWhisper Local Whisper", "appleSpeech PocketSphinx"}));

  ASSERT_TRUE(waitForPayload<Payload::ClientState>(
      device, 0, [](const auto &state) { return isCursor(state) && state.detail == "Cursor is not installed"; }));
  EXPECT_EQ(dictate(device, domain::DictationActionStart{domain::ClientID::cursor()}),
            "unavailable: start: Cursor is not installed");
}

// Speech recorded on the controller goes into Cursor's new task: the
// platform engine (PocketSphinx here) transcribes it, Cursor gets the paste
// and then the send.
TEST(HostProgram, AControllerDictationReachesCursorThroughThePlatformEngine) {
  namespace engines = dictation::testing;
  VESK_REQUIRE_TOOLS(engines::espeak, "/usr/bin/pocketsphinx_continuous");
  if (!dictation::PocketSphinxInstallation{}.hasModel())
    GTEST_SKIP() << "pocketsphinx-en-us is not installed (scripts/setup installs it)";
  vesk::testing::TemporaryDirectory home;
  writeCursorTasks(home.path());
  clients::cursor::testing::writeCursorBundle(home / "bundles" / "Cursor.app", "1.4.2");
  std::ofstream(home / "desktop.json")
      << R"({"accessibilityTrusted": true, "installedApplications": [{"location": "/Applications/Cursor.app", )"
      << R"("bundleFolder": )" << clients::cursor::testing::jsonText((home / "bundles" / "Cursor.app").string())
      << "}]}";
  engines::speak(home / "speech.wav");
  auto speech = core::Data::fromString(automation::testing::readWholeFile(home / "speech.wav"));

  DescribedDesktopHost program(home.path(), "phone-S", "Speaking Phone");
  ASSERT_TRUE(program.device);
  ChildProcess &device = *program.device;
  ASSERT_TRUE(waitForPayload<Payload::ClientState>(
      device, 0, [](const auto &state) { return isCursor(state) && state.resources.size() == 3; }));

  EXPECT_EQ(dictate(device, domain::DictationActionSelectEngine{domain::TranscriptionProviderID::appleSpeech}),
            "ok: PocketSphinx dictation");
  domain::ClientAction newTask;
  newTask.clientID = domain::ClientID::cursor();
  newTask.behaviorID = "newTask";
  newTask.interaction.type = domain::ClientInteractionType::press;
  auto opened = testing::sendAction(device, newTask);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->success) << opened->detail.value_or("");

  EXPECT_EQ(dictate(device, domain::DictationActionStartFromController{domain::ClientID::cursor()}),
            "ok: Listening on This iPhone for Cursor");
  EXPECT_EQ(dictate(device, domain::DictationActionFinishFromController{speech, "wav"},
                    engines::transcriptionAnswerBound),
            "ok: Transcript ready");
  EXPECT_TRUE(waitForPayload<Payload::DictationState>(device, 0, [](const auto &state) {
    return state.provider == domain::TranscriptionProviderID::appleSpeech &&
           state.phase == domain::TranscriptionPhase::ready && !state.pendingText.value_or("").empty();
  })) << "the Codex client carried the ready state to the controller";
  EXPECT_EQ(dictate(device, domain::DictationActionSendPending{}), "ok: Sent to Cursor");
}

// A test that writes to a program which went away (the tool ended on an
// error of its own) fails with a sentence and goes on to end its programs:
// SIGPIPE would end the test binary with status 141 and no report, and
// the programs it started would hold CTest until its time-out.
TEST(ProgramProcess, WritingToAProgramThatWentAwayFailsTheTestWithASentenceNotASignal) {
  vesk::testing::TemporaryDirectory home;
  testing::ProgramProcess gone({"/bin/true"}, home.path());
  const auto status = gone.waitForExit(std::chrono::duration_cast<std::chrono::milliseconds>(vesk::testing::eventBound));
  ASSERT_TRUE(status && WIFEXITED(*status)) << "the program did not end";
  // Past what the pipe takes at once: the first write already finds no reader.
  const std::string line(1 << 20, 'x');
  EXPECT_NONFATAL_FAILURE(gone.writeLine(line), "The program no longer reads its standard input");
  EXPECT_NONFATAL_FAILURE(gone.writeLine("{}"), "0 of 3 bytes");
}

} // namespace
} // namespace vesk::host
