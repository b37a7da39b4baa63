/*
 * Drives listThreads and listPermissionProfiles against a fake runtime that answers from a JSON
 * script. A test builds its answers, mostly with pageText, and calls startClient before using the
 * client. It then runs the task on mainQueue while the test thread waits on a Recorder. Checks
 * look at both ends: the value that came back, and the requests the fake wrote to its record. That
 * record is removed at each start, so request counts cover one script.
 */
#include "clients/codex/CodexThreadListing.h"

#include <gtest/gtest.h>

#include "automation/testing/PumpedExecutor.h"
#include "automation/testing/AutomationTestSupport.h"
#include "clients/codex/testing/CodexTestSupport.h"
#include "core/EventLoop.h"
#include "test_support/Recorder.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using namespace std::chrono_literals;
using domain::ClientValue;
using vesk::clients::codex::testing::FakeCodexBundle;
using vesk::clients::codex::testing::jsonValue;

// The parameters of the first page, as the runtime must receive them.
const char *const firstPageParams = R"({
    "sourceKinds":["cli","vscode","exec","appServer","subAgent","subAgentReview","subAgentCompact",
                   "subAgentThreadSpawn","subAgentOther","unknown"],
    "sortKey":"recency_at","sortDirection":"desc","limit":100,"archived":false,"useStateDbOnly":true})";

// Adds a cursor to the first page's parameters and changes nothing else, so comparing a request
// with this also proves that the sort, limit and filters stayed the same on later pages.
ClientValue withCursor(const std::string &cursor) {
  ClientValue::Object params = *jsonValue(firstPageParams).asObject();
  params["cursor"] = ClientValue::string(cursor);
  return ClientValue::object(std::move(params));
}

