#pragma once

// What every agent client's adapter (AgentClientAdapter.h) must do, as one
// typed GoogleTest suite that each client's tests instantiate once, with a
// description of the client:
//
//   struct ClaudeAdapterClient {
//     using Adapter = ClaudeClientAdapter;    // the adapter under test
//     using Entry = RecordingClaudeEntry;     // a RecordingAgentServiceEntry
//     using Snapshot = domain::ClaudeStateSnapshot;
//     static domain::ClientID client();
//     static std::string name();              // "Claude", as its failures say
//     static Snapshot published();            // two tasks at least
//     static void select(Snapshot &, const std::string &taskID);
//     static std::shared_ptr<Adapter> make(std::shared_ptr<Entry>, ClientJoystick &, core::ManualExecutor &,
//                                          Snapshot);
//     static typename Adapter::Action opening(std::int64_t position, std::string taskID,
//                                             std::uint64_t mappingRevision, bool focusWindow);
//     static typename Adapter::Action newTask();
//     // A failed result of the service that answers a task moved meanwhile,
//     // with the service's own code for it.
//     static ServiceResult movedTask(const core::Uuid &, std::string message,
//                                    std::optional<domain::AgentTaskPreview>);
//     static std::string movedTaskCode();
//     static std::vector<domain::ClientAction> unsupportedActions();
//     static std::vector<std::string> notAdvertised();
//     static std::shared_ptr<EntryInterface> goneServiceEntry();  // the host's entry over no service
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Claude, AgentClientAdapterContract, ClaudeAdapterClient);
//
// Include it in one test file of a binary only.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "clients/AgentClientAdapter.h"
#include "clients/testing/RecordingJoystick.h"
#include "core/Executor.h"

namespace vesk::clients::testing {

// An agent client's service entry that notes each call and takes or refuses
// actions as told; a client's own recording entry adds the rest of its
// entry.
template <class Entry>
class RecordingAgentServiceEntry : public Entry {
public:
  void start() override { calls.push_back("start"); }
  void stop() override { calls.push_back("stop"); }
  bool perform(typename Entry::Action action, const core::Uuid &requestID) override {
    if (!present)
      return false;
    performed.emplace_back(std::move(action), requestID);
    return true;
  }

  // False: the service has gone, and every action is refused.
  bool present = true;
  std::vector<std::pair<typename Entry::Action, core::Uuid>> performed;
  std::vector<std::string> calls;
};

// {"focusWindow": member}, an action's value.
inline domain::ClientValue focusWindowValue(domain::ClientValue member) {
  return domain::ClientValue::object({{"focusWindow", std::move(member)}});
}

// A controller's action on `client`'s `behaviorID`.
inline domain::ClientAction agentClientAction(domain::ClientID client, std::string behaviorID) {
  domain::ClientAction action;
  action.clientID = std::move(client);
  action.behaviorID = std::move(behaviorID);
  return action;
}

template <class Client>
class AgentClientAdapterContract : public ::testing::Test {
protected:
  using Adapter = typename Client::Adapter;
  using Snapshot = typename Client::Snapshot;

  std::shared_ptr<Adapter> make(Snapshot snapshot = Client::published()) {
    auto made = Client::make(service, joystick, main, std::move(snapshot));
    made->setOnState([this](const domain::ClientStateSnapshot &state) { states.push_back(state); });
    made->setOnActionResult([this](const domain::ClientActionResult &result) { results.push_back(result); });
    return made;
  }

  domain::ClientAction clientAction(std::string behaviorID) const {
    return agentClientAction(Client::client(), std::move(behaviorID));
  }

  // What `performAction` does with one action: the result it answered at
  // once, or the service's action it handed on.
  struct Outcome {
    std::optional<domain::ClientActionResult> immediate;
    std::optional<typename Adapter::Action> handed;
  };
  Outcome run(Adapter &adapter, const domain::ClientAction &clientAction) {
    Outcome outcome;
    const auto before = service->performed.size();
    adapter.performAction(clientAction, core::Uuid::random(),
                          [&](const domain::ClientActionResult &result) { outcome.immediate = result; });
    if (service->performed.size() > before)
      outcome.handed = service->performed.back().first;
    return outcome;
  }

