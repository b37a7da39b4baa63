#pragma once

// What the adapters of the agent clients (Claude's and Codex's) share, on
// the adapter kit (AgentClientAdapterKit.h): the controller's view of one
// service. The adapter keeps the snapshot the service last published and
// decides everything from it at the moment of the call: which controller
// actions become the service's actions, in one order of refusals, and the
// client results the service's results turn into, carrying the client state
// at delivery. Beyond that snapshot it keeps only the completions of the
// actions the service is still working on.
//
// A client's adapter derives from it with its service's snapshot, entry
// and result types and adds only what is its own: its state for
// controllers, its refresh, how it opens a listed task, and the mapping of
// its other behaviours.
//
// Everything runs on the main executor. The service belongs to the host
// program and is reached through an entry that holds it weakly
// (WeakAgentServiceEntry); the callbacks the service gets hold the adapter
// weakly.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/AgentClientAdapterKit.h"
#include "clients/ClientBehaviorStates.h"
#include "clients/ClientJoystick.h"
#include "clients/HostClientAdapter.h"
#include "core/Uuid.h"
#include "domain/AgentTaskPreview.h"
#include "domain/ClientAction.h"
#include "domain/ClientID.h"
#include "domain/ClientManifest.h"
#include "domain/ClientStateSnapshot.h"
#include "domain/ControllerActionResult.h"

namespace vesk::clients {

// The position of the task with this id in a published list of tasks (each
// with an `id`); none without an id or for one not listed.
template <class Tasks>
std::optional<std::size_t> agentTaskPosition(const Tasks &tasks, const std::optional<std::string> &taskID) {
  if (!taskID)
    return std::nullopt;
  for (std::size_t index = 0; index < tasks.size(); ++index)
    if (tasks[index].id == *taskID)
      return index;
  return std::nullopt;
}

// The action opening the task the action's target names in a published list
// of tasks: an `Opening` made of the task's position, its id, the mapping
// revision and the action's focus flag; none when the task is not listed.
template <class Opening, class Tasks>
std::optional<Opening> agentTaskOpening(const Tasks &tasks, const domain::ClientAction &action,
                                        std::uint64_t mappingRevision) {
  const auto position = agentTaskPosition(tasks, action.targetID);
  if (!position)
    return std::nullopt;
  return Opening{static_cast<std::int64_t>(*position), *action.targetID, mappingRevision,
                 focusWindowFlag(action.value)};
}

// The resources controllers see for a published list of agent tasks: each
// task's id, title, working folder as the subtitle, and update time, in
// the phase `phase` gives for the task's own.
template <class Tasks, class Phase>
std::vector<domain::ClientResource> agentTaskResources(const Tasks &tasks, Phase phase) {
  std::vector<domain::ClientResource> resources;
  resources.reserve(tasks.size());
  for (const auto &task : tasks) {
    domain::ClientResource resource;
    resource.id = task.id;
    resource.title = task.title;
    resource.subtitle = task.cwd;
    resource.updatedAt = task.updatedAt;
    resource.phase = phase(task.phase);
    resources.push_back(std::move(resource));
  }
  return resources;
}

// What of the client state an agent client decides itself: its service's
// phase, the version of what it drives, its tasks as resources and the
// selected one, and whether fast mode is on.
struct AgentClientStateParts {
  domain::ClientServicePhase servicePhase = domain::ClientServicePhase::unavailable;
  std::optional<std::string> runtimeVersion;
  std::vector<domain::ClientResource> resources;
  std::optional<std::string> selectedResourceID;
  bool isFastModeEnabled = false;
};

// The client state controllers see for an agent service's snapshot: the
// client's own parts, and what every agent snapshot holds alike (the
// service's detail, the mapping revision, the model, effort and permission
// choices, the sequence).
template <class Snapshot>
domain::ClientStateSnapshot agentClientState(domain::ClientID client, const Snapshot &snapshot,
                                             AgentClientStateParts own) {
  domain::ClientStateSnapshot state;
  state.clientID = std::move(client);
  state.servicePhase = own.servicePhase;
  state.detail = snapshot.service.detail;
  state.runtimeVersion = std::move(own.runtimeVersion);
  state.resources = std::move(own.resources);
  state.selectedResourceID = std::move(own.selectedResourceID);
  state.mappingRevision = snapshot.mappingRevision;
  state.behaviorStates =
      clientBehaviorStates(snapshot.modelCatalog, snapshot.selectedModelID, snapshot.selectedReasoningEffort,
                           snapshot.permissionCatalog, snapshot.selectedPermissionID, own.isFastModeEnabled);
  state.sequence = snapshot.sequence;
  return state;
}

// What an agent client's adapter asks of its service, at the least; a
// client's entry adds the rest (its refresh).
template <class ServiceAction>
class AgentServiceEntry {
public:
  using Action = ServiceAction;
  virtual ~AgentServiceEntry() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Hands the action over; false when the service is gone, and the action
  // is then dropped: no result will come for it.
  virtual bool perform(Action action, const core::Uuid &requestID) = 0;
};

// The entry of a service the host program owns, held weakly: nothing
// reaches a service that has gone. A client's weak entry derives from it
// with its own entry (`Entry`) and adds the rest of that entry.
template <class Entry, class Service>
class WeakAgentServiceEntry : public Entry {
public:
  explicit WeakAgentServiceEntry(std::weak_ptr<Service> service) : service_(std::move(service)) {}