// A thread/list answer written by the fake, "$ID" and "$CALL" filled in.
std::string pageText(const std::string &result) {
  // The id is written before the result, the order the quick head test passes; the test about
  // repeated pages depends on it.
  std::string line = R"({"id":$ID,"result":)" + result + "}\n";
  std::string escaped;
  // The line becomes a string inside the script's own JSON, so it needs one more level of
  // escaping. A cursor written as \n in a page goes into the script as \\n, reaches the client as
  // \n, and is decoded there to a real newline.
  for (char c : line) {
    if (c == '"' || c == '\\')
      escaped += '\\';
    escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return R"({"text":")" + escaped + R"("})";
}

// Two queues keep the sides apart: the client works on clientQueue, the awaiting caller on
// mainQueue. Time limits run on deadlines, which a test moves by hand.
class CodexThreadListingTest : public ::testing::Test {
protected:
  void SetUp() override { bundle.installFake(); }
  void TearDown() override { stopClient(); }

  // A fresh runtime on `script`, its records of earlier runs gone.
  void startClient(const std::string &script) {
    // The order matters: the old client stops before its record is removed, and the script is in
    // place before the new runtime starts. The loop over cases relies on this to restart within
    // one test.
    stopClient();
    // Removing a file that does not exist is no error, which covers the first start.
    std::filesystem::remove(bundle.resources() / "fake-received.jsonl");
    bundle.writeScript(script);
    client = CodexAppServerClient::make(CodexAppServerClientDependencies(bundle.workspace(), clientQueue, deadlines));
    ASSERT_TRUE(run(client->start()));
  }
  // Does nothing without a client, so the first start and a TearDown after an earlier stop are
  // both fine.
  void stopClient() {
    if (!client)
      return;
    EXPECT_TRUE(begin(client->stop())->waitForCount(1));
    client.reset();
    clientQueue.sync();
  }

  // Runs `task` on the service's side, as the refresh would, and waits for it.
  template <class T>
  T run(core::Task<T> task) {
    auto outcome = begin(std::move(task));
    EXPECT_TRUE(outcome->waitForCount(1));
    auto values = outcome->values();
    // Throws when no outcome came in time or the task itself failed. A failed listing does not
    // throw: T is then a result type, and the error comes back inside it for the test to inspect.
    if (values.empty() || !values.front())
      throw std::runtime_error("the task ended without a value");
    return *values.front();
  }
  template <class T>
  std::shared_ptr<vesk::testing::Recorder<core::TaskResult<T>>> begin(core::Task<T> task) {
    // Does not wait, so a test can move the clock while the task is pending. The callback shares
    // ownership of the recorder, which therefore stays alive even if the caller drops it.
    auto outcome = std::make_shared<vesk::testing::Recorder<core::TaskResult<T>>>();
    core::start(mainQueue, std::move(task), [outcome](core::TaskResult<T> result) { outcome->add(std::move(result)); });
    return outcome;
  }

  // The params of every request with `method` that the runtime received.
  std::vector<ClientValue> paramsSent(const std::string &method) {
    std::vector<ClientValue> sent;
    for (const auto &line : bundle.received()) {
      const auto &message = *line.asObject();
      // A JSON-RPC message without an id is a notification, not a request, and is left out.
      if (message.contains("id") && message.at("method") == ClientValue::string(method))
        sent.push_back(message.at("params"));
    }
    return sent;
  }

  // Members are destroyed from the last to the first: the client handle goes before the queues and
  // the clock it was given, and the bundle goes last.
  FakeCodexBundle bundle;
  vesk::automation::testing::PumpedExecutor deadlines;
  core::SerialQueue clientQueue{"codex listing client"};
  core::SerialQueue mainQueue{"codex listing main"};
  std::shared_ptr<CodexAppServerClient> client;
};

// The script's one answer serves all calls, with $CALL counting them, so there is always another
// cursor and only the page limit can end the listing. The spaces around the cursor would reveal
// any trimming.
TEST_F(CodexThreadListingTest, AnEndlessCursorStopsAfterTwentyRequestsThatDifferOnlyByTheCursor) {
  startClient(R"({"methods":{"thread/list":[)" +
              pageText(R"({"data":[{"id":"t$CALL"}],"nextCursor":" c$CALL "})") + "]}}");
  auto threads = run(listThreads(client));
  ASSERT_TRUE(threads) << threads.error().description();

  std::vector<ClientValue> expectedThreads;
  std::vector<ClientValue> expectedParams{jsonValue(firstPageParams)};
  // Request 1 has no cursor and its answer gives " c1 ", which request 2 carries. Request 20
  // carries " c19 "; its answer adds t20, but " c20 " is never sent. That makes 20 threads and 20
  // requests.
  for (int page = 1; page <= 20; ++page) {
    expectedThreads.push_back(jsonValue(R"({"id":"t)" + std::to_string(page) + R"("})"));
    if (page < 20)
      expectedParams.push_back(withCursor(" c" + std::to_string(page) + " "));
  }
  EXPECT_EQ(threads->threads(), expectedThreads) << "the 20th page's threads are included";
  EXPECT_EQ(paramsSent("thread/list"), expectedParams) << "the cursor goes back exactly as received";
}

TEST_F(CodexThreadListingTest, APageOfAnotherShapeEndsTheListingOrAddsNothingWithoutAnError) {
  struct Case {
    const char *story;
    std::vector<std::string> pages; // one answer per request; the last repeats
    const char *threads;
    std::size_t requests;
  };
  // Two rules are told apart here. An object whose data is not an array adds no threads, yet its
  // cursor still leads on; a result that is not an object ends the listing. A cursor counts when
  // it is a string with something besides white space, so the number 2 ends it.
  const Case cases[] = {
      {"a blank cursor ends it", {R"({"data":[{"id":"a"}],"nextCursor":"   "})"}, R"([{"id":"a"}])", 1},
      {"white space and newlines are blank", {R"({"data":[{"id":"a"}],"nextCursor":"\n\t "})"}, R"([{"id":"a"}])", 1},
      {"an empty cursor ends it", {R"({"data":[{"id":"a"}],"nextCursor":""})"}, R"([{"id":"a"}])", 1},
      {"a numeric cursor ends it", {R"({"data":[{"id":"a"}],"nextCursor":2})"}, R"([{"id":"a"}])", 1},
      {"no cursor ends it", {R"({"data":[{"id":"a"}]})"}, R"([{"id":"a"}])", 1},
      {"data as an object adds nothing but its cursor is followed",
       {R"({"data":{"id":"a"},"nextCursor":"c"})", R"({"data":[{"id":"b"}]})"}, R"([{"id":"b"}])", 2},
      {"data as null adds nothing but its cursor is followed",
       {R"({"data":null,"nextCursor":"c"})", R"({"data":[{"id":"b"}]})"}, R"([{"id":"b"}])", 2},
      {"a page that is an array ends it with the pages before",
       {R"({"data":[{"id":"a"}],"nextCursor":"c"})", R"([{"id":"b"}])"}, R"([{"id":"a"}])", 2},
      {"a page that is a string ends it with the pages before",
       {R"({"data":[{"id":"a"}],"nextCursor":"c"})", R"("done")"}, R"([{"id":"a"}])", 2},
      {"a null first page gives nothing", {"null"}, "[]", 1},
      {"elements of any kind and repeats are kept as they came",
       {R"({"data":[1,"x",{"id":"a"}],"nextCursor":"c"})", R"({"data":[{"id":"a"},null]})"},
       R"([1,"x",{"id":"a"},{"id":"a"},null])", 2},
  };
  for (const auto &c : cases) {
    std::string calls;
    // Each page becomes an answer list of its own, one per call: two pages p and q give [[p],[q]].
    for (const auto &page : c.pages)
      calls += (calls.empty() ? "[" : ",[") + pageText(page) + "]";
    startClient(R"({"calls":{"thread/list":[)" + calls + "]}}");
    auto threads = run(listThreads(client));
    ASSERT_TRUE(threads) << c.story;
    EXPECT_EQ(ClientValue::array(threads->threads()), jsonValue(c.threads)) << c.story;
    // The count shows whether a cursor was followed, which the threads alone might not tell.
    EXPECT_EQ(paramsSent("thread/list").size(), c.requests) << c.story;
  }
}

TEST_F(CodexThreadListingTest, APageAnsweredAsBeforeIsTheSameValueAndAChangedOneIsReadAgain) {
  const std::string first = pageText(R"({"data":[{"id":"a","name":"One"}],"nextCursor":"c"})");
  const std::string second = pageText(R"({"data":[{"id":"b"}]})");
  const std::string renamed = pageText(R"({"data":[{"id":"a","name":"Two"}],"nextCursor":"c"})");
  // Six answers for three listings of two pages: the first listing takes answers 1 and 2, the
  // second 3 and 4, the third 5 and 6. Only answer 5, the renamed thread, differs from its earlier
  // counterparts.
  startClient(R"({"calls":{"thread/list":[[)" + first + "],[" + second + "],[" + first + "],[" + second + "],[" +
              renamed + "],[" + second + "]]}}");
  auto before = run(listThreads(client));
  auto quiet = run(listThreads(client));
  auto changed = run(listThreads(client));
  ASSERT_TRUE(before && quiet && changed);
  ASSERT_EQ(before->pages().size(), 2u);
  ASSERT_EQ(quiet->pages().size(), 2u);
  ASSERT_EQ(changed->pages().size(), 2u);

  EXPECT_EQ(quiet->pages()[0], before->pages()[0]) << "the same first page, not decoded again";
  // The two pages alternate, so remembering just the latest answer would never match; this holds
  // because the second page, asked with cursor "c", is remembered separately.
  EXPECT_EQ(quiet->pages()[1], before->pages()[1]) << "each page is kept with its own parameters";
  EXPECT_EQ(*quiet, *before);

  EXPECT_NE(changed->pages()[0], before->pages()[0]);
  EXPECT_EQ(changed->threads(), (std::vector<ClientValue>{jsonValue(R"({"id":"a","name":"Two"})"),
                                                          jsonValue(R"({"id":"b"})")}));
  // The renamed page still hands out cursor "c", so the second request and its answer are as
  // before and that page stays equal. One changed page is enough to make the listings differ.
  EXPECT_EQ(changed->pages()[1], before->pages()[1]);
  EXPECT_NE(*changed, *before);
  EXPECT_EQ(paramsSent("thread/list").size(), 6u) << "the runtime is still asked every time";
}

// The answer is spelled out by hand because pageText puts the id first.
TEST_F(CodexThreadListingTest, AnAnswerNotWrittenIdFirstIsReadAsAnyOther) {
  // Valid JSON-RPC in another order: the quick head test does not pass it,
  // so it is decoded every time, and still listed.
  startClient(R"({"methods":{"thread/list":[{"text":"{\"result\":{\"data\":[{\"id\":\"a\"}]},\"id\":$ID}\n"}]}})");
  // The second round matters: an answer seen before must be listed again just like the first time.
  for (int round = 0; round < 2; ++round) {
    auto threads = run(listThreads(client));
    ASSERT_TRUE(threads) << threads.error().description();
    EXPECT_EQ(threads->threads(), std::vector<ClientValue>{jsonValue(R"({"id":"a"})")}) << round;
  }
}

