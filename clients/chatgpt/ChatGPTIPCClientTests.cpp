/*
 * Runs a ChatGPTIPCClient against a fake server on a socket and checks both the results the client
 * returns and the frames the server read. The fixture starts client tasks on a serial queue and
 * records their results, so a test can hold several operations open while it plays the server's
 * part. Timeouts run on a clock the test moves: it first waits until the client has armed a wait,
 * then advances the time. The fake keeps the frames it has read across connections, so the
 * expected counts grow through a test. The later tests cover whole thread operations, where a
 * follow, a request and an unfollow have to appear in the right order.
 */
#include "clients/chatgpt/ChatGPTIPCClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <type_traits>

#include "automation/testing/PumpedExecutor.h"
#include "automation/testing/AutomationTestSupport.h"
#include "clients/chatgpt/testing/ChatGPTTestSupport.h"
#include "clients/chatgpt/testing/FakeChatGPTIPCServer.h"
#include "core/EventLoop.h"
#include "core/Uuid.h"
#include "test_support/Recorder.h"

namespace vesk::clients {
namespace {

using namespace std::chrono_literals;
using domain::ClientValue;
using domain::CodexApprovalDecision;
using chatgpt::testing::FakeChatGPTIPCServer;
using Json = nlohmann::json;
using F = ChatGPTIPCFailure;

// The clock of the client's waits: virtual, advanced by the test, and
// telling the test when a wait has been armed.
using WatchedDeadlines = vesk::automation::testing::PumpedExecutor;

// A recorder instead of a single slot, so a test can also check that a result was delivered just
// once.
template <class T>
using Outcome = vesk::testing::Recorder<core::TaskResult<T>>;

// Wraps a request list the way a conversation state carries it; the client looks for pending
// approvals under "requests".
Json approvalState(const Json &requests) { return Json{{"requests", requests}}; }

class ChatGPTIPCClientTest : public ::testing::Test {
protected:
  void SetUp() override { makeClient(fake.socketPath()); }
  // The queue must outlive the client: a write still in flight keeps the
  // client until the channel reports it, so wait for the last reference.
  void TearDown() override {
    // A weak pointer shows when the last reference is gone without being one itself.
    std::weak_ptr<ChatGPTIPCClient> weak = client;
    client.reset();
    // The bound turns a leaked client into a failed expectation instead of a hang. Each round lets
    // queued work run, then yields so that other threads can drop their references.
    for (int round = 0; round < 100'000 && !weak.expired(); ++round) {
      queue.sync();
      std::this_thread::yield();
    }
    EXPECT_TRUE(weak.expired());
    // The last reference may have been dropped by work still running on the queue; this lets it
    // finish before the members are destroyed.
    queue.sync();
  }

  // Replaces the fixture's client with one on the same queue and clock. Without a peerUserID the
  // default of the dependencies stands, and the fake meets it, as the tests that connect without
  // one show.
  void makeClient(const std::string &path, std::optional<std::uint32_t> peerUserID = std::nullopt) {
    ChatGPTIPCClientDependencies dependencies(path, queue, deadlines);
    if (peerUserID)
      dependencies.expectedPeerUserID = *peerUserID;
    client = ChatGPTIPCClient::make(std::move(dependencies));
  }

  // Starts the task and returns at once, so the test can act as the server while the task waits.
  // The completion shares ownership of the recorder, which therefore survives a test that returns
  // early.
  template <class T>
  std::shared_ptr<Outcome<T>> begin(core::Task<T> task) {
    auto outcome = std::make_shared<Outcome<T>>();
    core::start(queue, std::move(task), [outcome](core::TaskResult<T> result) { outcome->add(std::move(result)); });
    return outcome;
  }
  // Blocks until the task has ended and removes the outer TaskResult, which must hold a value. The
  // value itself, often a ChatGPTIPCResult, is handed back unjudged, so a test can go on to
  // examine a failure inside it.
  template <class T>
  static T outcomeOf(const std::shared_ptr<Outcome<T>> &outcome) {
    EXPECT_TRUE(outcome->waitForCount(1));
    auto values = outcome->values();
    EXPECT_FALSE(values.empty() || !values.front());
    // A void task has nothing to hand back, and dereferencing its result as a value would not
    // compile.
    if constexpr (!std::is_void_v<T>)
      return *values.front();
  }
  // Blocks the calling thread until the queue has finished the task, so it must not be called from
  // work on that same queue.
  template <class T>
  T run(core::Task<T> task) {
    return outcomeOf(begin(std::move(task)));
  }