  void start() override {
    withService([](Service &service) { service.start(); });
  }
  void stop() override {
    withService([](Service &service) { service.stop(); });
  }

protected:
  // Calls `call` with the service while it lives; whether it did.
  template <class Call>
  bool withService(Call call) const {
    auto service = service_.lock();
    if (!service)
      return false;
    call(*service);
    return true;
  }
  const std::weak_ptr<Service> &weakService() const { return service_; }

private:
  std::weak_ptr<Service> service_;
};

// `Snapshot` is what the service publishes (with its `mappingRevision`),
// `Entry` the client's AgentServiceEntry, `Result` what the service answers
// an action with (with its `requestID`, `success`, `message` and
// `failure`).
template <class Snapshot, class Entry, class Result>
class AgentClientAdapter : public HostClientAdapter,
                           public std::enable_shared_from_this<AgentClientAdapter<Snapshot, Entry, Result>> {
public:
  using Action = typename Entry::Action;

  AgentClientAdapter(const AgentClientAdapter &) = delete;
  AgentClientAdapter &operator=(const AgentClientAdapter &) = delete;

  domain::ClientManifest manifest() const final { return manifest_; }
  std::uint64_t mappingRevision() const final { return published_.mappingRevision; }
  bool supports(std::string_view behaviorID) const final { return kit_.supports(behaviorID); }
  void setOnState(StateCallback callback) final { onState_ = std::move(callback); }
  void setOnActionResult(ActionResultCallback callback) final { onActionResult_ = std::move(callback); }
  void setOnUnclaimedResult(UnclaimedResultCallback callback) final { onUnclaimedResult_ = std::move(callback); }
  // The server names no client, so the adapter starts and stops the
  // service it stands for.
  void start() final { service_->start(); }
  void stop() final { service_->stop(); }
  void publishState() final {
    if (onState_)
      onState_(this->state());
  }
  void perform(const domain::ClientAction &action, const core::Uuid &requestID) final {
    std::weak_ptr<AgentClientAdapter> weak = this->weak_from_this();
    performAction(action, requestID, [weak](const domain::ClientActionResult &result) {
      auto self = weak.lock();
      if (self && self->onActionResult_)
        self->onActionResult_(result);
    });
  }
  // Only the pointer and scroll joystick; nothing is answered.
  void handleRealtime(const domain::ClientRealtimeAction &action) final { kit_.handleJoystick(action); }
  // An agent client has no assets.
  void asset(const domain::ClientAssetRequest &request,
             AdapterCompletion<std::optional<domain::ClientAsset>> completion) final {
    static_cast<void>(request);
    completion(std::optional<domain::ClientAsset>{});
  }

  // Exactly one result through `completion`: at once for the failures the
  // snapshot decides, later through `deliverResult` otherwise, or never
  // when the service has gone. The refusals come in this order: an action
  // for another client, one made on another mapping than the published one
  // (whatever it asked for: the controller must refresh first), a task to
  // open that is not listed, a behaviour the client has no action for.
  void performAction(const domain::ClientAction &action, const core::Uuid &requestID,
                     ActionResultCallback completion) {
    if (auto refused = agentActionRefusal(action, requestID, client_, published_.mappingRevision))
      return completion(std::move(*refused));
    std::optional<Action> serviceAction;
    if (action.behaviorID == "resource.open") {
      serviceAction = openTask(action);
      if (!serviceAction)
        return completion(agentTaskNotFound(client_, requestID, name_));
    } else {
      serviceAction = behaviorAction(action);
      if (!serviceAction)
        return completion(unsupported(action, requestID));
    }
    // Parked first: a service may answer before the hand-over returns.
    kit_.park(requestID, std::move(completion));
    if (!service_->perform(std::move(*serviceAction), requestID))
      kit_.drop(requestID);
  }
  // The service's action for a behaviour other than "resource.open"; none
  // when the client has none for it.
  virtual std::optional<Action> behaviorAction(const domain::ClientAction &action) const = 0;

  // Publishes the service's new snapshot and reports the client state.
  void snapshotChanged(const Snapshot &snapshot) {
    snapshotArriving(snapshot);
    published_ = snapshot;
    publishState();
  }
  // Hands a service's result to the completion waiting for its request,
  // with the client state now (not the service's own copy in the result);
  // with nobody waiting, the unclaimed-result callback hears of it.
  void deliverResult(const Result &result) {
    kit_.deliver(client_, result, preview(result), [this] { return this->state(); }, onUnclaimedResult_);
  }

  const Snapshot &published() const { return published_; }
  std::size_t waitingCompletionCount() const { return kit_.waitingCount(); }

protected:
  // `manifest` is the client's manifest as the host ships it, `name` the
  // client's name in the failures it answers itself ("Claude task not
  // found"), `published` the service's snapshot at the time. The joystick
  // must outlive the adapter.
  AgentClientAdapter(domain::ClientManifest manifest, std::shared_ptr<Entry> service, ClientJoystick &joystick,
                     domain::ClientID client, std::string name, Snapshot published)
      : manifest_(std::move(manifest)), kit_(manifest_, joystick), service_(std::move(service)),
        client_(std::move(client)), name_(std::move(name)), published_(std::move(published)) {}

  Entry &service() const { return *service_; }

  // The action opening the listed task the action's target names; none
  // when it names none.
  virtual std::optional<Action> openTask(const domain::ClientAction &action) const = 0;
  // The task preview a result carries.
  virtual std::optional<domain::AgentTaskPreview> preview(const Result &result) const = 0;
  // The failure of a behaviour the client has no action for.
  virtual domain::ClientActionResult unsupported(const domain::ClientAction &action,
                                                 const core::Uuid &requestID) const {
    return agentUnsupportedBehavior(client_, requestID, name_, action.behaviorID);
  }
  // Told of a new snapshot before it is published.
  virtual void snapshotArriving(const Snapshot &next) { static_cast<void>(next); }

private:
  domain::ClientManifest manifest_;
  AgentClientAdapterKit kit_;
  std::shared_ptr<Entry> service_;
  domain::ClientID client_;
  std::string name_;
  Snapshot published_;
  StateCallback onState_;
  ActionResultCallback onActionResult_;
  UnclaimedResultCallback onUnclaimedResult_;
};

// Points the service's snapshots and results at the adapter, which the
// service's callbacks hold weakly.
template <class Service, class Adapter>
void connectAgentClientAdapter(Service &service, const std::shared_ptr<Adapter> &adapter) {
  std::weak_ptr<Adapter> weak = adapter;
  service.onSnapshot = [weak](const auto &snapshot) {
    if (auto self = weak.lock())
      self->snapshotChanged(snapshot);
  };
  service.onActionResult = [weak](const auto &result) {
    if (auto self = weak.lock())
      self->deliverResult(result);
  };
}

} // namespace vesk::clients
