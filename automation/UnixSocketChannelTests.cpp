/*
 * Drives the channel against real Unix sockets in a temporary directory, with the far end played
 * by plain system calls. Connect deadlines follow a hand-moved clock, so a timeout happens only
 * when a test advances it, while the retry interval runs in real time. The fixture turns
 * completions into futures, and its start helpers return while the operation is still waiting.
 * Tests that need a connect to stay pending first fill a listener's backlog of 0 with another
 * socket.
 */
#include "automation/UnixSocketChannel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "automation/testing/AutomationTestSupport.h"
#include "automation/ChildProcess.h"
#include "test_support/Recorder.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk::automation;
using namespace vesk::automation::testing;
using vesk::core::Data;
using namespace std::chrono_literals;

sockaddr_un addressOf(const std::filesystem::path &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field, so the zeroed last byte always ends the string. A
  // longer path would be cut, so test paths must be short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A listening socket made with the system calls themselves.
UniqueFd listenAt(const std::filesystem::path &path, int backlog) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = addressOf(path);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns one.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

// Gives an invalid descriptor if no client arrives within the bound, so a missing connection fails
// the test instead of hanging it.
UniqueFd acceptWithin(int listener) {
  pollfd entry{listener, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(realEventBound).count())) != 1)
    return UniqueFd();
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Collects exactly `size` bytes, leaving later ones in the socket; a timeout, end of stream or
// error gives a shorter string, which the caller's comparison shows. With 300 bytes waiting and a
// size of 300, it reads 256 and then 44.
std::string readWithin(int fd, std::size_t size) {
  std::string got;
  while (got.size() < size) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(realEventBound).count())) != 1)
      break;
    char buffer[256];
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - got.size()));
    if (n <= 0)
      break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

class UnixSocketChannelTest : public ::testing::Test {
protected:
  vesk::testing::TemporaryDirectory directory;
  std::filesystem::path socketPath = directory / "endpoint.sock";
  vesk::core::ManualExecutor deadlines;
  // Declared last, so it is destroyed first, while the executor it was given and the socket's
  // directory still exist.
  std::unique_ptr<UnixSocketChannel> channel = make(socketPath.string());

  std::unique_ptr<UnixSocketChannel> make(std::string path) {
    return std::move(*UnixSocketChannel::make(std::move(path), "com.tarnel.vesknimbo.automation.socket", &deadlines));
  }

  std::future<AutomationResult<void>> startConnect(double timeout, std::stop_token stop = {}) {
    // Shared because std::function needs a copyable callable, and because the completion may run
    // long after this helper has returned.
    auto promise = std::make_shared<std::promise<AutomationResult<void>>>();
    auto future = promise->get_future();
    channel->connect(
        timeout, [promise](AutomationResult<void> result) { promise->set_value(std::move(result)); },
        std::move(stop));
    return future;
  }
  // The 3 seconds are on the manual clock, so they do not pass by themselves however slow the
  // machine is.
  AutomationResult<void> connect(double timeout = 3) {
    auto future = startConnect(timeout);
    return waitFor(future);
  }
  AutomationResult<void> send(std::string bytes) {
    std::promise<AutomationResult<void>> promise;
    auto future = promise.get_future();
    channel->send(Data::fromString(bytes),
                  [&promise](AutomationResult<void> result) { promise.set_value(std::move(result)); });
    return waitFor(future);
  }
  std::future<AutomationResult<Data>> startReceive(std::int64_t maximumBytes) {
    auto promise = std::make_shared<std::promise<AutomationResult<Data>>>();
    auto future = promise->get_future();
    channel->receive(maximumBytes,
                     [promise](AutomationResult<Data> result) { promise->set_value(std::move(result)); });
    return future;
  }
  AutomationResult<Data> receive(std::int64_t maximumBytes) {
    auto future = startReceive(maximumBytes);
    return waitFor(future);
  }
};

TEST_F(UnixSocketChannelTest, SendsReceivesWithinTheLimitAndReadsTheEndAsEmptyData) {
  auto listener = listenAt(socketPath, 4);
  ASSERT_TRUE(connect());
  // The connect above succeeds before anyone accepts: the system completes it as soon as the
  // backlog has room.
  auto peer = acceptWithin(listener.get());
  ASSERT_TRUE(peer.valid());

  ASSERT_TRUE(send("ping"));
  // An empty send must also complete with success, and the read below shows that it adds nothing
  // to the stream.
  ASSERT_TRUE(send(""));
  EXPECT_EQ(readWithin(peer.get(), 4), "ping");

  // One write of six bytes is read under limits of 4, 1 and 1,048,576, giving "abcd", "e" and "f":
  // bytes beyond a limit wait for the next receive, and a large limit does not wait to be filled.
  ASSERT_EQ(::write(peer.get(), "abcdef", 6), 6);
  auto first = receive(4);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->view(), "abcd");
  auto second = receive(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->view(), "e");
  auto rest = receive(1'048'576);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->view(), "f");

  // With its bytes already read, closing the peer leaves only the end of stream, which must arrive
  // as a success with no data.
  peer.reset();
  auto end = receive(16);
  ASSERT_TRUE(end) << end.error().detail;
  EXPECT_TRUE(end->empty());
}

