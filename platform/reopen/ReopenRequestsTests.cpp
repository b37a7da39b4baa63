#include "platform/reopen/UnixSocketReopenRequests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/EventLoop.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/Files.h"
#include "test_support/Recorder.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::platform {
namespace {

using Claim = std::variant<ReopenHandedOver, ReopenSocket>;

// A host's requests served on a queue of their own, as the program serves
// them on its core loop.
class ServingHost {
public:
  // `done`: what its handler says it did for each request.
  explicit ServingHost(ReopenSocket socket, ReopenPeerBounds bounds = {}, std::string done = {}) {
    queue.post([this, bounds, done, claimed = std::make_shared<ReopenSocket>(std::move(socket))] {
      requests = std::make_unique<UnixSocketReopenRequests>(queue.context(), std::move(*claimed), bounds);
      requests->listen([this, done] {
        received.add(1);
        return done;
      });
    });
    queue.sync();
  }
  ~ServingHost() { stop(); }
  void stop() {
    queue.post([this] { requests.reset(); });
    queue.sync();
  }
  // Every request handled so far, once what the queue holds has run.
  std::size_t count() {
    queue.sync();
    return received.count();
  }

  vesk::testing::Recorder<int> received;
  core::SerialQueue queue{"reopen-test"};
  std::unique_ptr<ReopenRequests> requests;
};

struct ReopenSockets : ::testing::Test {
  ReopenSockets() {
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  }

  std::filesystem::path pathFor(const std::string &dataFolder) {
    auto path = reopenSocketPath(directory / dataFolder);
    EXPECT_TRUE(path) << path.error().message();
    return path ? *path : std::filesystem::path();
  }
  static ReopenSocket claimed(const std::filesystem::path &path) {
    auto claim = claimReopenSocket(path);
    if (!claim)
      throw std::runtime_error(claim.error().message());
    if (!std::holds_alternative<ReopenSocket>(*claim))
      throw std::runtime_error("handed over instead of claimed");
    return std::move(std::get<ReopenSocket>(*claim));
  }
  static bool handsOver(const std::filesystem::path &path) {
    auto claim = claimReopenSocket(path);
    EXPECT_TRUE(claim) << claim.error().message();
    return claim && std::holds_alternative<ReopenHandedOver>(*claim);
  }

  vesk::testing::TemporaryDirectory directory;
  std::filesystem::path runtime = directory / "runtime";
  vesk::testing::ScopedEnvironmentVariable runtimeVariable{"XDG_RUNTIME_DIR", runtime.string()};
};

// Connects to `path`, sends `bytes` (then ends its side when `endSending`)
// and waits until the host has closed the connection.
void sendAndWaitForClose(const std::filesystem::path &path, const std::string &bytes, bool endSending = false) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);
  // The host stops reading an overlong line and closes: the rest fails.
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0)
      break;
    sent += static_cast<std::size_t>(wrote);
  }
  if (endSending)
    ::shutdown(fd, SHUT_WR);
  timeval bound{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char buffer[256];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
  }
  EXPECT_TRUE(got == 0 || errno == ECONNRESET) << "the host closed the connection: " << std::strerror(errno);
  ::close(fd);
}

// A connected peer that has sent nothing; the test ends its side.
int connectSilently(const std::filesystem::path &path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);
  return fd;
}