  ChatGPTIPCResult<void> connect() { return run(client->connect()); }
  // The default of 10 s is the wait that the late response test looks for and then advances past,
  // so the two have to change together.
  std::shared_ptr<Outcome<ChatGPTIPCResult<ClientValue>>> beginRequest(const std::string &method,
                                                                      core::Nanoseconds timeout = 10s) {
    return begin(client->request(method, ClientValue::object({}), 1, "fake-client", timeout));
  }
  // Waits until the fake has read a request with this method, then takes the newest one. With two
  // requests of the same method open, call it after each send, or the first id is out of reach.
  std::string lastRequestID(const std::string &method) {
    EXPECT_TRUE(fake.waitFor([&](const std::vector<Json> &frames) {
      return std::any_of(frames.begin(), frames.end(), [&](const Json &f) { return f.value("method", "") == method; });
    }));
    return fake.framesOf(method).back()["requestId"].get<std::string>();
  }
  // After an unexpected success the expectation has already failed; the kind returned then merely
  // avoids reading an error that is not there.
  static F kindOf(const ChatGPTIPCResult<ClientValue> &result) {
    EXPECT_FALSE(result.has_value());
    return result ? F::invalidMessage : result.error().kind;
  }
  // The following broadcasts once the fake has read at least `count`: a
  // write the client finished may not have been read yet.
  std::vector<std::string> followingAfter(std::size_t count) {
    // The list returned may be longer than `count`, so a test that rules out extra broadcasts must
    // compare the whole list or its size.
    EXPECT_TRUE(fake.waitFor(
        [count](const std::vector<Json> &all) { return FakeChatGPTIPCServer::followingChanges(all).size() >= count; }));
    return fake.followingChanges();
  }
  std::optional<FollowedConversationState> stored(const std::string &thread) {
    return run(client->followedConversationState(thread));
  }
  // Waits until the client has stored `revision` for the thread.
  bool waitForRevision(const std::string &thread, std::int64_t revision) {
    // Tests for equality because a snapshot may lower the revision, for example from 9 to 3, where
    // a test for "at least" would pass too early. The bound makes a change that is not stored
    // return false.
    for (int i = 0; i < 2000; ++i) {
      auto state = stored(thread);
      if (state && state->revision == revision)
        return true;
      std::this_thread::yield();
    }
    return false;
  }

  // Members are destroyed from last to first, so the client reference goes before the queue, the
  // clock and the fake that the client works with.
  FakeChatGPTIPCServer fake;
  WatchedDeadlines deadlines;
  core::SerialQueue queue{"chatgpt ipc test"};
  std::shared_ptr<ChatGPTIPCClient> client;
};

// The second connect finds the link open: it succeeds without another frame or another connection.
TEST_F(ChatGPTIPCClientTest, ConnectSendsTheInitializeEnvelopeOnce) {
  ASSERT_TRUE(connect().has_value());
  ASSERT_TRUE(connect().has_value());
  auto frames = fake.frames();
  ASSERT_EQ(frames.size(), 1u);
  Json initialize = frames[0];
  std::string id = initialize["requestId"].get<std::string>();
  EXPECT_TRUE(core::Uuid::parse(id).has_value());
  // Parsing and printing gives the standard spelling, so this fails if the client wrote the same
  // id in another letter case.
  EXPECT_EQ(id, core::Uuid::parse(id)->string()) << "upper-case";
  // The id differs from run to run. With it removed, the rest can be compared whole, which also
  // catches a field too many.
  initialize.erase("requestId");
  EXPECT_EQ(initialize, Json::parse(R"({"type":"request","sourceClientId":"initializing-client","version":0,
      "method":"initialize","params":{"clientType":"vesk-nimbo-helper"},"timeoutMs":3000})"));
  EXPECT_EQ(fake.connections(), 1u);
}

// Two different failures: a path that does not exist reads as the application not running, while a
// path that the fake has stopped listening on is a failed connection with a detail.
TEST_F(ChatGPTIPCClientTest, AMissingOrDeadSocketFails) {
  makeClient((fake.home() / "absent.sock").string());
  auto missing = connect();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(userText(missing.error()), "ChatGPT is not running");
  EXPECT_EQ(fake.connections(), 0u);

  makeClient(fake.socketPath());
  fake.stopListening();
  auto stale = connect();
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, F::connectionFailed);
  // rfind with position 0 matches at the start alone, so this is a prefix check; the detail after
  // the colon is left open.
  EXPECT_EQ(userText(stale.error()).rfind("ChatGPT desktop connection failed: ", 0), 0u) << userText(stale.error());
}

TEST_F(ChatGPTIPCClientTest, APeerOfAnotherUserIsRefusedBeforeAnythingIsSent) {
  // Expecting the user after our own makes the fake look like a foreign peer without needing a
  // second account.
  makeClient(fake.socketPath(), ChatGPTIPCClientDependencies::currentEffectiveUserID() + 1);
  auto refused = connect();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, F::connectionFailed);
  EXPECT_NE(refused.error().detail.find("runs as user"), std::string::npos) << refused.error().detail;
  // The fake saw the link close with nothing on it.
  makeClient(fake.socketPath());
  ASSERT_TRUE(connect().has_value());
  // Frames of both connections end up in this list, so a single initialize has to be the second
  // client's, and the refused one wrote nothing.
  auto frames = fake.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["method"], "initialize");
}