TEST_F(UnixSocketChannelTest, ThePeersUserIsKnownOnceConnected) {
  auto ask = [this] {
    std::promise<AutomationResult<std::uint32_t>> promise;
    auto future = promise.get_future();
    channel->peerUserID([&promise](AutomationResult<std::uint32_t> result) { promise.set_value(std::move(result)); });
    return waitFor(future);
  };
  // Asked before any connect, when no socket is stored.
  auto before = ask();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind, AutomationFailure::targetUnavailable);
  auto listener = listenAt(socketPath, 4);
  ASSERT_TRUE(connect());
  auto peer = acceptWithin(listener.get());
  ASSERT_TRUE(peer.valid());
  auto user = ask();
  ASSERT_TRUE(user);
  // The listener belongs to this same process, so the recorded user must be its own effective one.
  EXPECT_EQ(*user, static_cast<std::uint32_t>(::geteuid()));
}

TEST_F(UnixSocketChannelTest, ASendWaitsForNoPendingReceive) {
  auto listener = listenAt(socketPath, 4);
  ASSERT_TRUE(connect());
  auto peer = acceptWithin(listener.get());
  // Nothing has been written yet, so this receive is still waiting when the send starts; a channel
  // that ran one operation at a time would never finish the send.
  auto pending = startReceive(64);
  ASSERT_TRUE(send("question"));
  EXPECT_EQ(readWithin(peer.get(), 8), "question");
  ASSERT_EQ(::write(peer.get(), "answer", 6), 6);
  auto answer = waitFor(pending);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->view(), "answer");
}

