/*
 * Publishes a running picture of Cursor's tasks and carries out client actions against the Cursor
 * application, answering by request ID. A refresh polls the lifecycle log observer, reads the task
 * index on the worker executor and returns to the main executor, where completeRefresh() and
 * apply() turn the outcome into a new snapshot. Actions enter through perform() and dispatch(),
 * run as coroutines that call agents_, and end in a reported result. Both paths share
 * indexedResources_, the full list used to look tasks up, and state_, whose resources are a
 * shorter prefix of it. Members are read and changed on the main executor; the worker gets copies
 * or shared pointers. Tasks and the timer hold weak_from_this(), so the service must be owned by a
 * shared_ptr before start().
 */
#include "clients/cursor/CursorIntegrationService.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <utility>

#include "clients/AgentClientAdapterKit.h"
#include "clients/InstalledDesktopClientVersion.h"
#include "core/EnumNames.h"
#include "core/JsonCoding.h"
#include "core/Unicode.h"
#include "platform/bundle/ApplicationBundle.h"
#include "platform/settings/UserDefaults.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

namespace {

using domain::ClientActionFailure;
using domain::ClientResourcePhase;
using domain::ClientServicePhase;
using domain::CursorIntegrationError;

// The approve and decline IDs serve both as keys of the published behaviorStates and as the IDs
// dispatch() matches, so the two uses must stay the same text.
constexpr const char *approveBehavior = "approval.approve";
constexpr const char *declineBehavior = "approval.decline";
constexpr const char *joystickBehavior = "client.navigationJoystick";
// Sent with a timeout failure wherever navigationBody() finds that its task was cancelled.
constexpr const char *supersededDetail = "Superseded by a newer Cursor navigation action";

// Adapts CursorComposerHeaderIndex to the CursorTaskIndex interface by plain forwarding, so the
// service can be given another index through Parts.
class ComposerHeaderTaskIndex final : public CursorTaskIndex {
public:
  // The projects root is derived from the home folder even when the database path comes from
  // somewhere else.
  ComposerHeaderTaskIndex(const std::filesystem::path &database, const std::filesystem::path &home)
      : index_(database, CursorComposerHeaderIndex::projectsRootInHome(home)) {}
  CursorTaskDataResult<std::shared_ptr<const std::vector<domain::ClientResource>>>
  entries(std::int64_t limit, const std::set<std::string> &active,
          const std::map<std::string, double> &acknowledged) const override {
    return index_.sharedEntries(limit, active, acknowledged);
  }
  CursorTaskDataResult<std::optional<std::string>> selectedComposerID() const override {
    return index_.selectedComposerID();
  }
  CursorTaskDataResult<domain::AgentTaskPreview> preview(const std::string &composerID, bool isActive,
                                                         const std::optional<CursorRunTiming> &timing) const override {
    return index_.preview(composerID, isActive, timing);
  }

private:
  CursorComposerHeaderIndex index_;
};

// The stored acknowledgements: a map of numbers only, else none at all.
std::map<std::string, double> readAcknowledgements(platform::UserDefaults &defaults) {
  auto stored = defaults.value(CursorIntegrationService::acknowledgementsKey);
  std::map<std::string, double> acknowledged;
  // A missing value or one that is not an object counts as nothing acknowledged, which leaves
  // completed tasks unread.
  if (!stored || !stored->is_object())
    return acknowledged;
  for (const auto &[id, value] : stored->items()) {
    // Returning a fresh map drops the entries already copied: {"a": 5, "b": "x"} gives an empty
    // map, not {"a": 5}.
    if (!value.is_number())
      return {};
    acknowledged[id] = value.get<double>();
  }
  return acknowledged;
}

// Four failures have a phase of their own; the rest, such as targetNotFound, fall to failed.
ClientServicePhase phaseFor(ClientActionFailure failure) {
  switch (failure) {
  case ClientActionFailure::unavailable:
    return ClientServicePhase::unavailable;
  case ClientActionFailure::permissionDenied:
    return ClientServicePhase::permissionRequired;
  case ClientActionFailure::authenticationRequired:
    return ClientServicePhase::authenticationRequired;
  case ClientActionFailure::incompatibleVersion:
    return ClientServicePhase::incompatible;
  default:
    return ClientServicePhase::failed;
  }
}

// Leaves resources and the selection empty, so applying the result clears the published task list.
// indexedResources_ is not touched and keeps the last list that was read.
CursorInspection failedInspection(const CursorTaskDataError &error, std::optional<std::string> version) {
  CursorInspection inspection;
  inspection.version = std::move(version);
  // integrationError() yields null when the error is of another kind; then there is no failure
  // code to map and the phase is plainly failed.
  if (const auto *own = error.integrationError()) {
    inspection.phase = phaseFor(own->failure);
    inspection.detail = own->description();
  } else {
    inspection.phase = ClientServicePhase::failed;
    inspection.detail = error.description();
  }
  return inspection;
}

// Used both to publish whether approval is available and to accept an approval action, so what is
// offered and what is accepted follow one rule.
bool needsAttention(ClientResourcePhase phase) {
  return phase == ClientResourcePhase::waitingForApproval || phase == ClientResourcePhase::waitingForInput;
}

// Returns a pointer into the given vector, or null. It is valid only while that vector is
// unchanged, so callers copy the ID or title out before starting a coroutine. With duplicate IDs
// the first match wins.
const domain::ClientResource *findResource(const std::vector<domain::ClientResource> &resources, const std::string &id) {
  auto found = std::find_if(resources.begin(), resources.end(), [&](const auto &resource) { return resource.id == id; });
  return found == resources.end() ? nullptr : &*found;
}

// Translates composer failures to the client's codes. Three different ways of losing the target
// become targetNotFound, so the enum name placed in the detail text is what still tells them
// apart.
ClientActionFailure clientFailure(domain::DictationActionFailure failure) {
  using D = domain::DictationActionFailure;
  switch (failure) {
  case D::unavailable:
    return ClientActionFailure::unavailable;
  case D::composerUnavailable:
  case D::targetChanged:
  case D::focusedFieldUnavailable:
    return ClientActionFailure::targetNotFound;
  case D::accessibilityDenied:
    return ClientActionFailure::permissionDenied;
  case D::insertionUnverified:
  case D::submissionUnverified:
    return ClientActionFailure::verificationFailed;
  case D::controllerBusy:
    return ClientActionFailure::controllerBusy;
  default:
    return ClientActionFailure::internalFailure;
  }
}

} // namespace