TEST_F(ChatGPTIPCClientTest, InitializeWithoutAUsableClientIdIsIncompatible) {
  // The unusable results are a blank id, a number, a result that is not an object and an object
  // without the id. The same client is used throughout, so a refused initialize must also leave it
  // able to connect again.
  for (Json result : {Json{{"clientId", " \n"}}, Json{{"clientId", 4}}, Json::array(), Json::object()}) {
    fake.setInitializeResult(result);
    auto connected = connect();
    ASSERT_FALSE(connected.has_value()) << result;
    EXPECT_EQ(connected.error().kind, F::incompatibleResponse) << result;
  }
  // Kept untrimmed.
  fake.setInitializeResult(Json{{"clientId", " id "}});
  ASSERT_TRUE(connect().has_value());
  // The requests made through beginRequest name their own source id. A follow is sent under the id
  // from the initialize result, which makes that id visible to the fake.
  auto follow = begin(client->setFollowing(true, "T"));
  ASSERT_TRUE(outcomeOf(follow).has_value());
  ASSERT_EQ(followingAfter(1).size(), 1u);
  EXPECT_EQ(fake.framesOf("thread-stream-following-changed").back()["sourceClientId"], " id ");
}

TEST_F(ChatGPTIPCClientTest, ResponsesAreMatchedByIdInAnyOrder) {
  ASSERT_TRUE(connect().has_value());
  // Without a reply set, the fake leaves these requests open, and the test decides when and in
  // which order to answer them.
  fake.setReply("first", std::nullopt);
  fake.setReply("second", std::nullopt);
  auto first = beginRequest("first");
  std::string firstID = lastRequestID("first");
  auto second = beginRequest("second");
  std::string secondID = lastRequestID("second");
  // Answered in reverse order, and just one answer carries a payload, so a client that matched by
  // arrival would hand n = 2 to the wrong caller.
  fake.answer(secondID, Json{{"resultType", "success"}, {"result", {{"n", 2}}}});
  fake.answer(firstID, Json{{"resultType", "success"}});
  auto secondResult = outcomeOf(second);
  auto firstResult = outcomeOf(first);
  ASSERT_TRUE(secondResult.has_value());
  ASSERT_TRUE(firstResult.has_value());
  EXPECT_EQ(*secondResult, chatgpt::testing::parsed(R"({"n":2})"));
  EXPECT_EQ(*firstResult, ClientValue::object({})) << "success without a result";
}

TEST_F(ChatGPTIPCClientTest, FailedResponsesCarryTheirText) {
  ASSERT_TRUE(connect().has_value());
  struct Case {
    Json reply;
    std::string text;
  };
  const std::string method = "thread-follower-update-thread-settings";
  // A reply fails unless its resultType is the string "success", so true and a missing field fail
  // as well. An error text that is blank or not a string gives way to a sentence naming the
  // method; any other text is passed on untrimmed, as " Thread busy " shows.
  const Case cases[] = {
      {Json{{"resultType", "error"}}, "ChatGPT rejected " + method},
      {Json{{"resultType", "error"}, {"error", "  \n"}}, "ChatGPT rejected " + method},
      {Json{{"resultType", "error"}, {"error", " Thread busy "}}, " Thread busy "},
      {Json{{"resultType", true}, {"error", "bad"}}, "bad"},
      {Json{{"error", 5}}, "ChatGPT rejected " + method},
  };
  for (const auto &c : cases) {
    fake.setReply(method, c.reply);
    auto result = outcomeOf(beginRequest(method));
    ASSERT_FALSE(result.has_value()) << c.reply;
    EXPECT_EQ(result.error().kind, F::requestFailed);
    EXPECT_EQ(userText(result.error()), c.text) << c.reply;
  }
}

TEST_F(ChatGPTIPCClientTest, ALateResponseIsIgnoredAfterTheTimeout) {
  ASSERT_TRUE(connect().has_value());
  fake.setReply("slow", std::nullopt);
  auto slow = beginRequest("slow");
  std::string id = lastRequestID("slow");
  // Advancing before the wait is armed would move the clock past nothing: the deadline would then
  // be counted from the later time and not be reached.
  ASSERT_TRUE(deadlines.waitForArmed(10s));
  deadlines.advance(10s);
  auto result = outcomeOf(slow);
  EXPECT_EQ(kindOf(result), F::timeout);
  EXPECT_EQ(userText(result.error()), "ChatGPT desktop did not respond in time");
  fake.answer(id, Json{{"resultType", "success"}});
  // The connection still serves the next request.
  auto next = outcomeOf(beginRequest("next"));
  EXPECT_TRUE(next.has_value());
  // The late answer went out on the same link before the reply to "next", so by now the client has
  // met it, and it added no second result.
  EXPECT_EQ(slow->values().size(), 1u);
}

