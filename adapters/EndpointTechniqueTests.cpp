/*
 * Runs the "technique.endpoint" primitive of a simulated broker against real Unix sockets, and
 * checks both the answer and what the peer saw. Each test builds a JSON request and hands it to
 * the fixture, either through `serve`, which yields the result, or through `begin`, whose answer
 * stays empty while the test moves the clock by hand. The peer runs on its own thread and reports
 * back through recorders, so the tests wait on those before they compare. A server must exist
 * before the request is sent, and its socket path must be free before it binds.
 */
#include "adapters/TechniqueBroker.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "adapters/testing/SimulatedTechniqueBroker.h"
#include "automation/ChildProcess.h"
#include "test_support/Recorder.h"
#include "test_support/TemporaryDirectory.h"

namespace endpoint_technique_tests {
namespace {

using namespace vesk;
using namespace std::chrono_literals;
using adapters::testing::clientValue;
using adapters::testing::describeResult;
using adapters::testing::SimulatedTechniqueBroker;
using automation::UniqueFd;
using nlohmann::json;

// A local server of the test, on its own thread: it accepts one connection,
// reads what the client sends, then answers as told, and records what it
// saw. Every wait is bounded.
class TestEndpoint {
public:
  enum class Answer {
    echo,           // writes back what it read, and stays open
    closeAtOnce,    // closes without a reply
    never,          // stays silent until the client closes
    greetFirst,     // writes "pong" without reading anything
  };

  // `expected` is the number of payload bytes to read before answering. The socket is bound and
  // listening before the thread starts, so a client can connect as soon as the constructor
  // returns, even if `accept4` has not run yet.
  TestEndpoint(std::filesystem::path path, Answer answer, std::size_t expected)
      : path_(std::move(path)), listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the array, over a zeroed address, keeps the path terminated; a longer
    // path would be cut short.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    thread_ = std::thread([this, answer, expected] { serve(answer, expected); });
  }
  // The thread uses the fields through `this`, so it has to end before they are destroyed. With no
  // client this waits until the poll for a connection runs out.
  ~TestEndpoint() { thread_.join(); }
  TestEndpoint(const TestEndpoint &) = delete;
  TestEndpoint &operator=(const TestEndpoint &) = delete;

  // What it read, once it has read all it expected.
  vesk::testing::Recorder<std::string> received;
  // Set once the client has closed its end.
  vesk::testing::Recorder<bool> clientClosed;

private:
  static bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    // A closed peer also makes `poll` return 1; the `read` that follows then tells the end from
    // data. A time-out gives 0 and an error -1, both false.
    return ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(vesk::testing::eventBound).count())) == 1;
  }

  void serve(Answer answer, std::size_t expected) {
    if (!readable(listener_.get()))
      return;
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (answer == Answer::greetFirst)
      (void)::write(client.get(), "pong", 4);
    std::string got;
    char buffer[4096];
    // A stream may deliver the payload in pieces, so they are gathered up to `expected`. With 0
    // expected nothing is read and an empty string is recorded.
    while (got.size() < expected && readable(client.get())) {
      ssize_t n = ::read(client.get(), buffer, sizeof buffer);
      if (n <= 0)
        break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    received.add(got);
    if (answer == Answer::echo)
      (void)::write(client.get(), got.data(), got.size());
    if (answer == Answer::closeAtOnce)
      return;
    // Until the client's end closes.
    while (readable(client.get())) {
      if (::read(client.get(), buffer, sizeof buffer) <= 0) {
        clientClosed.add(true);
        return;
      }
    }
  }

  std::filesystem::path path_;
  UniqueFd listener_;
  std::thread thread_;
};

// The three fields are set after `more` is taken, so `more` can add keys such as "timeout" but not
// replace these.
std::string request(const std::filesystem::path &path, const std::string &payload, json more = json::object()) {
  more["operation"] = "unix.request";
  more["path"] = path.string();
  more["payloadBase64"] = core::base64Encode(payload);
  return more.dump();
}

class EndpointTechniqueTest : public ::testing::Test {
protected:
  vesk::testing::TemporaryDirectory folder;
  // Built from `folder`, which therefore has to be declared first.
  std::filesystem::path socket = folder / "s.sock";
  SimulatedTechniqueBroker fixture;
};

