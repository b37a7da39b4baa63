/*
 * Drives the bridge over a runtime with a scripted test adapter and checks that states, action
 * results and dictation outcomes come through it. Each test describes the adapter's replies as a
 * JSON scenario, make() installs it and wraps the runtime, and the test pumps the main executor
 * until the expected callback has run. Time is virtual, so the timeout case advances the clock
 * instead of waiting. TearDown has to drain the runtime and its queue before the members go.
 */
#include "adapters/ExternalHostClientAdapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/testing/RecordingTechniqueHandler.h"
#include "adapters/testing/TestAdapterBundle.h"
#include "automation/StdioProcessChannel.h"
#include "automation/testing/PumpedExecutor.h"
#include "clients/HostClientAdapterRegistry.h"
#include "core/EventLoop.h"
#include "core/JsonCoding.h"

namespace external_host_client_adapter_tests {
namespace {

using namespace vesk;
using namespace std::chrono_literals;
using adapters::ExternalAdapter;
using adapters::ExternalHostClientAdapter;
using adapters::testing::TestAdapterBundle;
using domain::ClientStateSnapshot;
using nlohmann::json;

constexpr const char *ownID = "com.example.tool";

// Each snapshot has mapping revision 7, which the state test reads back through the bridge;
// sequence and detail tell the snapshots apart.
json snapshotJSON(std::uint64_t sequence, const std::string &detail) {
  return {{"clientID", ownID}, {"servicePhase", "ready"}, {"detail", detail}, {"resources", json::array()},
          {"behaviorStates", json::object()}, {"mappingRevision", 7}, {"sequence", sequence}};
}

// The real runtime over the test adapter, on a pumped main executor whose
// clock is virtual, with the bridge around it.
class ExternalHostClientAdapterTest : public ::testing::Test {
protected:
  void TearDown() override {
    if (bridge) {
      bridge->stop();
      // A use count of 1 means that only the bridge still holds the runtime, so no pending task
      // keeps it alive.
      main.pumpUntil([&] { return bridge->runtime().use_count() == 1; });
    }
    // Timers set for the kill grace come due here, as the virtual clock does not move by itself.
    main.advance(automation::StdioProcessChannel::killGrace);
    bridge.reset();
    // The first sync waits for the work already queued, the second for work which that work queued
    // in turn. What they posted to the main executor runs last.
    queue.sync();
    queue.sync();
    main.runUntilIdle();
  }

  void make(const json &scenario) {
    bundle = std::make_unique<TestAdapterBundle>(scenario);
    auto runtime = ExternalAdapter::make(bundle->installed(true), bundle->dataDirectory(), handler,
                                         adapters::AdapterProcessDependencies(queue, main, main));
    bridge = std::make_shared<ExternalHostClientAdapter>(std::move(runtime));
  }