// Whether the host has closed the peer's connection, waiting for it at
// most `bound`.
bool closedByHost(int fd, std::chrono::seconds bound) {
  timeval wait{static_cast<time_t>(bound.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte;
  ssize_t got;
  do {
    got = ::read(fd, &byte, 1);
  } while (got < 0 && errno == EINTR);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

TEST_F(ReopenSockets, SilentPeersAreClosedByTheirDeadlineAndAStartAfterThemIsStillHeard) {
  const auto path = pathFor("data");
  // A short deadline keeps the test quick; the cap is the program's.
  const ReopenPeerBounds bounds{std::chrono::milliseconds(300), ReopenPeerBounds{}.maximumPeers};
  ServingHost host(claimed(path), bounds);
  std::vector<int> silent;
  for (int index = 0; index < 64; ++index)
    silent.push_back(connectSilently(path));
  // Behind four times the cap of silent peers: heard once they are closed.
  EXPECT_TRUE(handsOver(path));
  EXPECT_TRUE(host.received.waitForCount(1));
  for (int fd : silent) {
    EXPECT_TRUE(closedByHost(fd, std::chrono::seconds(20)));
    ::close(fd);
  }
  EXPECT_EQ(host.count(), 1u);
}

TEST_F(ReopenSockets, APeerTakenAtTheCapClosesTheOldestAndStoppingClosesEveryPeerHeld) {
  const auto path = pathFor("data");
  // A deadline no test reaches: only the cap and the stop close peers here.
  const ReopenPeerBounds bounds{std::chrono::minutes(10), 4};
  ServingHost host(claimed(path), bounds);
  std::vector<int> silent;
  for (int index = 0; index < 6; ++index)
    silent.push_back(connectSilently(path));
  // The fifth and sixth peers closed the first two, in the order they came.
  for (int index = 0; index < 2; ++index) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(closedByHost(silent[static_cast<std::size_t>(index)], std::chrono::seconds(20)));
  }
  EXPECT_TRUE(handsOver(path));
  EXPECT_TRUE(host.received.waitForCount(1)) << "the start closed the oldest peer held, not waited for it";
  host.stop();
  for (std::size_t index = 2; index < silent.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(closedByHost(silent[index], std::chrono::seconds(20)));
  }
  for (int fd : silent)
    ::close(fd);
  EXPECT_EQ(host.count(), 1u);
}

TEST_F(ReopenSockets, AStartBehindThreeHundredSilentPeersIsHeardAtOnce) {
  const auto path = pathFor("data");
  // The program's cap; a deadline no test reaches, so the start can only be
  // heard by the peers ahead of it making room.
  const ReopenPeerBounds bounds{std::chrono::minutes(10), ReopenPeerBounds{}.maximumPeers};
  ServingHost host(claimed(path), bounds);
  std::vector<int> silent;
  for (int index = 0; index < 300; ++index)
    silent.push_back(connectSilently(path));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(handsOver(path));
  EXPECT_TRUE(host.received.waitForCount(1));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  // Every peer but the newest few is closed; the held ones go with the host.
  for (std::size_t index = 0; index + bounds.maximumPeers < silent.size(); ++index) {
    SCOPED_TRACE(index);
    ASSERT_TRUE(closedByHost(silent[index], std::chrono::seconds(20)));
  }
  host.stop();
  for (int fd : silent)
    ::close(fd);
}

// A start says the running host has its request only once that host
// answered: a socket that takes connections and says nothing (a stuck
// host, or not a host) is not answering, and a connection closed without
// an answer (a killed host's socket in its last moment) is tried again
// until the name refuses, and then this start serves.
TEST_F(ReopenSockets, AStartIsHandedOverOnlyWhenTheRunningHostAnswered) {
  const auto path = pathFor("data");
  struct Case {
    const char *what;
    // Serves the listening socket at `path` on a thread of the test's;
    // whether it closed it.
    std::function<bool(int listener)> serve;
    bool claims;
  };
  auto acceptOne = [](int listener) {
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buffer[64];
    if (peer >= 0)
      (void)::read(peer, buffer, sizeof buffer);
    return peer;
  };
  const Case cases[] = {
      {"it never accepts", [](int) { return false; }, false},
      {"it reads the request and never answers",
       [&](int listener) {
         int peer = acceptOne(listener);
         char byte;
         timeval bound{20, 0};
         ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
         (void)::read(peer, &byte, 1); // until the start gives up
         ::close(peer);
         return false;
       },
       false},
      {"it answers something else",
       [&](int listener) {
         int peer = acceptOne(listener);
         (void)::write(peer, "yes\n", 4);
         ::close(peer);
         return false;
       },
       false},
      {"it closes without an answer, then goes",
       [&](int listener) {
         ::close(acceptOne(listener));
         ::close(listener);
         return true;
       },
       true},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.what);
    std::filesystem::remove_all(path);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    bool closedByServer = false;
    std::thread serving([&] { closedByServer = entry.serve(listener); });
    auto claim = claimReopenSocket(path);
    serving.join();
    if (!closedByServer)
      ::close(listener);
    if (entry.claims) {
      ASSERT_TRUE(claim) << claim.error().message();
      EXPECT_TRUE(std::holds_alternative<ReopenSocket>(*claim));
      continue;
    }
    ASSERT_FALSE(claim) << "said handed over";
    EXPECT_EQ(claim.error().kind, ReopenFailure::notAnswering);
    EXPECT_NE(claim.error().message().find(path.string()), std::string::npos) << claim.error().message();
  }

  // A host answers, with what it did for the request when its handler
  // says (a word too long for the line is left out).
  for (const std::string &done : {std::string(), std::string("code"), std::string(maximumReopenDoneLength + 1, 'x')}) {
    SCOPED_TRACE(done);
    std::filesystem::remove_all(path);
    ServingHost host(claimed(path), {}, done);
    auto claim = claimReopenSocket(path);
    ASSERT_TRUE(claim) << claim.error().message();
    ASSERT_TRUE(std::holds_alternative<ReopenHandedOver>(*claim));
    EXPECT_EQ(std::get<ReopenHandedOver>(*claim).done, done.size() > maximumReopenDoneLength ? "" : done);
    EXPECT_TRUE(host.received.waitForCount(1));
  }
}

TEST_F(ReopenSockets, AStartFailsOnceTheLockIsHeldPastItsWait) {
  const auto path = pathFor("data");
  const std::filesystem::path lockPath = path.string() + ".lock";
  int holder = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  // A lock of another open file description: the same process is kept out
  // as another would be.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  auto claim = claimReopenSocket(path, std::chrono::milliseconds(200));
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().kind, ReopenFailure::lockHeld);
  EXPECT_NE(claim.error().message().find(lockPath.string()), std::string::npos) << claim.error().message();
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing was claimed";

  ::flock(holder, LOCK_UN);
  ::close(holder);
  EXPECT_TRUE(claimReopenSocket(path, std::chrono::milliseconds(200))) << "a lock let go is taken";
}