TEST_F(ChatGPTIPCClientTest, TheLinkEndingFailsEveryWaiterAndTheNextConnectFollowsAgain) {
  struct Case {
    const char *name;
    std::function<void(FakeChatGPTIPCServer &)> breakLink;
    F failure;
  };
  // A broken header ends the link as invalidFrame, while a well-framed body that cannot be
  // accepted ends it as invalidMessage. The header string is given its length of 4 because it
  // contains zero bytes, at which a plain literal would be cut off.
  const Case cases[] = {
      {"peer close", [](FakeChatGPTIPCServer &f) { f.closeConnection(); }, F::connectionClosed},
      {"oversized header", [](FakeChatGPTIPCServer &f) { f.sendRaw(std::string("\x01\x00\x00\x10", 4)); },
       F::invalidFrame},
      {"body not JSON", [](FakeChatGPTIPCServer &f) { f.sendRaw(FakeChatGPTIPCServer::frame("{oops")); },
       F::invalidMessage},
      {"empty body", [](FakeChatGPTIPCServer &f) { f.sendRaw(FakeChatGPTIPCServer::frame("")); }, F::invalidMessage},
      // Neither overflows the stack nor builds a tree of gigabytes.
      {"a reply nested 20,000 deep",
       [](FakeChatGPTIPCServer &f) {
         // The brackets balance, so these 40,000 bytes are well-formed JSON and the refusal comes
         // from the depth, not from the syntax.
         f.sendRaw(FakeChatGPTIPCServer::frame(std::string(20'000, '[') + std::string(20'000, ']')));
       },
       F::invalidMessage},
      {"a reply of 30 MiB of empty objects",
       [](FakeChatGPTIPCServer &f) {
         // Starting with one object lets the loop append ",{}" and stay well-formed. At three
         // bytes an object, 30 MiB makes 10,485,760 of them in a body that is still small enough
         // to pass as a frame.
         std::string body = "[{}";
         while (body.size() < 30 * 1024 * 1024)
           body += ",{}";
         f.sendRaw(FakeChatGPTIPCServer::frame(body + "]"));
       },
       F::invalidMessage},
  };
  std::size_t before = 0;
  for (const auto &c : cases) {
    fake.setReply("hang", std::nullopt);
    auto updated = run(client->updateFollowedThreads({"A"}));
    ASSERT_TRUE(updated.has_value()) << c.name;
    // Each case adds two follows of A, one from the update and one from the reconnect. The first
    // case sees 1 and then 2, the second 3 and then 4, so the count is carried from case to case.
    before = followingAfter(before + 1).size();
    auto first = beginRequest("hang");
    auto second = beginRequest("hang");
    ASSERT_TRUE(fake.waitFor([](const std::vector<Json> &all) { return FakeChatGPTIPCServer::framesOf(all, "hang").size() >= 2; }))
        << c.name;
    c.breakLink(fake);
    EXPECT_EQ(kindOf(outcomeOf(first)), c.failure) << c.name;
    EXPECT_EQ(kindOf(outcomeOf(second)), c.failure) << c.name;
    // Nothing asks for A here: the set of desired threads outlives the link, and connecting is
    // enough to send its follows again.
    ASSERT_TRUE(connect().has_value()) << c.name;
    auto changes = followingAfter(before + 1);
    ASSERT_EQ(changes.size(), before + 1) << c.name;
    EXPECT_EQ(changes.back(), "+A") << c.name;
    ++before;
    // Ends the link from both sides. If the client had not yet noticed the close, the next case's
    // update could find A already followed on the old link and send nothing.
    fake.closeConnection();
    (void)run(client->disconnect(ChatGPTIPCError(F::connectionClosed)));
  }
}

TEST_F(ChatGPTIPCClientTest, FollowedThreadsFollowTheDesiredSet) {
  std::vector<std::pair<std::string, ChatGPTThreadAttention>> reported;
  auto reports = std::make_shared<vesk::testing::Recorder<std::pair<std::string, ChatGPTThreadAttention>>>();
  ChatGPTIPCClient::Handlers handlers;
  handlers.conversationState = [reports](const std::string &thread, ChatGPTThreadAttention attention) {
    reports->add({thread, attention});
  };
  run(client->setHandlers(handlers));
  ASSERT_TRUE(run(client->updateFollowedThreads({"A", "B"})).has_value());
  EXPECT_EQ(followingAfter(2), (std::vector<std::string>{"+A", "+B"}));
  // B is in both sets and causes no frame. Of the difference, the unfollow of A goes out before
  // the follow of C.
  ASSERT_TRUE(run(client->updateFollowedThreads({"B", "C"})).has_value());
  EXPECT_EQ(followingAfter(4), (std::vector<std::string>{"+A", "+B", "-A", "+C"}));
  // The fake has no state loaded for these threads, so the first report comes from dropping A,
  // which is reported as needing no attention.
  ASSERT_TRUE(reports->waitForCount(1));
  EXPECT_EQ(reports->values().front(), std::make_pair(std::string("A"), ChatGPTThreadAttention::none));
}

TEST_F(ChatGPTIPCClientTest, RevisionsChainOrTheStateIsFetchedAgain) {
  auto attentions = std::make_shared<vesk::testing::Recorder<std::string>>();
  ChatGPTIPCClient::Handlers handlers;
  handlers.conversationState = [attentions](const std::string &thread, ChatGPTThreadAttention attention) {
    attentions->add(thread + ":" + std::to_string(static_cast<int>(attention)));
  };
  handlers.conversationServiceTier = [attentions](const std::string &, const std::optional<std::string> &tier) {
    attentions->add("tier:" + tier.value_or("-"));
  };
  run(client->setHandlers(handlers));
  ASSERT_TRUE(run(client->updateFollowedThreads({"B"})).has_value());
  Json approval = approvalState(Json::array({{{"method", "item/fileChange/requestApproval"}, {"id", 1}}}));
  fake.sendChange("B", Json{{"type", "snapshot"}, {"conversationState", approval}, {"revision", 7}});
  ASSERT_TRUE(waitForRevision("B", 7));
  // The base of 7 equals the stored revision, so the patches are applied and the state moves on to
  // 8.
  fake.sendChange("B", Json{{"type", "patches"},
                            {"baseRevision", 7},
                            {"revision", 8},
                            {"patches", Json::array({{{"op", "add"},
                                                      {"path", {"latestThreadSettings"}},
                                                      {"value", {{"serviceTier", "fast"}}}}})}});
  ASSERT_TRUE(waitForRevision("B", 8));
  EXPECT_EQ(stored("B")->conversationState,
            chatgpt::testing::parsed(R"({"requests":[{"method":"item/fileChange/requestApproval","id":1}],
                "latestThreadSettings":{"serviceTier":"fast"}})"));
  // The handlers ran in order on both, approval seen again after the patch.
  ASSERT_TRUE(attentions->waitForCount(4));
  // Each change reports the attention first and the tier second. The snapshot has no settings,
  // hence "-"; the patch adds the tier and leaves the approval request in place, hence the second
  // "B:2".
  EXPECT_EQ(attentions->values(), (std::vector<std::string>{"B:2", "tier:-", "B:2", "tier:fast"}));

  // A list on a stale base drops the state and asks again.
  std::size_t follows = followingAfter(1).size();
  // The client is at 8 and these patches build on 7, so they cannot be applied. The client sends a
  // second "+B" without a "-B" before it, and holds no state until a snapshot arrives.
  fake.sendChange("B", Json{{"type", "patches"}, {"baseRevision", 7}, {"revision", 9}, {"patches", Json::array()}});
  ASSERT_TRUE(fake.waitFor([&](const std::vector<Json> &all) { return FakeChatGPTIPCServer::followingChanges(all).size() > follows; }));
  EXPECT_EQ(fake.followingChanges().back(), "+B");
  EXPECT_FALSE(stored("B").has_value());

  // A snapshot replaces whatever was stored, whatever its revision.
  fake.sendChange("B", Json{{"type", "snapshot"}, {"conversationState", Json::object()}, {"revision", 9}});
  ASSERT_TRUE(waitForRevision("B", 9));
  fake.sendChange("B", Json{{"type", "snapshot"}, {"conversationState", {{"x", 1}}}, {"revision", 3}});
  ASSERT_TRUE(waitForRevision("B", 3));

  // Patches for a thread that is not desired drop nothing and ask nothing.
  follows = fake.followingChanges().size();
  fake.sendChange("Z", Json{{"type", "patches"}, {"baseRevision", 1}, {"revision", 2}, {"patches", Json::array()}});
  // Sent after the patches for Z on the same link, so once revision 4 is stored, the client has
  // already dealt with Z.
  fake.sendChange("B", Json{{"type", "snapshot"}, {"conversationState", {{"x", 2}}}, {"revision", 4}});
  ASSERT_TRUE(waitForRevision("B", 4));
  EXPECT_EQ(fake.followingChanges().size(), follows);
}

TEST_F(ChatGPTIPCClientTest, FollowTimesOutAndRefusesASecondWaiter) {
  ASSERT_TRUE(connect().has_value());
  auto first = begin(client->follow("T", 4s));
  // The armed wait shows that the first follow is in place. The second one for the same thread is
  // then refused at once, without the clock moving.
  ASSERT_TRUE(deadlines.waitForArmed(4s));
  auto second = outcomeOf(begin(client->follow("T", 4s)));
  EXPECT_EQ(kindOf(second), F::ownerUnavailable);
  deadlines.advance(4s);
  auto result = outcomeOf(first);
  EXPECT_EQ(kindOf(result), F::ownerUnavailable);
  EXPECT_EQ(userText(result.error()), "The selected task is not loaded in ChatGPT");
}

TEST_F(ChatGPTIPCClientTest, AFollowTimerExpiresOnlyItsOwnWaiter) {
  ASSERT_TRUE(connect().has_value());
  fake.loadThread("T", Json{{"n", 1}}, 1);
  auto first = outcomeOf(begin(client->follow("T", 4s)));
  ASSERT_TRUE(first.has_value());
  // Keeps the fake from answering the second follow right away; it has to be still waiting when
  // the first timer fires.
  fake.unloadThread("T");
  deadlines.advance(2s);
  auto second = begin(client->follow("T", 4s));
  // The first follow was armed at 0 s and the second at 2 s, so their timers are due at 4 s and 6
  // s. The next advance reaches 4 s, where a timer that did not know its own waiter would fail the
  // second follow. Both waits last 4 s, hence the count of 2.
  ASSERT_TRUE(deadlines.waitForArmed(4s, 2));
  deadlines.advance(2s); // the first follow's timer fires now
  fake.sendChange("T", Json{{"type", "snapshot"}, {"conversationState", {{"n", 2}}}, {"revision", 2}});
  auto resolved = outcomeOf(second);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(*resolved, chatgpt::testing::parsed(R"({"n":2})"));
}

TEST_F(ChatGPTIPCClientTest, AMalformedSnapshotFailsTheWaiter) {
  ASSERT_TRUE(connect().has_value());
  auto waiting = begin(client->follow("T", 4s));
  // Without this wait the bad snapshot could reach the client before the follow has asked for one.
  ASSERT_TRUE(fake.waitFor([](const std::vector<Json> &all) { return !FakeChatGPTIPCServer::followingChanges(all).empty(); }));
  // The revision is a string where a number is needed. The waiter fails on the snapshot itself, as
  // the clock is not advanced here.
  fake.sendChange("T", Json{{"type", "snapshot"}, {"revision", "7"}, {"conversationState", {}}});
  EXPECT_EQ(kindOf(outcomeOf(waiting)), F::incompatibleResponse);
}

// ---- thread operations ----

class ChatGPTThreadOperationsTest : public ChatGPTIPCClientTest {
protected:
  // Counts from the oldest settings request of the test. A missing one fails the expectation and
  // gives a null value, so the test does not read past the end.
  Json settingsOf(std::size_t index = 0) {
    auto requests = fake.framesOf("thread-follower-update-thread-settings");
    EXPECT_GT(requests.size(), index);
    return requests.size() > index ? requests[index] : Json();
  }
};

TEST_F(ChatGPTThreadOperationsTest, SettingsRequestsCarryTheirEnvelope) {
  fake.loadThread("T", Json{{"latestModel", "gpt-x"}, {"latestReasoningEffort", "high"}}, 1);
  // There is no connect before this: the operation opens the link itself. The 4 s limit is
  // separate from the request's own timeout, which shows below as 10000 ms.
  ASSERT_TRUE(run(client->setModelAndEffort("T", "gpt-y", "low", 4s)).has_value());
  Json request = settingsOf();
  EXPECT_TRUE(core::Uuid::parse(request["requestId"].get<std::string>()).has_value());
  request.erase("requestId");
  EXPECT_EQ(request, Json::parse(R"({"type":"request","sourceClientId":"fake-client","version":1,
      "method":"thread-follower-update-thread-settings","timeoutMs":10000,
      "params":{"conversationId":"T","threadSettings":{"model":"gpt-y","effort":"low"}}})"));
  // T is not in the desired set, so the operation follows it for its own use and unfollows it
  // afterwards.
  EXPECT_EQ(followingAfter(2), (std::vector<std::string>{"+T", "-T"}));
  auto unfollow = fake.framesOf("thread-stream-following-changed").back();
  EXPECT_EQ(unfollow["params"], Json::parse(R"({"conversationId":"T","hostId":"local","following":false})"));
  EXPECT_EQ(unfollow["version"], 1);

  ASSERT_TRUE(run(client->setServiceTier("T", std::nullopt, 4s)).has_value());
  // No tier is sent as an explicit null; leaving the field out would be a different message.
  EXPECT_EQ(settingsOf(1)["params"]["threadSettings"], Json::parse(R"({"serviceTier":null})"));
  ASSERT_TRUE(run(client->setServiceTier("T", "fast", 4s)).has_value());
  EXPECT_EQ(settingsOf(2)["params"]["threadSettings"], Json::parse(R"({"serviceTier":"fast"})"));

  ASSERT_TRUE(run(client->setCollaborationMode("T", "plan", 4s)).has_value());
  // The caller gives just the mode. Model and effort are copied from latestModel and
  // latestReasoningEffort in the followed state, which still says gpt-x because the fake does not
  // apply the earlier change to it.
  EXPECT_EQ(settingsOf(3)["params"]["threadSettings"], Json::parse(R"({"collaborationMode":{"mode":"plan",
      "settings":{"model":"gpt-x","reasoning_effort":"high","developer_instructions":null}}})"));
}