  // Declared first so that it is destroyed last: the runtime and its work on the queue refer to
  // it.
  automation::testing::PumpedExecutor main;
  core::SerialQueue queue{"external host client adapter"};
  std::shared_ptr<adapters::testing::RecordingTechniqueHandler> handler =
      std::make_shared<adapters::testing::RecordingTechniqueHandler>();
  std::unique_ptr<TestAdapterBundle> bundle;
  std::shared_ptr<ExternalHostClientAdapter> bridge;
};

TEST_F(ExternalHostClientAdapterTest, StatesReachTheCallbackSetOnTheBridgeAndPublishingWithoutOneDoesNothing) {
  json scenario = {{"methods", {{"adapter.refresh", {{"result", snapshotJSON(1, "Ready")}}}}}};
  json pushed;
  pushed["json"] = {{"method", "adapter.state"}, {"params", snapshotJSON(2, "Pushed")}};
  scenario["atStart"] = json::array();
  scenario["atStart"].push_back(pushed);
  make(scenario);

  // Nothing is set: publishing reaches no one and changes nothing.
  const ClientStateSnapshot before = bridge->state();
  bridge->publishState();
  EXPECT_EQ(bridge->runtime()->onState, nullptr);
  EXPECT_EQ(bridge->state(), before);

  // The callback refers to this local, so it is cleared before the test body ends.
  std::vector<ClientStateSnapshot> told;
  bridge->setOnState([&](const ClientStateSnapshot &state) { told.push_back(state); });
  bridge->start();
  // Waits for the pushed detail, not for a number of states, since others may be reported before
  // it.
  ASSERT_TRUE(main.pumpUntil([&] {
    for (const auto &state : told)
      if (state.detail == "Pushed")
        return true;
    return false;
  }));
  EXPECT_EQ(bridge->state(), bridge->runtime()->state());
  EXPECT_EQ(bridge->mappingRevision(), 7u);

  // No pumping follows the publish: the callback runs before publishState returns, so exactly one
  // more state is there at once.
  const std::size_t count = told.size();
  bridge->publishState();
  ASSERT_EQ(told.size(), count + 1);
  EXPECT_EQ(told.back(), bridge->runtime()->state());
  // The stop in the teardown may still report a state.
  bridge->setOnState(nullptr);
}

TEST_F(ExternalHostClientAdapterTest, TheRegistryFilesTheBridgeUnderTheAdaptersClientIDWithItselfAsDictationTarget) {
  // The adapter is not started here; the manifest and its behaviours come from the installed
  // bundle alone.
  make(json::object());
  EXPECT_EQ(bridge->manifest(), bundle->manifest().client);
  EXPECT_TRUE(bridge->supports("tool.open"));
  EXPECT_FALSE(bridge->supports("tool.close"));

  clients::HostClientAdapterRegistry registry;
  ASSERT_TRUE(registry.registerAdapter(ExternalHostClientAdapter::registration(bridge)));
  EXPECT_EQ(registry.adapter(domain::ClientID(ownID)), bridge);
  const auto *registration = registry.registration(domain::ClientID(ownID));
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(registration->dictationTarget.get(), static_cast<clients::ClientDictationTarget *>(bridge.get()));
  registry.unregisterAdapter(domain::ClientID(ownID));
}

TEST_F(ExternalHostClientAdapterTest, AnActionOfAnotherClientIsAFailedResultNotAFailedCall) {
  make(json::object());
  std::vector<domain::ClientActionResult> results;
  bridge->setOnActionResult([&](const domain::ClientActionResult &result) { results.push_back(result); });
  domain::ClientAction action;
  action.clientID = domain::ClientID("com.example.other");
  // The adapter supports this behaviour, so the foreign client id is what makes the action fail.
  action.behaviorID = "tool.open";
  const core::Uuid requestID = core::Uuid::random();
  bridge->perform(action, requestID);
  // perform returns nothing; the outcome arrives through the result callback and is matched by its
  // request id.
  ASSERT_TRUE(main.pumpUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results[0].requestID, requestID);
  EXPECT_FALSE(results[0].success);
  EXPECT_EQ(results[0].detail, "Wrong adapter");
}

TEST_F(ExternalHostClientAdapterTest, DictationStepsAnswerWithTheAdaptersValuesOrItsFailureUnchanged) {
  // One scenario covers three outcomes: prepare echoes the transcript it was sent, deliver fails
  // with a code and a message, and capture gives no reply.
  make({{"methods",
         {{"adapter.refresh", {{"result", snapshotJSON(1, "Ready")}}},
          {"adapter.dictation.capture", {{"none", true}}},
          {"adapter.dictation.prepare", {{"result", {{"prepared", "$params.transcript"}}}}},
          {"adapter.dictation.deliver", {{"error", {{"code", "targetNotFound"}, {"message", "The field is gone"}}}}}}}});
  bridge->start();
  ASSERT_TRUE(main.pumpUntil([&] { return bridge->state().servicePhase == domain::ClientServicePhase::ready; }));

  const domain::ClientValue target = vesk::json::decode<domain::ClientValue>(R"({"field":"composer"})").value();
  // The optional tells whether the completion ran, the result inside it whether the request
  // succeeded, hence the double dereference below.
  std::optional<clients::AdapterResult<domain::ClientValue>> prepared;
  bridge->prepareTranscript("hello", target, core::Uuid::random(),
                            [&](clients::AdapterResult<domain::ClientValue> result) { prepared = std::move(result); });
  ASSERT_TRUE(main.pumpUntil([&] { return prepared.has_value(); }));
  ASSERT_TRUE(*prepared) << prepared->error().detail;
  EXPECT_EQ(**prepared, vesk::json::decode<domain::ClientValue>(R"({"prepared":"hello"})").value());

  std::optional<clients::AdapterResult<void>> delivered;
  bridge->deliverTranscript("hello", target, std::nullopt, core::Uuid::random(),
                            [&](clients::AdapterResult<void> result) { delivered = std::move(result); });
  ASSERT_TRUE(main.pumpUntil([&] { return delivered.has_value(); }));
  ASSERT_FALSE(*delivered);
  EXPECT_EQ(delivered->error().kind, domain::ClientActionFailure::targetNotFound);
  EXPECT_EQ(delivered->error().detail, "The field is gone");

  // A capture the adapter never answers ends with the time limit.
  std::optional<clients::AdapterResult<domain::ClientValue>> captured;
  // Timers of the same length may be armed already, so the request's own shows as one more than
  // before.
  const std::size_t armedBefore = main.armedCount(15s);
  bridge->captureDictationTarget(core::Uuid::random(),
                                 [&](clients::AdapterResult<domain::ClientValue> result) { captured = std::move(result); });
  // The clock may move only once the timer is armed, or its 15 s would count from the later time.
  ASSERT_TRUE(main.pumpUntilArmed(15s, armedBefore + 1));
  // After 14 s the limit is still one second away, so nothing may have arrived; the further second
  // reaches 15 s exactly.
  main.advance(14s);
  main.runUntilIdle();
  EXPECT_FALSE(captured.has_value());
  main.advance(1s);
  ASSERT_TRUE(main.pumpUntil([&] { return captured.has_value(); }));
  ASSERT_FALSE(*captured);
  EXPECT_EQ(captured->error().kind, domain::ClientActionFailure::timeout);
  EXPECT_EQ(captured->error().detail, "The adapter request timed out: adapter.dictation.capture did not answer within 15 s");
}

} // namespace
} // namespace external_host_client_adapter_tests