TEST_F(CodexThreadListingTest, AnErrorOnTheThirdPageDropsTheFirstTwoAndIsReportedAsItCame) {
  startClient(R"({"calls":{"thread/list":[[)" + pageText(R"({"data":[{"id":"a"}],"nextCursor":"c1"})") + "],[" +
              pageText(R"({"data":[{"id":"b"}],"nextCursor":"c2"})") +
              R"(],[{"error":{"message":"state db unavailable","code":-32603}}]]}})");
  auto threads = run(listThreads(client));
  // A listing is all or nothing: threads a and b were already received, but the caller gets just
  // the error.
  ASSERT_FALSE(threads);
  EXPECT_EQ(threads.error().kind, CodexAppServerFailure::rpc);
  EXPECT_EQ(threads.error().description(), "state db unavailable");
  // Exactly three requests also means that the failed page was not asked for again.
  EXPECT_EQ(paramsSent("thread/list"),
            (std::vector<ClientValue>{jsonValue(firstPageParams), withCursor("c1"), withCursor("c2")}));
}

TEST_F(CodexThreadListingTest, APageThatNeverAnswersTimesOutAfterTwentySecondsOnTheClientsClock) {
  startClient(R"({"calls":{"thread/list":[[)" + pageText(R"({"data":[{"id":"a"}],"nextCursor":"c"})") +
              R"(],[{"hold":"never"}]]}})");
  // Counted before the listing begins, so 20-second limits armed while the client started are not
  // mistaken for those of the pages.
  std::size_t armedBefore = deadlines.armedCount(20s);
  // Uses begin because run would block here, before the clock could be moved.
  auto listing = begin(listThreads(client));
  // The second new limit proves that page one was answered and page two is waiting. Moving the
  // clock sooner could time out the first page instead.
  ASSERT_TRUE(deadlines.waitForArmed(20s, armedBefore + 2)) << "each page has a limit of its own";
  deadlines.advance(20s);
  ASSERT_TRUE(listing->waitForCount(1));
  auto threads = listing->values().front();
  // Two layers: the task itself ended normally, and the listing it returned holds the failure.
  ASSERT_TRUE(threads);
  ASSERT_FALSE(*threads);
  EXPECT_EQ(threads->error().kind, CodexAppServerFailure::timeout);
}