  core::ManualExecutor main;
  std::shared_ptr<typename Client::Entry> service = std::make_shared<typename Client::Entry>();
  RecordingJoystick joystick;
  std::vector<domain::ClientStateSnapshot> states;
  std::vector<domain::ClientActionResult> results;
};

TYPED_TEST_SUITE_P(AgentClientAdapterContract);

TYPED_TEST_P(AgentClientAdapterContract, ImmediateFailuresAreCheckedInOrderAndNeverReachTheService) {
  using Client = TypeParam;
  using F = domain::ClientActionFailure;
  auto adapter = this->make();
  const domain::ClientID client = Client::client();
  const std::uint64_t revision = adapter->mappingRevision();
  const std::string listed = adapter->state().resources.front().id;
  struct Case {
    const char *name;
    domain::ClientAction action;
    domain::ClientID answeredTo;
    std::string detail;
    F failure;
  };
  std::vector<Case> cases;
  // Another client's action is refused before its mapping is looked at.
  auto wrongClient = this->clientAction("resource.open");
  wrongClient.clientID = domain::ClientID("another-client");
  wrongClient.targetID = listed;
  wrongClient.expectedMappingRevision = revision + 1;
  cases.push_back({"another client's", wrongClient, wrongClient.clientID, "Wrong adapter", F::unknownClient});
  // The dispatcher refuses a behaviour the manifest lacks before this; the
  // adapter still puts a stale mapping first.
  auto staleUnsupported = this->clientAction("unknown.behaviour");
  staleUnsupported.expectedMappingRevision = revision - 1;
  cases.push_back({"stale and unsupported", staleUnsupported, client, "Task mapping changed; refresh and try again",
                   F::verificationFailed});
  auto staleOpen = this->clientAction("resource.open");
  staleOpen.targetID = listed;
  staleOpen.expectedMappingRevision = revision + 1;
  cases.push_back({"stale, opening a listed task", staleOpen, client, "Task mapping changed; refresh and try again",
                   F::verificationFailed});
  auto notListed = this->clientAction("resource.open");
  notListed.targetID = "not-listed";
  notListed.expectedMappingRevision = revision;
  cases.push_back(
      {"opening a task not listed", notListed, client, Client::name() + " task not found", F::targetNotFound});
  cases.push_back({"opening no task", this->clientAction("resource.open"), client, Client::name() + " task not found",
                   F::targetNotFound});
  for (const auto &unsupported : Client::unsupportedActions())
    cases.push_back({"unsupported", unsupported, client, Client::name() + " does not support " + unsupported.behaviorID,
                     F::unsupportedAction});

  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.action.behaviorID);
    const auto outcome = this->run(*adapter, c.action);
    ASSERT_TRUE(outcome.immediate);
    EXPECT_EQ(outcome.immediate->clientID, c.answeredTo);
    EXPECT_FALSE(outcome.immediate->success);
    EXPECT_EQ(outcome.immediate->detail, c.detail);
    EXPECT_EQ(outcome.immediate->failure, c.failure);
    EXPECT_FALSE(outcome.immediate->resultingState);
    EXPECT_FALSE(outcome.immediate->taskPreview);
  }
  EXPECT_TRUE(this->service->performed.empty());
  EXPECT_EQ(adapter->waitingCompletionCount(), 0u);
}

TYPED_TEST_P(AgentClientAdapterContract, OpeningAListedTaskHandsItsPositionOnAndTheResultCarriesTheStateAtDelivery) {
  using Client = TypeParam;
  auto adapter = this->make();
  const std::uint64_t revision = adapter->mappingRevision();
  const std::string second = adapter->state().resources.at(1).id;
  auto open = this->clientAction("resource.open");
  open.targetID = second;
  open.expectedMappingRevision = revision;
  open.value = focusWindowValue(domain::ClientValue::boolean(false));
  const auto requestID = core::Uuid::random();
  adapter->perform(open, requestID);
  ASSERT_EQ(this->service->performed.size(), 1u);
  EXPECT_EQ(this->service->performed[0].first, Client::opening(1, second, revision, false));
  EXPECT_EQ(this->service->performed[0].second, requestID);
  EXPECT_TRUE(this->results.empty());
  EXPECT_EQ(adapter->waitingCompletionCount(), 1u);

  // A newer snapshot arrives before the result; the result shows it, not
  // the state the service attached.
  auto newer = Client::published();
  newer.sequence += 1;
  Client::select(newer, second);
  adapter->snapshotChanged(newer);
  const domain::AgentTaskPreview preview{second, "Title", "Done", std::nullopt, std::nullopt};
  const auto serviceResult = Client::movedTask(requestID, "The task moved", preview);
  adapter->deliverResult(serviceResult);

  ASSERT_EQ(this->results.size(), 1u);
  const auto &result = this->results[0];
  EXPECT_EQ(result.requestID, requestID);
  EXPECT_EQ(result.clientID, Client::client());
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.detail, "The task moved");
  EXPECT_EQ(result.failure, domain::ClientActionFailure::targetNotFound);
  ASSERT_TRUE(result.resultingState);
  EXPECT_EQ(*result.resultingState, adapter->state());
  EXPECT_EQ(result.resultingState->sequence, newer.sequence);
  EXPECT_EQ(result.resultingState->selectedResourceID, second);
  EXPECT_EQ(result.taskPreview, preview);
  EXPECT_EQ(adapter->waitingCompletionCount(), 0u);

  // A second result for the same request has nobody waiting.
  std::vector<std::tuple<core::Uuid, bool, std::optional<std::string>>> unclaimed;
  adapter->setOnUnclaimedResult([&](const core::Uuid &id, bool success, const std::optional<std::string> &code) {
    unclaimed.emplace_back(id, success, code);
  });
  adapter->deliverResult(serviceResult);
  EXPECT_EQ(this->results.size(), 1u);
  ASSERT_EQ(unclaimed.size(), 1u);
  EXPECT_EQ(unclaimed[0], std::make_tuple(requestID, false, std::optional<std::string>(Client::movedTaskCode())));
}