TEST_F(ChatGPTThreadOperationsTest, AStoredStateIsReusedAndDroppedWhenUnfollowed) {
  fake.loadThread("T", Json{{"latestModel", "old"}}, 1);
  ASSERT_TRUE(run(client->updateFollowedThreads({"T"})).has_value());
  ASSERT_TRUE(waitForRevision("T", 1));
  // Desired: the stored state is reused, nothing more is followed or dropped.
  ASSERT_TRUE(run(client->setCollaborationMode("T", "plan", 4s)).has_value());
  EXPECT_EQ(fake.followingChanges(), (std::vector<std::string>{"+T"}));
  EXPECT_TRUE(stored("T").has_value());

  // Not desired any more: a stored state is still reused, then unfollowed
  // and dropped.
  ASSERT_TRUE(run(client->updateFollowedThreads({})).has_value());
  // The update's own unfollow must have been read before counting.
  EXPECT_EQ(followingAfter(2), (std::vector<std::string>{"+T", "-T"}));
  // The client stores a snapshot even for a thread it no longer follows, which gives the next
  // operation a state to reuse without a follow.
  fake.sendChange("T", Json{{"type", "snapshot"}, {"conversationState", {{"latestModel", "old"}}}, {"revision", 2}});
  ASSERT_TRUE(waitForRevision("T", 2));
  std::size_t before = fake.followingChanges().size();
  ASSERT_TRUE(run(client->setCollaborationMode("T", "default", 4s)).has_value());
  auto changes = followingAfter(before + 1);
  // One more broadcast, the "-T", means that no "+T" came before it: the operation worked from the
  // stored revision 2.
  ASSERT_EQ(changes.size(), before + 1);
  EXPECT_EQ(changes.back(), "-T");
  EXPECT_FALSE(stored("T").has_value());
}