TEST_F(ReopenSockets, ALaterStartHandsItsRequestToTheHostOfItsDataFolderOnly) {
  const auto first = pathFor("data/VESK Nimbo");
  const auto other = pathFor("other/VESK Nimbo");
  EXPECT_EQ(first.parent_path(), runtime);
  EXPECT_TRUE(first.filename().string().starts_with("vesk-nimbo-reopen-"));
  EXPECT_EQ(first.filename().string().size(), std::string("vesk-nimbo-reopen-").size() + 16);
  EXPECT_EQ(pathFor("data/./VESK Nimbo"), first) << "the same folder, spelled otherwise";
  EXPECT_NE(other, first);

  auto host = std::make_unique<ServingHost>(claimed(first));
  EXPECT_EQ(host->count(), 0u);
  EXPECT_TRUE(handsOver(first));
  EXPECT_TRUE(host->received.waitForCount(1));
  EXPECT_TRUE(handsOver(first));
  EXPECT_TRUE(host->received.waitForCount(2));

  // A host of another data folder starts beside it and is asked on its own.
  ServingHost otherHost(claimed(other));
  EXPECT_TRUE(handsOver(other));
  EXPECT_TRUE(otherHost.received.waitForCount(1));
  EXPECT_EQ(host->count(), 2u);

  // A host that ends removes its name; the next start serves.
  host.reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(first)));
  ServingHost next(claimed(first));
  EXPECT_TRUE(handsOver(first));
  EXPECT_TRUE(next.received.waitForCount(1));
}

TEST_F(ReopenSockets, WhatAKilledHostLeftIsReplacedAndAnythingElseUnderTheNameIsLeftAlone) {
  const auto path = pathFor("data");
  struct Case {
    const char *what;
    std::function<void()> leave;
    std::optional<ReopenFailure> failure;
  };
  const Case cases[] = {
      {"nothing", [] {}, std::nullopt},
      {"a socket nobody listens on (its host was killed)",
       [&] {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strcpy(address.sun_path, path.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
         ASSERT_EQ(::listen(fd, 1), 0);
         ::close(fd);
       },
       std::nullopt},
      {"a regular file", [&] { std::ofstream(path) << "mine"; }, ReopenFailure::occupied},
      {"a folder", [&] { std::filesystem::create_directory(path); }, ReopenFailure::occupied},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.what);
    std::filesystem::remove_all(path);
    entry.leave();
    auto claim = claimReopenSocket(path);
    if (entry.failure) {
      ASSERT_FALSE(claim);
      EXPECT_EQ(claim.error().kind, *entry.failure);
      EXPECT_TRUE(std::filesystem::exists(path)) << "left as it was";
      continue;
    }
    ASSERT_TRUE(claim) << claim.error().message();
    ASSERT_TRUE(std::holds_alternative<ReopenSocket>(*claim));
    ServingHost host(std::move(std::get<ReopenSocket>(*claim)));
    EXPECT_TRUE(handsOver(path));
    EXPECT_TRUE(host.received.waitForCount(1));
  }
}