// Named, not file-local: the action tasks' frames hold it.
namespace cursor_actions {

// A failure's text and code for a result, as the Cursor actions report it.
struct FailureReport {
  // Stays at internalFailure for the error kinds that carry no client code, among them a task
  // error.
  ClientActionFailure failure = ClientActionFailure::internalFailure;
  std::string detail;
  // Set only from a task error whose kind is cancelled; navigationBody() reads it to report a
  // superseded action.
  bool cancelled = false;
};

// Visits the error variant and fills in what that alternative offers. actionTask is true from
// actionBody() and false from navigationBody(); it changes only how a dictation failure is told.
FailureReport reportFor(const CursorAgentsError &error, bool actionTask) {
  FailureReport report;
  std::visit(
      [&](const auto &cause) {
        using E = std::decay_t<decltype(cause)>;
        if constexpr (std::is_same_v<E, CursorIntegrationError>) {
          report.failure = cause.failure;
          report.detail = cause.description();
        } else if constexpr (std::is_same_v<E, domain::DictationActionFailure>) {
          // An action maps insertionUnverified to verificationFailed with a full sentence. A
          // navigation keeps internalFailure and gives just the enum name.
          if (actionTask) {
            report.failure = clientFailure(cause);
            report.detail = "Cursor composer action failed: " + std::string(core::enumName(cause));
          } else {
            report.detail = std::string(core::enumName(cause));
          }
        } else if constexpr (std::is_same_v<E, core::TaskError>) {
          report.cancelled = cause.kind == core::TaskFailure::cancelled;
          report.detail = cause.message();
        } else {
          // The remaining alternatives need a description data member; a new one in the variant
          // without it fails to compile here.
          report.detail = cause.description;
        }
      },
      error);
  return report;
}

} // namespace cursor_actions

using cursor_actions::reportFor;

namespace {

core::Unexpected<CursorAgentsError> cursorError(ClientActionFailure failure, std::string message) {
  return core::Unexpected<CursorAgentsError>(CursorIntegrationError{failure, std::move(message)});
}

// Merges the two layers an awaited agent call returns: the outer one fails when the task itself
// failed, the inner one when the agent reported an error. Callers then have one result to test.
template <class T>
CursorAgentsResult<T> flatten(core::TaskResult<CursorAgentsResult<T>> result) {
  if (!result)
    return core::Unexpected<CursorAgentsError>(result.error());
  return std::move(*result);
}

} // namespace

// Carries what the worker found back to the main executor, so that inspect() need not touch the
// service.
struct CursorIntegrationService::Outcome {
  // Indexed: the refresh completes with these; else `inspection` applies
  // as it is.
  bool indexed = false;
  std::optional<std::string> version;
  // Kept as the index's shared pointer, not as a copy, because completeRefresh() compares pointers
  // to notice an unchanged list.
  std::shared_ptr<const std::vector<domain::ClientResource>> resources;
  std::optional<std::string> selected;
  CursorInspection inspection;
};

std::shared_ptr<const CursorTaskIndex> cursorComposerHeaderTaskIndex(const std::filesystem::path &home) {
  return std::make_shared<ComposerHeaderTaskIndex>(CursorComposerHeaderIndex::databaseInHome(home), home);
}

// Moves only the database to the given folder; the projects root still follows home.
std::shared_ptr<const CursorTaskIndex> cursorComposerHeaderTaskIndex(const std::filesystem::path &home,
                                                                     const std::filesystem::path &cursorFolder) {
  return std::make_shared<ComposerHeaderTaskIndex>(CursorComposerHeaderIndex::databaseInFolder(cursorFolder), home);
}