TEST_F(ChatGPTThreadOperationsTest, CollaborationModeFollowsAfreshAfterAnUnconditionalCleanUp) {
  fake.loadThread("T", Json{{"latestModel", "first"}}, 1);
  ASSERT_TRUE(run(client->setModelAndEffort("T", "m", "e", 4s)).has_value());
  EXPECT_FALSE(stored("T").has_value());
  // A different model makes reuse visible: had the first operation left its state behind, the
  // request would still say "first".
  fake.loadThread("T", Json{{"latestModel", "fresh"}}, 2);
  ASSERT_TRUE(run(client->setCollaborationMode("T", "plan", 4s)).has_value());
  EXPECT_EQ(settingsOf(1)["params"]["threadSettings"]["collaborationMode"]["settings"]["model"], "fresh");
  EXPECT_EQ(followingAfter(4), (std::vector<std::string>{"+T", "-T", "+T", "-T"}));
}

TEST_F(ChatGPTThreadOperationsTest, SetPermissionsWaitsForTheProfile) {
  fake.loadThread("T", Json{{"latestThreadSettings", {{"permissions", "new"}}}}, 1);
  ASSERT_TRUE(run(client->setPermissions("T", "new", 4s)).has_value());
  // The loaded state already names the wanted profile, so the operation ends without arming a
  // poll.
  EXPECT_EQ(deadlines.armedCount(50ms), 0u) << "returns at the first look";
  EXPECT_EQ(settingsOf()["params"]["threadSettings"], Json::parse(R"({"permissions":"new"})"));

  fake.loadThread("U", Json{{"latestThreadSettings", {{"permissions", "old"}}}}, 1);
  auto waiting = begin(client->setPermissions("U", "new", 4s));
  // Polls of 50 ms fill 4 s in about 80 rounds. The cap of 100 leaves some room and still ends the
  // loop if the operation does not give up. The armed count keeps growing, so round n waits for
  // the nth poll.
  for (std::size_t poll = 1; poll <= 100 && waiting->values().empty(); ++poll) {
    ASSERT_TRUE(deadlines.waitForArmed(50ms, poll));
    deadlines.advance(50ms);
  }
  auto result = outcomeOf(waiting);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(userText(result.error()), "Codex did not apply permission profile new");
  EXPECT_EQ(followingAfter(4).back(), "-U");

  // A patch that names the profile while it waits ends the wait.
  fake.loadThread("V", Json{{"latestThreadSettings", {{"permissions", "old"}}}}, 1);
  // Counted before the call: its first poll may be armed before this thread
  // looks again.
  std::size_t pollsBefore = deadlines.armedCount(50ms);
  auto patched = begin(client->setPermissions("V", "new", 4s));
  ASSERT_TRUE(deadlines.waitForArmed(50ms, pollsBefore + 1));
  fake.sendChange("V", Json{{"type", "patches"},
                            {"baseRevision", 1},
                            {"revision", 2},
                            {"patches", Json::array({{{"op", "replace"},
                                                      {"path", {"latestThreadSettings", "permissions"}},
                                                      {"value", "new"}}})}});
  // The patch has to be stored before the clock moves, or the next poll would still find "old".
  ASSERT_TRUE(waitForRevision("V", 2));
  deadlines.advance(50ms);
  EXPECT_TRUE(outcomeOf(patched).has_value());
}