TEST_F(ReopenSockets, TheSocketsFolderMustBeThisUsersAlone) {
  struct Case {
    const char *what;
    std::function<void(const std::filesystem::path &)> make;
    bool onlyAsRoot = false;
  };
  const Case cases[] = {
      {"missing", [](const auto &) {}},
      {"open to others",
       [](const auto &folder) {
         std::filesystem::create_directory(folder);
         ::chmod(folder.c_str(), 0755);
       }},
      {"open to the group",
       [](const auto &folder) {
         std::filesystem::create_directory(folder);
         ::chmod(folder.c_str(), 0770);
       }},
      {"a file", [](const auto &folder) { std::ofstream(folder) << ""; }},
      {"another user's",
       [](const auto &folder) {
         std::filesystem::create_directory(folder);
         ::chmod(folder.c_str(), 0700);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       true},
  };
  int index = 0;
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.what);
    if (entry.onlyAsRoot && ::geteuid() != 0)
      continue;
    auto folder = directory / ("runtime-" + std::to_string(++index));
    entry.make(folder);
    vesk::testing::ScopedEnvironmentVariable variable("XDG_RUNTIME_DIR", folder.string());
    auto path = reopenSocketPath(directory / "data");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().kind, ReopenFailure::notPrivate);
    EXPECT_NE(path.error().message().find(folder.string()), std::string::npos) << path.error().message();
  }

  // Without the variable, the private temporary folder.
  vesk::testing::ScopedEnvironmentVariable noRuntime("XDG_RUNTIME_DIR", "");
  vesk::testing::ScopedEnvironmentVariable temporary("TMPDIR", directory.path().string());
  auto path = reopenSocketPath(directory / "data");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(path->parent_path(), directory / ("vesk-nimbo-" + std::to_string(::getuid())));
  EXPECT_EQ(vesk::testing::permissionBits(path->parent_path()), 0700u);

  // A path no socket address holds.
  auto tooLong = claimReopenSocket(runtime / std::string(120, 'x'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().kind, ReopenFailure::pathTooLong);
}

TEST_F(ReopenSockets, OnlyOneShortRequestLineIsReadFromEachPeer) {
  const auto path = pathFor("data");
  ServingHost host(claimed(path));
  // The host closes each connection after one line, or once the limit
  // passes without one, while the peer still holds its side open; only a
  // peer that ends its side first is closed for that.
  struct Case {
    const char *what;
    std::string bytes;
    std::size_t requests;
    bool endSending = false;
  };
  const Case cases[] = {
      {"the request", "reopen\n", 1},
      {"two requests on one connection", "reopen\nreopen\n", 1},
      {"another word", "open\n", 0},
      {"a carriage return", "reopen\r\n", 0},
      {"no line feed before the end", "reopen", 0, true},
      {"nothing", "", 0, true},
      {"one byte past the limit without a line feed", std::string(maximumReopenLineLength, 'x') + "x", 0},
      {"a megabyte with no line feed", std::string(1 << 20, 'x'), 0},
  };
  std::size_t expected = 0;
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.what);
    sendAndWaitForClose(path, entry.bytes, entry.endSending);
    expected += entry.requests;
    EXPECT_EQ(host.count(), expected);
  }
}

TEST_F(ReopenSockets, APeerOfAnotherUserIsNotHeard) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to connect as another user";
  const auto path = pathFor("data");
  ServingHost host(claimed(path));
  // Opened up only for this test: the folder check is what keeps other
  // users out, and this is the check behind it.
  ::chmod(directory.path().c_str(), 0711);
  ::chmod(runtime.c_str(), 0711);
  ::chmod(path.c_str(), 0777);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
      ::_exit(3);
    // The host may have closed already: no SIGPIPE.
    (void)!::send(fd, "reopen\n", 7, MSG_NOSIGNAL);
    char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user connected and was closed";
  EXPECT_EQ(host.count(), 0u);
  sendAndWaitForClose(path, "reopen\n");
  EXPECT_EQ(host.count(), 1u) << "this user still is";
}

} // namespace
} // namespace vesk::platform