// Builds the service inside a shared_ptr, which the weak_from_this() calls in start() and the
// action runners rely on.
std::shared_ptr<CursorIntegrationService> CursorIntegrationService::make(domain::ClientManifest manifest,
                                                                         Environment environment, Parts parts) {
  return std::make_shared<CursorIntegrationService>(std::move(manifest), std::move(environment), std::move(parts));
}

CursorIntegrationService::CursorIntegrationService(domain::ClientManifest manifest, Environment environment,
                                                   Parts parts)
    : manifest_(std::move(manifest)), environment_(std::move(environment)), agents_(std::move(parts.agents)),
      observer_(std::move(parts.lifecycleObserver)), index_(std::move(parts.index)),
      realtimeHandler_(std::move(parts.realtimeHandler)) {
  for (const auto &behavior : manifest_.behaviors)
    behaviorIDs_.insert(behavior.id);
  // The observer is required: refreshBody() and stop() call it without a null test, whereas the
  // index below has a default.
  assert(observer_);
  // An injected index is used as given. Otherwise the database is sought under dataFolder if one
  // is set, else under the home folder.
  if (!index_)
    index_ = environment_.dataFolder.empty()
                 ? cursorComposerHeaderTaskIndex(environment_.home)
                 : cursorComposerHeaderTaskIndex(environment_.home, environment_.dataFolder);
  state_.clientID = domain::ClientID::cursor();
  // Until a refresh changes this phase, client.focus and dictation are refused, since both ask for
  // ready.
  state_.servicePhase = ClientServicePhase::starting;
  state_.detail = "Inspecting Cursor";
  // With no resources and no selection this still lists both approval behaviors, marked
  // unavailable, so the first snapshot has the same keys as later ones.
  state_.behaviorStates = approvalStates({}, std::nullopt);
  acknowledged_ = std::make_shared<const std::map<std::string, double>>(readAcknowledgements(environment_.defaults));
}

CursorIntegrationService::~CursorIntegrationService() {
  // A refresh holds the service weakly while it waits, so destruction can happen with one under
  // way; cancelling tells it that its work is no longer wanted.
  if (refreshTask_)
    refreshTask_->cancel();
  if (navigationTask_)
    navigationTask_->cancel();
}

// ---- Lifecycle and refresh --------------------------------------------------

void CursorIntegrationService::start() {
  // The catch-up refresh is launched before the timer is armed, so the first one to run is the one
  // that reads the existing logs.
  startRefresh(true);
  pollingTimer_ = std::make_unique<core::Timer>(environment_.main);
  // The callback holds the service weakly. A strong pointer would form a cycle, as the service
  // owns the timer, and neither would be freed.
  pollingTimer_->armRepeating(pollingInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->refresh();
  });
}

void CursorIntegrationService::stop() {
  // Cancel first, then reset. With refreshTask_ empty, a refresh that is still waiting no longer
  // matches it when it resumes, and gives up without publishing.
  if (refreshTask_)
    refreshTask_->cancel();
  refreshTask_.reset();
  if (navigationTask_)
    navigationTask_->cancel();
  navigationTask_.reset();
  pollingTimer_.reset();
  latestTimingByComposerID_.clear();
  // Capturing the observer in the completion keeps it alive until its reset has finished, even if
  // the service goes away meanwhile. state_ is left as it was and nothing is published.
  core::start(environment_.main, observer_->reset(), [observer = observer_](core::TaskResult<void>) {});
}

void CursorIntegrationService::refresh() { startRefresh(false); }

void CursorIntegrationService::startRefresh(bool catchUp) {
  // One refresh at a time: a timer tick that comes while refreshTask_ is set is dropped, not
  // queued.
  if (refreshTask_)
    return;
  refreshTask_ = ServiceTask::launch(environment_.main, refreshBody(weak_from_this(), catchUp));
}

// Runs on the worker, so it takes what it needs as arguments and uses no member. The three early
// returns leave indexed false, with the reason in inspection.
CursorIntegrationService::Outcome CursorIntegrationService::inspect(const std::filesystem::path &applicationFolder,
                                                                    const CursorTaskIndex &index,
                                                                    const std::set<std::string> &running,
                                                                    const std::map<std::string, double> &acknowledged) {
  Outcome outcome;
  std::error_code error;
  // The error_code overload does not throw; if the folder cannot be examined it returns false,
  // which is reported as not installed.
  if (!std::filesystem::exists(applicationFolder, error)) {
    outcome.inspection.phase = ClientServicePhase::unavailable;
    outcome.inspection.detail = "Cursor is not installed";
    return outcome;
  }
  std::optional<std::string> version;
  // The probe is a fallback for a bundle that cannot be opened. A version that is not found does
  // not stop the inspection; it stays empty.
  if (auto bundle = platform::ApplicationBundle::open(applicationFolder))
    version = bundle->info.string("CFBundleShortVersionString");
  else
    version = InstalledDesktopClientVersion::probe(applicationFolder).version;
  auto entries = index.entries(indexedRowLimit, running, acknowledged);
  if (!entries) {
    outcome.inspection = failedInspection(entries.error(), version);
    return outcome;
  }
  // Failing to read the selection fails the whole inspection, even though the entries were read,
  // so the published list is emptied.
  auto selected = index.selectedComposerID();
  if (!selected) {
    outcome.inspection = failedInspection(selected.error(), version);
    return outcome;
  }
  outcome.indexed = true;
  outcome.version = std::move(version);
  outcome.resources = std::move(*entries);
  outcome.selected = std::move(*selected);
  return outcome;
}