TYPED_TEST_P(AgentClientAdapterContract, AnActionForAGoneServiceIsDroppedWithoutAResult) {
  using Client = TypeParam;
  auto adapter = this->make();
  this->service->present = false;
  adapter->perform(this->clientAction("newTask"), core::Uuid::random());
  EXPECT_EQ(adapter->waitingCompletionCount(), 0u);
  EXPECT_TRUE(this->results.empty());

  // The host's entry over a service that has gone takes nothing.
  auto entry = Client::goneServiceEntry();
  EXPECT_FALSE(entry->perform(Client::newTask(), core::Uuid::random()));
  entry->start();
  entry->stop();
}

TYPED_TEST_P(AgentClientAdapterContract, JoystickInputReachesTheJoystickForPointerAndScrollOnly) {
  using Client = TypeParam;
  auto adapter = this->make();
  auto input = [](std::string behavior, domain::ClientInteractionType type, std::optional<double> x,
                  std::optional<double> y) {
    return joystickInput(Client::client(), std::move(behavior), type, x, y);
  };
  using T = domain::ClientInteractionType;
  adapter->handleRealtime(input("client.joystick.pointer", T::joystickMove, 3, 4));
  adapter->handleRealtime(input("client.joystick.scroll", T::joystickMove, std::nullopt, -0.5));
  adapter->handleRealtime(input("client.joystick.pointer", T::joystickMove, std::nan(""), 0.5));
  adapter->handleRealtime(input("client.joystick.pointer", T::joystickRelease, std::nullopt, std::nullopt));
  adapter->handleRealtime(input("client.joystick.scroll", T::joystickRelease, std::nullopt, std::nullopt));
  adapter->handleRealtime(input("client.joystick.pointer", T::press, 1, 1));
  adapter->handleRealtime(input("client.navigationJoystick", T::joystickMove, 1, 0));
  adapter->handleRealtime(input("client.joystick.arrow", T::joystickRelease, std::nullopt, std::nullopt));
  EXPECT_EQ(this->joystick.calls, (std::vector<std::string>{"pointer 0.600000,0.800000", "scroll 0.000000,-0.500000",
                                                            "pointer 0.000000,0.000000", "cancelWatchdog", "stop",
                                                            "cancelWatchdog", "stop"}));
}

TYPED_TEST_P(AgentClientAdapterContract, ANewSnapshotIsPublishedAndTheLifecycleGoesToTheService) {
  using Client = TypeParam;
  auto adapter = this->make();
  auto next = Client::published();
  next.sequence += 1;
  next.mappingRevision += 1;
  adapter->snapshotChanged(next);
  ASSERT_EQ(this->states.size(), 1u);
  EXPECT_EQ(this->states[0].sequence, next.sequence);
  EXPECT_EQ(adapter->state(), this->states[0]);
  EXPECT_EQ(adapter->mappingRevision(), next.mappingRevision);
  adapter->publishState();
  EXPECT_EQ(this->states.size(), 2u);

  adapter->start();
  adapter->refresh();
  this->main.runUntilIdle();
  adapter->stop();
  EXPECT_EQ(this->service->calls, (std::vector<std::string>{"start", "refresh", "stop"}));
  for (const auto &behavior : adapter->manifest().behaviors)
    EXPECT_TRUE(adapter->supports(behavior.id)) << behavior.id;
  for (const auto &behavior : Client::notAdvertised())
    EXPECT_FALSE(adapter->supports(behavior)) << behavior;
  bool answered = false;
  adapter->asset({}, [&](AdapterResult<std::optional<domain::ClientAsset>> asset) {
    answered = asset.has_value() && !asset->has_value();
  });
  EXPECT_TRUE(answered) << "no assets";
}

REGISTER_TYPED_TEST_SUITE_P(AgentClientAdapterContract, ImmediateFailuresAreCheckedInOrderAndNeverReachTheService,
                            OpeningAListedTaskHandsItsPositionOnAndTheResultCarriesTheStateAtDelivery,
                            AnActionForAGoneServiceIsDroppedWithoutAResult,
                            JoystickInputReachesTheJoystickForPointerAndScrollOnly,
                            ANewSnapshotIsPublishedAndTheLifecycleGoesToTheService);

} // namespace vesk::clients::testing