TEST_F(ChatGPTThreadOperationsTest, ApprovalsAnswerTheNewestRequest) {
  struct Case {
    const char *name;
    Json requests;
    CodexApprovalDecision decision;
    const char *method;
    Json params; // without conversationId
  };
  // The kind of request selects the method of the answer. Commands and files take a decision word;
  // permissions take a set of grants, empty when declined or when none were requested, and
  // otherwise a copy of what was requested. The request id keeps its JSON type, "r1" as a string
  // and 7 as a number.
  const Case cases[] = {
      {"command accept", Json::array({{{"method", "item/commandExecution/requestApproval"}, {"id", "r1"}}}),
       CodexApprovalDecision::approve, "thread-follower-command-approval-decision",
       Json{{"requestId", "r1"}, {"decision", "accept"}}},
      {"file decline", Json::array({{{"method", "item/fileChange/requestApproval"}, {"id", 7}}}),
       CodexApprovalDecision::decline, "thread-follower-file-approval-decision",
       Json{{"requestId", 7}, {"decision", "decline"}}},
      {"permissions decline",
       Json::array({{{"method", "item/permissions/requestApproval"}, {"id", 2}, {"params", {{"permissions", {{"net", true}}}}}}}),
       CodexApprovalDecision::decline, "thread-follower-permissions-request-approval-response",
       Json{{"requestId", 2}, {"response", {{"permissions", Json::object()}, {"scope", "turn"}}}}},
      {"permissions approve with none requested",
       Json::array({{{"method", "item/permissions/requestApproval"}, {"id", 3}}}), CodexApprovalDecision::approve,
       "thread-follower-permissions-request-approval-response",
       Json{{"requestId", 3}, {"response", {{"permissions", Json::object()}, {"scope", "turn"}}}}},
      {"permissions approve",
       Json::array({{{"method", "item/permissions/requestApproval"}, {"id", 4}, {"params", {{"permissions", {{"net", true}}}}}}}),
       CodexApprovalDecision::approve, "thread-follower-permissions-request-approval-response",
       Json{{"requestId", 4}, {"response", {{"permissions", {{"net", true}}}, {"scope", "turn"}}}}},
  };
  std::size_t changes = 0;
  for (const auto &c : cases) {
    // Looking up the request and answering it are two operations, each with its own follow and
    // unfollow, so the total is 4 after the first case and 20 after the fifth.
    changes += 4;
    fake.loadThread("T", approvalState(c.requests), 1);
    auto pending = run(client->pendingApprovalRequest("T", 4s));
    ASSERT_TRUE(pending.has_value()) << c.name;
    auto answered = run(client->respondToApproval("T", c.decision, pending->requestID, 4s));
    ASSERT_TRUE(answered.has_value()) << c.name;
    auto sent = fake.framesOf(c.method);
    ASSERT_FALSE(sent.empty()) << c.name;
    Json expected = c.params;
    expected["conversationId"] = "T";
    EXPECT_EQ(sent.back()["params"], expected) << c.name;
    EXPECT_EQ(sent.back()["version"], 1) << c.name;
    EXPECT_EQ(followingAfter(changes).back(), "-T") << c.name;
  }
}