// Hops from main to worker and back. The service is locked only in short blocks and never across a
// wait, so a slow poll or index read does not keep it alive.
core::Task<void> CursorIntegrationService::refreshBody(std::weak_ptr<CursorIntegrationService> weak, bool catchUp) {
  std::shared_ptr<QueuedCursorLifecycleLogObserver> observer;
  std::shared_ptr<ServiceTask> own;
  {
    auto self = weak.lock();
    if (!self)
      co_return;
    observer = self->observer_;
    // Remembers which task this body belongs to. Comparing it with refreshTask_ after a wait shows
    // whether stop(), or a stop and a new start, came in between.
    own = self->refreshTask_;
  }
  // The first poll after a start catches up with the existing logs; its
  // answer is not used.
  if (catchUp)
    (void)co_await observer->poll();
  auto polled = co_await observer->poll();
  if (!polled)
    co_return;
  std::filesystem::path applicationFolder;
  std::shared_ptr<const CursorTaskIndex> index;
  std::shared_ptr<const std::map<std::string, double>> acknowledged;
  core::Executor *worker = nullptr;
  core::Executor *main = nullptr;
  {
    auto self = weak.lock();
    // The service may have been stopped or destroyed during the poll; timings from that poll must
    // not refill the map stop() has cleared.
    if (!self || self->refreshTask_ != own)
      co_return;
    self->latestTimingByComposerID_ = polled->latestTimingByComposerID;
    applicationFolder = self->environment_.applicationFolder;
    index = self->index_;
    // Sharing the pointer is enough for the worker, because acknowledgeAndSelect() replaces this
    // map and does not edit it.
    acknowledged = self->acknowledged_;
    worker = &self->environment_.worker;
    main = &self->environment_.main;
  }
  co_await core::resumeOn(*worker);
  Outcome outcome = inspect(applicationFolder, *index, polled->runningComposerIDs, *acknowledged);
  co_await core::resumeOn(*main);
  auto self = weak.lock();
  // Checked again after the worker's part, so an outcome read for a stopped service is thrown
  // away.
  if (!self || own->isCancelled() || self->refreshTask_ != own)
    co_return;
  // Cleared before publishing, so that a refresh() called from the onState_ callback starts a new
  // run and is not dropped by startRefresh().
  self->refreshTask_.reset();
  if (outcome.indexed)
    self->completeRefresh(std::move(outcome.version), std::move(outcome.resources), std::move(outcome.selected));
  else
    self->apply(outcome.inspection);
}

// Works on its own copy of the list and turns completedUnread tasks idle once seen. A task updated
// at 100 with a stamp of 100 becomes idle; if it is updated again at 130, the stamp is older and
// it shows as unread.
std::vector<domain::ClientResource>
CursorIntegrationService::acknowledged(std::vector<domain::ClientResource> resources) const {
  for (auto &resource : resources) {
    if (resource.phase != ClientResourcePhase::completedUnread)
      continue;
    auto stamp = acknowledged_->find(resource.id);
    if (stamp != acknowledged_->end() && stamp->second >= core::secondsSince1970(resource.updatedAt)) {
      resource.phase = ClientResourcePhase::idle;
      resource.iconToken.reset();
    }
  }
  return resources;
}

void CursorIntegrationService::completeRefresh(std::optional<std::string> version,
                                               std::shared_ptr<const std::vector<domain::ClientResource>> resources,
                                               std::optional<std::string> selected) {
  // The index hands back the list it made before while nothing it was made
  // from changed: then only the acknowledgements can change what is indexed.
  if (resources != indexedFrom_.first || acknowledged_ != indexedFrom_.second) {
    indexedResources_ = acknowledged(*resources);
    indexedFrom_ = {std::move(resources), acknowledged_};
  }
  CursorInspection inspection;
  inspection.phase = ClientServicePhase::ready;
  inspection.version = std::move(version);
  // Publishes at most publishedLimit tasks from the front. The rest stay in indexedResources_,
  // where actions can still find them by ID.
  inspection.resources.assign(indexedResources_.begin(),
                              indexedResources_.begin() +
                                  static_cast<std::ptrdiff_t>(std::min(publishedLimit, indexedResources_.size())));
  inspection.detail = inspection.resources.empty() ? "Cursor connected: no indexed tasks" : "Cursor connected";
  // The index's own selection wins over the one last published. It is kept only if it is the
  // new-task ID or a published task; an index selection outside the list gives no selection and
  // does not fall back to the earlier one.
  auto chosen = selected ? selected : state_.selectedResourceID;
  if (chosen && (*chosen == cursorNewTaskResourceID || findResource(inspection.resources, *chosen)))
    inspection.selectedResourceID = chosen;
  apply(inspection);
}