TEST_F(UnixSocketChannelTest, BadRequestsAreRefusedWithTheirOwnSentences) {
  const AutomationError invalidConnect(AutomationFailure::invalidRequest,
                                       "The local endpoint request is invalid");
  const AutomationError invalidReceive(AutomationFailure::invalidRequest,
                                       "The endpoint receive request is invalid");
  EXPECT_EQ(send("x").error(),
            AutomationError(AutomationFailure::targetUnavailable, "The endpoint is not connected"));
  EXPECT_EQ(receive(16).error(), invalidReceive);
  // Covers zero, a negative value, a value just above the limit of 30 and NaN, which compares
  // false with everything.
  for (double timeout : {0.0, -1.0, 30.000001, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(connect(timeout).error(), invalidConnect) << timeout;
  channel->close(); // nothing to close: no effect

  // The helpers act on `channel`, so the one with an empty path is swapped in for a single call
  // and then swapped back.
  auto unnamed = make("");
  std::swap(channel, unnamed);
  EXPECT_EQ(connect().error(), invalidConnect);
  std::swap(channel, unnamed);

  auto listener = listenAt(socketPath, 4);
  // Exactly 30 is still allowed. The connection it makes then causes the refusal of the second
  // connect, whose own arguments are valid.
  ASSERT_TRUE(connect(30));
  EXPECT_EQ(connect().error(), invalidConnect);
  // One below and one above the allowed range of 1 to 1,048,576, on a live connection, so the
  // limit is the sole reason for refusal.
  for (std::int64_t limit : {std::int64_t{0}, std::int64_t{1'048'577}})
    EXPECT_EQ(receive(limit).error(), invalidReceive) << limit;
}

// A channel whose queue the system has no thread for is not made, and says
// why.
TEST_F(UnixSocketChannelTest, AChannelWithoutAThreadForItsQueueIsRefusedInWords) {
  auto refused = UnixSocketChannel::make(socketPath.string(), "com.tarnel.vesknimbo.automation.socket", &deadlines,
                                         [](std::string) -> vesk::core::QueueMade {
                                           // Stands in for a system that is out of threads, so the
                                           // test does not have to use them up.
                                           return vesk::core::Unexpected(vesk::core::ThreadRefused{EAGAIN});
                                         });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AutomationFailure::creationFailed);
  // The words in parentheses are the C library's text for EAGAIN, the number the factory above
  // returned.
  EXPECT_EQ(refused.error().description(), "The endpoint channel could not be made: the system refused a new thread "
                                       "(Resource temporarily unavailable); too many processes for this user?");
}

TEST_F(UnixSocketChannelTest, AMissingOrRefusingSocketFailsAtOnceWithTheSystemError) {
  struct Case {
    const char *name;
    bool bindOnly;
    int errorNumber;
  };
  for (auto [name, bindOnly, errorNumber] :
       {Case{"missing", false, ENOENT}, Case{"bound, not listening", true, ECONNREFUSED}}) {
    // bind fails if the path already exists, so each case starts without a file there.
    std::filesystem::remove(socketPath);
    channel = make(socketPath.string());
    UniqueFd bound;
    if (bindOnly) {
      // Binding creates the file but nothing listens on it, so the lookup succeeds and the
      // connection is refused, unlike the missing path.
      bound.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      auto address = addressOf(socketPath);
      ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    }
    // No deadline passes here: the failure must come by itself.
    auto result = connect(30);
    ASSERT_FALSE(result) << name;
    // Both cases have the same kind, and the system's number is what tells them apart.
    EXPECT_EQ(result.error().errorNumber, errorNumber) << name;
    EXPECT_EQ(result.error().kind, AutomationFailure::targetUnavailable) << name;
    // A failed connect stays stored until close.
    EXPECT_EQ(connect().error().kind, AutomationFailure::invalidRequest) << name;
    channel->close();
  }
}

TEST_F(UnixSocketChannelTest, AFullBacklogIsTriedAgainUntilTheDeadline) {
  auto listener = listenAt(socketPath, 0);
  // Backlog 0 takes one connection that nobody accepts; the next finds it full.
  UniqueFd waiting(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = addressOf(socketPath);
  ASSERT_EQ(::connect(waiting.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

  auto future = startConnect(3);
  // Stops one millisecond short of the 3-second deadline; the advance of 1 ms further down
  // completes it.
  deadlines.advance(2999ms);
  // A deadline that had passed would have been queued before this refused
  // receive, so once its answer is in, the connect must still be waiting.
  vesk::testing::Recorder<AutomationResult<Data>> barrier;
  channel->receive(0, [&barrier](AutomationResult<Data> result) { barrier.add(std::move(result)); });
  ASSERT_TRUE(barrier.waitForCount(1));
  // A zero wait only looks at the state: the connect must have neither succeeded nor failed on the
  // full backlog.
  EXPECT_EQ(future.wait_for(0ms), std::future_status::timeout);
  deadlines.advance(1ms);
  auto result = waitFor(future);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            AutomationError(AutomationFailure::timeout, "The local endpoint connection timed out"));
}

TEST_F(UnixSocketChannelTest, AConnectThatFindsRoomBeforeTheDeadlineSucceeds) {
  auto listener = listenAt(socketPath, 0);
  UniqueFd waiting(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = addressOf(socketPath);
  ASSERT_EQ(::connect(waiting.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  auto future = startConnect(3);
  // Accepting the first client frees the one place. The manual clock never moves here, so the
  // connect cannot time out and must get in by its first try or a later one.
  auto first = acceptWithin(listener.get());
  ASSERT_TRUE(first.valid());
  auto result = waitFor(future);
  EXPECT_TRUE(result) << result.error().detail;
}

TEST_F(UnixSocketChannelTest, StoppingOrClosingAPendingConnectCancelsIt) {
  auto listener = listenAt(socketPath, 0);
  UniqueFd waiting(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = addressOf(socketPath);
  ASSERT_EQ(::connect(waiting.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  const AutomationError cancelled(AutomationFailure::cancelled, "The endpoint was cancelled");

  std::stop_source stop;
  auto stopped = startConnect(3, stop.get_token());
  stop.request_stop();
  EXPECT_EQ(waitFor(stopped).error(), cancelled);
  // A stopped connect stays stored like a failed one, so without this the next connect would be
  // refused as invalid instead of waiting.
  channel->close();

  auto closed = startConnect(3);
  // close() comes from the test's thread, so it returns after its turn on the queue, where the
  // waiting connect is cancelled.
  channel->close();
  EXPECT_EQ(waitFor(closed).error(), cancelled);
}

TEST_F(UnixSocketChannelTest, SendingToAPeerThatHasGoneIsAnErrorNotASignal) {
  auto listener = listenAt(socketPath, 4);
  ASSERT_TRUE(connect());
  acceptWithin(listener.get()).reset();
  // The first send may still land in the socket buffer; a later one fails.
  AutomationResult<void> sent;
  // `sent` starts out as a success, so the loop runs at least once. It ends at the first failure
  // or after eight sends of 65,536 bytes.
  for (int attempt = 0; attempt < 8 && sent; ++attempt)
    sent = send(std::string(65'536, 's'));
  ASSERT_FALSE(sent);
  // Which of the two the system reports can depend on how the peer's end was closed. A SIGPIPE
  // would by default kill the test process before this line.
  EXPECT_TRUE(sent.error().errorNumber == EPIPE || sent.error().errorNumber == ECONNRESET)
      << sent.error().detail;
}

TEST_F(UnixSocketChannelTest, ClosingEndsAPendingReceive) {
  auto listener = listenAt(socketPath, 4);
  ASSERT_TRUE(connect());
  auto peer = acceptWithin(listener.get());
  auto pending = startReceive(16);
  // Closing aborts the waiting read, and its handler still reports to the caller, so the future is
  // fulfilled instead of being left open.
  channel->close();
  auto result = waitFor(pending);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AutomationFailure::cancelled);
  // The connection is forgotten as well as closed, so a send is refused by the channel before it
  // reaches the system.
  EXPECT_EQ(send("x").error().kind, AutomationFailure::targetUnavailable);
}

} // namespace