TEST_F(EndpointTechniqueTest, OneRequestGetsTheFirstChunkOfTheReply) {
  struct Case {
    const char *name;
    TestEndpoint::Answer answer;
    std::string payload;
    json more;
    std::string result;
  };
  // Results are JSON strings of the Base64 reply: with `maximumBytes` 4 the echo of "abcdefghij"
  // is cut to "abcd", which is "YWJjZA==".
  const Case cases[] = {
      {"an echo", TestEndpoint::Answer::echo, "hello", json::object(), R"("aGVsbG8=")"},
      {"no more than asked for", TestEndpoint::Answer::echo, "abcdefghij", {{"maximumBytes", 4}}, R"("YWJjZA==")"},
      {"a close without a reply", TestEndpoint::Answer::closeAtOnce, "hello", json::object(), R"("")"},
      {"an absent payload is an empty one", TestEndpoint::Answer::greetFirst, "", json::object(), R"("cG9uZw==")"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Closing a Unix socket leaves its file behind, and `bind` fails on an existing path.
    std::filesystem::remove(socket);
    TestEndpoint server(socket, c.answer, c.payload.size());
    json params = json::parse(request(socket, c.payload, c.more));
    // `request` always writes the key, so it is removed here to test a missing payload rather than
    // an empty one.
    if (c.payload.empty())
      params.erase("payloadBase64");
    EXPECT_EQ(describeResult(fixture.serve("technique.endpoint", clientValue(params.dump()))), c.result);
    ASSERT_TRUE(server.received.waitForCount(1));
    EXPECT_EQ(server.received.values()[0], c.payload);
  }
}

TEST_F(EndpointTechniqueTest, TheDeadlineCoversTheWholeExchangeAndClosesTheChannel) {
  struct Case {
    std::optional<double> timeout;
    core::Nanoseconds deadline;
  };
  // No timeout means 5 s, 60 is capped at 30 s, and 12.5 keeps its fraction as 12500 ms.
  for (const auto &c : {Case{std::nullopt, 5s}, Case{60, 30s}, Case{12.5, 12500ms}}) {
    SCOPED_TRACE(c.timeout.value_or(-1));
    std::filesystem::remove(socket);
    TestEndpoint server(socket, TestEndpoint::Answer::never, 4);
    json more = json::object();
    if (c.timeout)
      more["timeout"] = *c.timeout;
    auto answer = fixture.begin("technique.endpoint", clientValue(request(socket, "ping", more)));
    // Connected and sent: only the reply is missing.
    ASSERT_TRUE(fixture.main.pumpUntil([&] { return server.received.count() == 1; }));
    // One millisecond short of the deadline must leave the request pending; the next millisecond
    // must end it.
    fixture.main.advance(c.deadline - 1ms);
    fixture.main.runUntilIdle();
    EXPECT_FALSE(*answer) << "still waiting for the reply";
    fixture.main.advance(1ms);
    ASSERT_TRUE(fixture.main.pumpUntil([&] { return answer->has_value(); }));
    EXPECT_EQ(describeResult(**answer), "timeout: The local endpoint connection timed out");
    EXPECT_TRUE(server.clientClosed.waitForCount(1)) << "the server sees the channel closed";
  }
}

TEST_F(EndpointTechniqueTest, OnlyUnixRequestsWithABase64PayloadAreSent) {
  // The server accepts a single connection, so a refused request that still connected would use it
  // up and "x" would never be recorded.
  TestEndpoint server(socket, TestEndpoint::Answer::closeAtOnce, 1);
  // The second case also lacks a payload, but that alone is allowed, so the capital letter is what
  // gets it refused.
  const json cases[] = {
      {{"operation", "unix.send"}, {"path", socket.string()}, {"payloadBase64", "aGk="}},
      {{"operation", "unix.Request"}, {"path", socket.string()}},
      {{"operation", "unix.request"}, {"path", socket.string()}, {"payloadBase64", "not Base64"}},
  };
  for (const auto &params : cases)
    EXPECT_EQ(describeResult(fixture.serve("technique.endpoint", clientValue(params.dump()))),
              "invalidRequest: A Unix endpoint request payload is required")
        << params;
  // A request that can go out is the first the server sees.
  EXPECT_EQ(describeResult(fixture.serve("technique.endpoint", clientValue(request(socket, "x")))), R"("")");
  ASSERT_TRUE(server.received.waitForCount(1));
  EXPECT_EQ(server.received.values()[0], "x");
}

TEST_F(EndpointTechniqueTest, AFailedConnectIsThePrimitivesAnswer) {
  auto result = fixture.serve("technique.endpoint", clientValue(request(folder / "nobody.sock", "x")));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().kind, automation::AutomationFailure::timeout);
  // Nothing listens on this path either, so the invalidRequest text shows that the zero timeout is
  // refused ahead of any connect error.
  EXPECT_EQ(describeResult(fixture.serve("technique.endpoint", clientValue(request(socket, "x", {{"timeout", 0}})))),
            "invalidRequest: The local endpoint request is invalid");
}

} // namespace
} // namespace endpoint_technique_tests