// Publishes nothing when the visible parts are equal, so quiet polls neither call the listener nor
// advance the sequence.
void CursorIntegrationService::apply(const CursorInspection &inspection) {
  if (inspection.phase == state_.servicePhase && inspection.detail == state_.detail &&
      inspection.version == state_.runtimeVersion && inspection.resources == state_.resources &&
      inspection.selectedResourceID == state_.selectedResourceID)
    return;
  ++sequence_;
  domain::ClientStateSnapshot next;
  next.clientID = domain::ClientID::cursor();
  next.servicePhase = inspection.phase;
  next.detail = inspection.detail;
  next.runtimeVersion = inspection.version;
  next.resources = inspection.resources;
  next.selectedResourceID = inspection.selectedResourceID;
  // Here the mapping revision moves with the sequence. A mere selection advances the sequence
  // alone: after a refresh at 7, selecting a task gives sequence 8 and still revision 7.
  next.mappingRevision = sequence_;
  next.sequence = sequence_;
  next.behaviorStates = approvalStates(next.resources, next.selectedResourceID);
  publishChange(std::move(next));
}

void CursorIntegrationService::publishChange(domain::ClientStateSnapshot next) {
  // Stored before the callback, so code called from onState_ already finds the new state.
  state_ = std::move(next);
  if (onState_)
    onState_(state_);
}

// Both behaviors share one availability: the selected task must be in the given list and be
// waiting for approval or input. No selection, or one that is not listed, gives false.
std::map<std::string, domain::ClientBehaviorState>
CursorIntegrationService::approvalStates(const std::vector<domain::ClientResource> &resources,
                                         const std::optional<std::string> &selected) {
  const domain::ClientResource *resource = selected ? findResource(resources, *selected) : nullptr;
  const bool available = resource && needsAttention(resource->phase);
  std::map<std::string, domain::ClientBehaviorState> states;
  for (const char *id : {approveBehavior, declineBehavior}) {
    domain::ClientBehaviorState entry;
    entry.behaviorID = id;
    entry.isAvailable = available;
    states[id] = entry;
  }
  return states;
}

void CursorIntegrationService::acknowledgeAndSelect(const std::string &resourceID) {
  const auto *resource = findResource(indexedResources_, resourceID);
  // A task that is not indexed has no update time to acknowledge, so it is only selected.
  if (!resource) {
    selectResource(resourceID);
    return;
  }
  const double updated = core::secondsSince1970(resource->updatedAt);
  // A new map: a refresh under way reads the one it was given.
  auto changed = std::make_shared<std::map<std::string, double>>(*acknowledged_);
  // The later time is kept, so a stamp never moves back: a stored 120 with an update time of 100
  // stays 120.
  auto stamp = changed->find(resourceID);
  (*changed)[resourceID] = stamp == changed->end() ? updated : std::max(stamp->second, updated);
  // The new pointer also makes the next completeRefresh() rebuild indexedResources_, even when the
  // index returns the same list.
  acknowledged_ = std::move(changed);
  json::Value stored = json::Value::object();
  for (const auto &[id, seconds] : *acknowledged_)
    stored[id] = seconds;
  // The whole map is written each time, since the setting is a single value; entries are added or
  // raised here, not removed.
  environment_.defaults.setValue(acknowledgementsKey, stored);

  ++sequence_;
  auto next = state_;
  // Applied to the published list at once, so the task stops showing as unread without waiting for
  // the next poll.
  next.resources = acknowledged(state_.resources);
  next.selectedResourceID = resourceID;
  next.behaviorStates = approvalStates(next.resources, next.selectedResourceID);
  next.sequence = sequence_;
  publishChange(std::move(next));
}

// Does not check that the ID is known, which lets newTask select cursorNewTaskResourceID. The next
// completed refresh may replace the selection.
void CursorIntegrationService::selectResource(const std::string &resourceID) {
  ++sequence_;
  auto next = state_;
  next.selectedResourceID = resourceID;
  next.behaviorStates = approvalStates(next.resources, next.selectedResourceID);
  next.sequence = sequence_;
  publishChange(std::move(next));
}

// Has three answers: an error when the task has no slot, an empty optional for the new task, and a
// slot number otherwise. The number depends on the current indexedResources_, so operations ask
// for it just before the agent call and not when the request arrives.
CursorAgentsResult<std::optional<std::int64_t>> CursorIntegrationService::resolveSlot(const std::string &targetID) const {
  if (targetID == cursorNewTaskResourceID)
    return std::optional<std::int64_t>();
  auto slot = taskSlotIndex(targetID, indexedResources_);
  if (!slot)
    return cursorError(ClientActionFailure::targetNotFound, cursorNotInSlotsMessage);
  return slot;
}

// Sends the current snapshot again as it is, without a new sequence number.
void CursorIntegrationService::publishState() {
  if (onState_)
    onState_(state_);
}

void CursorIntegrationService::handleRealtime(const domain::ClientRealtimeAction &action) {
  if (realtimeHandler_)
    realtimeHandler_(action);
}