TEST_F(CodexThreadListingTest, PermissionProfilesAreAskedOnceForTheFolderAsGivenAndTheResultComesBackRaw) {
  startClient(R"({"calls":{"permissionProfile/list":[[{"result":{"profiles":[{"id":"p"}],"nextCursor":"more"}}],
                                         [{"error":{"message":"no such folder"}}]]}})");
  // The outer spaces and the ".." would disappear if the path were trimmed or normalised; the
  // request below must still contain them.
  const std::string folder = " /work/My Project/../x/ ";
  auto profiles = run(listPermissionProfiles(client, folder));
  ASSERT_TRUE(profiles) << profiles.error().description();
  EXPECT_EQ(*profiles, jsonValue(R"({"profiles":[{"id":"p"}],"nextCursor":"more"})"))
      << "no \"data\" is needed, and the cursor is not followed";
  // The second call takes the script's second answer. The folder is not checked beforehand: the
  // refusal comes from the runtime.
  auto refused = run(listPermissionProfiles(client, "/missing"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().description(), "no such folder");
  // Two calls, two requests: the cursor "more" in the first result caused no third.
  EXPECT_EQ(paramsSent("permissionProfile/list"),
            (std::vector<ClientValue>{
                ClientValue::object({{"cwd", ClientValue::string(folder)}, {"limit", ClientValue::number(100)}}),
                ClientValue::object({{"cwd", ClientValue::string("/missing")}, {"limit", ClientValue::number(100)}})}));
}

} // namespace