TEST_F(ChatGPTThreadOperationsTest, ApprovalFailures) {
  fake.loadThread("T", approvalState(Json::array({{{"method", "item/commandExecution/requestApproval"}, {"id", "12"}}})), 1);
  // The pending id is the string "12" and the caller names the number 12. Ids are compared with
  // their type, so nothing matches and no decision is sent, yet the thread is still unfollowed.
  auto mismatched = run(client->respondToApproval("T", CodexApprovalDecision::approve, ClientValue::number(12), 4s));
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error().kind, F::noApprovalRequest);
  EXPECT_TRUE(fake.framesOf("thread-follower-command-approval-decision").empty());
  EXPECT_EQ(followingAfter(2), (std::vector<std::string>{"+T", "-T"}));

  // A request is pending here, but it asks for input, which an accept or decline cannot answer;
  // the text therefore differs from the one for no request at all.
  fake.loadThread("I", approvalState(Json::array({{{"method", "item/tool/requestUserInput"}, {"id", 1}}})), 1);
  auto input = run(client->pendingApprovalRequest("I", 4s));
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(userText(input.error()), "This request needs a response in ChatGPT");

  fake.setReply("thread-follower-command-approval-decision", Json{{"resultType", "failure"}, {"error", "Gone"}});
  // Without an id the pending request is answered whatever its id. T still has the state loaded at
  // the top of the test.
  auto refused = run(client->respondToApproval("T", CodexApprovalDecision::decline, std::nullopt, 4s));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(userText(refused.error()), "Gone");
  EXPECT_EQ(followingAfter(6).back(), "-T");
}

TEST_F(ChatGPTThreadOperationsTest, AnOperationWhileTheApplicationIsClosedSendsNothing) {
  // The directory does not exist either, and this still counts as the application not running.
  makeClient((fake.home() / "closed" / "ipc.sock").string());
  auto result = run(client->setModelAndEffort("T", "m", "e", 4s));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(userText(result.error()), "ChatGPT is not running");
  EXPECT_EQ(fake.connections(), 0u);
}

TEST_F(ChatGPTThreadOperationsTest, AFollowTimeoutUnfollowsAndFails) {
  // T is not loaded in the fake, so no snapshot comes and the operation stays in its follow until
  // the clock reaches 4 s.
  auto waiting = begin(client->setModelAndEffort("T", "m", "e", 4s));
  ASSERT_TRUE(deadlines.waitForArmed(4s));
  deadlines.advance(4s);
  auto result = outcomeOf(waiting);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, F::ownerUnavailable);
  // The unfollow is sent although the follow failed, and the settings request is not sent at all.
  ASSERT_TRUE(fake.waitFor([](const std::vector<Json> &all) { return FakeChatGPTIPCServer::followingChanges(all).size() == 2; }));
  EXPECT_EQ(fake.followingChanges(), (std::vector<std::string>{"+T", "-T"}));
  EXPECT_TRUE(fake.framesOf("thread-follower-update-thread-settings").empty());
}

TEST_F(ChatGPTIPCClientTest, ReleasingTheClientWithARequestWaitingCallsNothingLater) {
  ASSERT_TRUE(connect().has_value());
  fake.setReply("hang", std::nullopt);
  auto waiting = beginRequest("hang");
  (void)lastRequestID("hang");
  std::weak_ptr<ChatGPTIPCClient> weak = client;
  client.reset();
  // The waiting operation keeps the client; the link ending releases both.
  fake.closeConnection();
  EXPECT_EQ(kindOf(outcomeOf(waiting)), F::connectionClosed);
  queue.sync();
  // Passes the request's 10 s limit after the request has already failed, so a timer left behind
  // would show up as a second result.
  deadlines.advance(10s);
  // Anything the advance put on the queue has to run before the checks, or a late call could go
  // unseen.
  queue.sync();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(waiting->values().size(), 1u);
}

} // namespace
} // namespace vesk::clients