void CursorIntegrationService::asset(const domain::ClientAssetRequest &,
                                     AdapterCompletion<std::optional<domain::ClientAsset>> completion) {
  // Answers at once with an empty optional, which is a success without an asset and not an error.
  completion(std::optional<domain::ClientAsset>());
}

// ---- Actions ----------------------------------------------------------------

void CursorIntegrationService::perform(const domain::ClientAction &action, const core::Uuid &requestID) {
  // Recorded before dispatching, because a request refused at once also ends there; finishAction()
  // removes the entry.
  actionTraces_[requestID] = {action.behaviorID, environment_.main.now()};
  dispatch(action, requestID);
}

// Checks what can be judged from the present state and refuses at once; what needs the agent is
// handed to a coroutine. Opening a task and starting a new one go through runNavigation(), where
// the newest replaces the last, while focus, submit and approval go through runAction().
void CursorIntegrationService::dispatch(const domain::ClientAction &action, const core::Uuid &requestID) {
  if (action.clientID != manifest_.id)
    return fail(requestID, ClientActionFailure::unknownClient, "Cursor adapter received another client ID");
  const std::string &behavior = action.behaviorID;

  if (behavior == "client.focus") {
    if (state_.servicePhase != ClientServicePhase::ready)
      return fail(requestID,
                  state_.servicePhase == ClientServicePhase::incompatible ? ClientActionFailure::incompatibleVersion
                                                                          : ClientActionFailure::unavailable,
                  state_.detail);
    return runAction(requestID, [](std::shared_ptr<CursorIntegrationService> self)
                                    -> core::Task<CursorAgentsResult<std::string>> {
      auto activated = flatten(co_await self->agents_->activateCursor(false));
      if (!activated)
        co_return core::Unexpected(activated.error());
      co_return std::string("Brought Cursor to the front");
    });
  }

  if (behavior == "resource.open" || isClientSlotBehavior(behavior)) {
    if (!action.targetID)
      return fail(requestID, ClientActionFailure::invalidRequest, "A Cursor task ID is required");
    std::optional<std::string> title;
    // The title is copied now because the list may be replaced before the operation finishes. An
    // unknown ID is not refused here; resolveSlot() does that inside the operation.
    if (const auto *resource = findResource(indexedResources_, *action.targetID))
      title = resource->title;
    return runNavigation(requestID, [target = *action.targetID, title](std::shared_ptr<CursorIntegrationService> self)
                                        -> core::Task<CursorAgentsResult<std::string>> {
      auto slot = self->resolveSlot(target);
      if (!slot)
        co_return core::Unexpected(slot.error());
      // An empty slot stands for the new task, which cannot be opened by number.
      if (!*slot)
        co_return cursorError(ClientActionFailure::targetNotFound, "A new Cursor task does not have a numbered slot");
      auto selected = flatten(co_await self->agents_->selectTask(**slot));
      if (!selected)
        co_return core::Unexpected(selected.error());
      // Acknowledged only after the agent has selected the task, so a failed attempt leaves it
      // unread.
      self->acknowledgeAndSelect(target);
      co_return "Opened " + title.value_or("Cursor task");
    });
  }

  if (behavior == "resource.preview") {
    const domain::ClientResource *resource =
        action.targetID ? findResource(indexedResources_, *action.targetID) : nullptr;
    if (!resource)
      return fail(requestID, ClientActionFailure::targetNotFound, "That Cursor task is unavailable");
    return loadPreview(requestID, resource->id, resource->phase == ClientResourcePhase::active);
  }

  if (behavior == "newTask")
    return runNavigation(requestID, [](std::shared_ptr<CursorIntegrationService> self)
                                        -> core::Task<CursorAgentsResult<std::string>> {
      auto opened = flatten(co_await self->agents_->startNewTask());
      if (!opened)
        co_return core::Unexpected(opened.error());
      self->selectResource(cursorNewTaskResourceID);
      co_return std::string("Opened a new Cursor task");
    });

  if (behavior == "composer.submit") {
    // The selection is read when the request arrives, so selecting another task afterwards does
    // not redirect the submission.
    auto target = action.targetID ? action.targetID : state_.selectedResourceID;
    if (!target)
      return fail(requestID, ClientActionFailure::targetNotFound, "Select a Cursor task before sending");
    return runAction(requestID, [target = *target](std::shared_ptr<CursorIntegrationService> self)
                                    -> core::Task<CursorAgentsResult<std::string>> {
      auto slot = self->resolveSlot(target);
      if (!slot)
        co_return core::Unexpected(slot.error());
      // The optional is passed on whole: unlike opening or approving, submitting is allowed for
      // the new task, which has no slot.
      auto submitted = flatten(co_await self->agents_->submitComposer(*slot));
      if (!submitted)
        co_return core::Unexpected(submitted.error());
      co_return std::string("Cursor accepted the composer submission");
    });
  }

  if (behavior == approveBehavior || behavior == declineBehavior) {
    const domain::ClientResource *resource = nullptr;
    // Stricter than submitting: the target must be named, be the current selection and be in the
    // published list. An answer meant for a task that is no longer selected is therefore refused.
    if (action.targetID && state_.selectedResourceID == action.targetID)
      resource = findResource(state_.resources, *action.targetID);
    if (!resource)
      return fail(requestID, ClientActionFailure::targetNotFound, "Select the Cursor task that needs attention");
    if (!needsAttention(resource->phase))
      return fail(requestID, ClientActionFailure::verificationFailed,
                  "The selected Cursor task is not awaiting attention");
    const bool decline = behavior != approveBehavior;
    return runAction(requestID, [target = resource->id, decline](std::shared_ptr<CursorIntegrationService> self)
                                    -> core::Task<CursorAgentsResult<std::string>> {
      auto slot = self->resolveSlot(target);
      if (!slot)
        co_return core::Unexpected(slot.error());
      if (!*slot)
        co_return cursorError(ClientActionFailure::targetNotFound, "A new Cursor task cannot have a pending approval");
      auto answered = flatten(co_await self->agents_->respondToApproval(**slot, decline));
      if (!answered)
        co_return core::Unexpected(answered.error());
      co_return std::string(decline ? "Sent Cursor's decline shortcut" : "Sent Cursor's approval shortcut");
    });
  }

  // Treats the option as the ID of another behavior and runs that under the same request ID: an
  // option of "newTask" is handled just like a newTask action.
  if (behavior == joystickBehavior) {
    const auto &option = action.interaction.optionID;
    if (!option)
      return fail(requestID, ClientActionFailure::invalidRequest, "A Cursor joystick command is required");
    // A command naming the joystick itself would come back here for ever.
    if (*option == joystickBehavior)
      return fail(requestID, ClientActionFailure::unsupportedAction,
                  std::string("Cursor does not support ") + joystickBehavior);
    domain::ClientAction command;
    command.clientID = domain::ClientID::cursor();
    command.behaviorID = *option;
    // Fills in the selected task when none was named, which matters for behaviors such as approval
    // that insist on a target.
    command.targetID = action.targetID ? action.targetID : state_.selectedResourceID;
    command.expectedMappingRevision = action.expectedMappingRevision;
    command.interaction = domain::ClientInteraction::activate();
    // Goes through perform(), so the trace entry is overwritten with the command's own behavior
    // and a new start time.
    return perform(command, requestID);
  }

  fail(requestID, ClientActionFailure::unsupportedAction, "Cursor does not support " + behavior);
}

// The task is not kept, so neither stop() nor a later action cancels it, and several can be under
// way together. The completion is empty because the body reports the result itself.
void CursorIntegrationService::runAction(const core::Uuid &requestID, Operation operation) {
  core::start(environment_.main, actionBody(weak_from_this(), requestID, std::move(operation)),
              [](core::TaskResult<void>) {});
}

void CursorIntegrationService::runNavigation(const core::Uuid &requestID, Operation operation) {
  // The newest navigation wins. The cancelled one still answers its own request, from
  // navigationBody().
  if (navigationTask_)
    navigationTask_->cancel();
  navigationTask_ = ServiceTask::launch(environment_.main, navigationBody(weak_from_this(), requestID, std::move(operation)));
}

core::Task<void> CursorIntegrationService::actionBody(std::weak_ptr<CursorIntegrationService> weak,
                                                      core::Uuid requestID, Operation operation) {
  // Held for the whole operation, so the service outlives the agent call and can still report the
  // result.
  auto self = weak.lock();
  if (!self)
    co_return;
  // The operation is a parameter of this coroutine and so lives in its frame. That keeps the
  // lambda's captures, such as target, valid while the coroutine it returned is suspended.
  auto done = flatten(co_await operation(self));
  if (done) {
    // A successful action may have changed a task, so a refresh is asked for without waiting for
    // the next tick. If one is already under way, the call does nothing.
    self->refresh();
    self->finishAction(requestID, true, std::move(*done), std::nullopt);
    co_return;
  }
  auto report = reportFor(done.error(), true);
  self->fail(requestID, report.failure, std::move(report.detail));
}

core::Task<void> CursorIntegrationService::navigationBody(std::weak_ptr<CursorIntegrationService> weak,
                                                          core::Uuid requestID, Operation operation) {
  auto self = weak.lock();
  if (!self)
    co_return;
  std::stop_token stop = co_await core::currentStopToken();
  // Superseded before it began: the agent is not called at all.
  if (stop.stop_requested()) {
    self->fail(requestID, ClientActionFailure::timeout, supersededDetail);
    co_return;
  }
  auto done = flatten(co_await operation(self));
  // Tested before the result is looked at, so a superseded navigation is reported as such even if
  // it succeeded.
  if (stop.stop_requested()) {
    self->fail(requestID, ClientActionFailure::timeout, supersededDetail);
    co_return;
  }
  if (done) {
    self->finishAction(requestID, true, std::move(*done), std::nullopt);
    co_return;
  }
  auto report = reportFor(done.error(), false);
  // A cancellation can also come back as the operation's error without a stop request on this
  // task; it gets the same answer.
  if (report.cancelled)
    self->fail(requestID, ClientActionFailure::timeout, supersededDetail);
  else
    self->fail(requestID, report.failure, std::move(report.detail));
}

// Looks the timing up here, on the main executor, and passes a copy, as a refresh or stop() may
// change the map while the preview is read.
void CursorIntegrationService::loadPreview(const core::Uuid &requestID, const std::string &targetID, bool isActive) {
  std::optional<CursorRunTiming> timing;
  if (auto found = latestTimingByComposerID_.find(targetID); found != latestTimingByComposerID_.end())
    timing = found->second;
  core::start(environment_.main, previewBody(weak_from_this(), requestID, targetID, isActive, timing),
              [](core::TaskResult<void>) {});
}

core::Task<void> CursorIntegrationService::previewBody(std::weak_ptr<CursorIntegrationService> weak,
                                                       core::Uuid requestID, std::string targetID, bool isActive,
                                                       std::optional<CursorRunTiming> timing) {
  // The index is shared, so it stays valid on the worker even if the service is destroyed. In that
  // case the preview is discarded without a result.
  std::shared_ptr<const CursorTaskIndex> index;
  core::Executor *worker = nullptr;
  core::Executor *main = nullptr;
  {
    auto self = weak.lock();
    if (!self)
      co_return;
    index = self->index_;
    worker = &self->environment_.worker;
    main = &self->environment_.main;
  }
  co_await core::resumeOn(*worker);
  auto preview = index->preview(targetID, isActive, timing);
  co_await core::resumeOn(*main);
  auto self = weak.lock();
  if (!self)
    co_return;
  if (preview) {
    self->finishAction(requestID, true, "Loaded task preview", std::nullopt, std::move(*preview));
    co_return;
  }
  if (const auto *own = preview.error().integrationError())
    self->fail(requestID, own->failure, own->description());
  else
    self->fail(requestID, ClientActionFailure::internalFailure, preview.error().description());
}

void CursorIntegrationService::finishAction(const core::Uuid &requestID, bool success, std::string detail,
                                            std::optional<ClientActionFailure> failure,
                                            std::optional<domain::AgentTaskPreview> preview) {
  domain::ClientActionResult result;
  result.requestID = requestID;
  result.clientID = domain::ClientID::cursor();
  result.success = success;
  result.detail = std::move(detail);
  result.failure = failure;
  // A copy of the state as it is now, so operations that change the selection must do so before
  // they return.
  result.resultingState = state_;
  result.taskPreview = std::move(preview);
  // Erased before the callback, so a handler that calls perform() with the same ID does not lose
  // its new trace.
  actionTraces_.erase(requestID);
  if (onActionResult_)
    onActionResult_(result);
}

// ---- Dictation --------------------------------------------------------------

dictation::CursorDictationResult<std::string> CursorIntegrationService::dictationTarget() {
  // Only a ready service gives a target. The selection may be the new-task ID, which
  // prepareTranscript() accepts as a target without a slot.
  if (state_.servicePhase == ClientServicePhase::ready) {
    if (state_.selectedResourceID)
      return *state_.selectedResourceID;
    return cursorError(ClientActionFailure::targetNotFound, "Select a Cursor task before dictating");
  }
  return cursorError(ClientActionFailure::unavailable,
                     state_.detail.empty() ? std::string("Cursor integration failed") : state_.detail);
}

core::Task<dictation::CursorDictationResult<dictation::CursorTranscriptPreparation>>
CursorIntegrationService::prepareTranscript(std::string text, std::string targetID, core::Uuid) {
  auto slot = resolveSlot(targetID);
  if (!slot)
    co_return core::Unexpected(slot.error());
  // A local copy keeps the agents object alive while the call is suspended; nothing after the wait
  // reads a member of the service.
  auto agents = agents_;
  auto inserted = flatten(co_await agents->insertTranscript(text, *slot));
  if (!inserted)
    co_return core::Unexpected(inserted.error());
  co_return dictation::CursorTranscriptPreparation{targetID, *inserted, core::unicode::trimmed(text)};
}

core::Task<dictation::CursorDictationResult<void>>
CursorIntegrationService::deliverTranscript(std::string targetID,
                                            std::optional<dictation::CursorTranscriptPreparation> preparation) {
  // Without a preparation made for this very target there is no telling what the composer holds,
  // so nothing is submitted.
  if (!preparation || preparation->targetID != targetID)
    co_return core::Unexpected<CursorAgentsError>(domain::DictationActionFailure::submissionUnverified);
  bool running = false;
  // The Cursor process must be the one recorded in the preparation. If it was 410 and Cursor now
  // runs as 982, it was restarted, and the text inserted earlier cannot be counted on.
  for (const auto &application : environment_.workspace.runningApplications(cursorBundleIdentifier))
    if (!application.isTerminated && application.processIdentifier == preparation->processIdentifier) {
      running = true;
      break;
    }
  if (!running)
    co_return core::Unexpected<CursorAgentsError>(domain::DictationActionFailure::targetChanged);
  // Resolved afresh, as a refresh since prepareTranscript() may have moved the task to another
  // slot or dropped it.
  auto slot = resolveSlot(targetID);
  if (!slot)
    co_return core::Unexpected(slot.error());
  auto agents = agents_;
  co_return flatten(co_await agents->submitComposer(*slot));
}

} // namespace vesk::clients
