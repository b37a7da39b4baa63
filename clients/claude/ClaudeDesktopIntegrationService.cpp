/*
 * Turns Claude Desktop's records, observed phases, visible composer and sidebar order into one
 * snapshot, published when more than activity times changed. start() wires the observer to
 * refresh() and launches the poll; both lead to a single refresh task, whose refreshLoop gathers
 * the inputs across executors and hands them to applyRefresh. That step inspects the composer, has
 * orderedSessions bring the list up to date, resolves the selection and compares the result with
 * snapshot_. The cached state is shared between passes without locks, so it must be touched on the
 * main executor.
 */
#include "clients/claude/ClaudeDesktopIntegrationService.h"

#include <algorithm>
#include <cassert>
#include <set>
#include <utility>

#include "clients/claude/ClaudeDesktopElementTexts.h"
#include "core/EventLoop.h"
#include "core/Unicode.h"
#include "platform/settings/UserDefaults.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

using domain::ClaudeSessionDescriptor;
using domain::ClaudeStateSnapshot;

namespace {

constexpr std::string_view claudeBundleIdentifier = "com.anthropic.claudefordesktop";

// The switch has no default label, so a compiler that checks switches can point out a newly added
// phase. The return after it reads a value outside the enumerators as idle.
domain::ClaudeSessionPhase sessionPhase(ClaudeObservedPhase phase) {
  switch (phase) {
  case ClaudeObservedPhase::idle:
    return domain::ClaudeSessionPhase::idle;
  case ClaudeObservedPhase::active:
    return domain::ClaudeSessionPhase::active;
  case ClaudeObservedPhase::waitingForApproval:
    return domain::ClaudeSessionPhase::waitingForApproval;
  case ClaudeObservedPhase::waitingForInput:
    return domain::ClaudeSessionPhase::waitingForInput;
  case ClaudeObservedPhase::completedUnread:
    return domain::ClaudeSessionPhase::completedUnread;
  case ClaudeObservedPhase::failed:
    return domain::ClaudeSessionPhase::failed;
  }
  return domain::ClaudeSessionPhase::idle;
}

} // namespace

// The private constructor rules out std::make_shared. Shared ownership is required: start() and
// refresh() hand weak_from_this() to their tasks, and without an owning shared_ptr each refresh
// would end at its first lock.
std::shared_ptr<ClaudeDesktopIntegrationService>
ClaudeDesktopIntegrationService::make(platform::UserDefaults &defaults, Environment environment,
                                      ClaudeDesktopIntegrationDependencies dependencies) {
  return std::shared_ptr<ClaudeDesktopIntegrationService>(
      new ClaudeDesktopIntegrationService(defaults, std::move(environment), std::move(dependencies)));
}

// fileQueue_ falls back to the ownFileQueue_ member because environment.ownFileQueue has been
// moved from by then, so ownFileQueue_ must stay declared before fileQueue_.
ClaudeDesktopIntegrationService::ClaudeDesktopIntegrationService(platform::UserDefaults &defaults,
                                                                 Environment environment,
                                                                 ClaudeDesktopIntegrationDependencies dependencies)
    : defaults_(defaults), main_(environment.main), workspace_(environment.workspace),
      home_(std::move(environment.home)), dictation_(std::move(environment.dictation)),
      ownFileQueue_(std::move(environment.ownFileQueue)),
      fileQueue_(environment.fileQueue ? environment.fileQueue : ownFileQueue_.get()),
      dependencies_(std::move(dependencies)) {
  // refreshLoop dereferences this pointer without a check of its own.
  assert(fileQueue_);
  snapshot_.service = {domain::ClaudeServicePhase::unavailable, std::nullopt, std::nullopt,
                       "Claude Desktop has not been inspected"};
  // The remembered id is only a candidate: the first applyRefresh keeps it if no composer is
  // visible and the session is still listed.
  snapshot_.selectedSessionID = defaults_.string(selectedSessionKey);
}

// pollLoop does not end by itself when the service is gone, so it is cancelled here. A running
// refresh ends at its next failed lock.
ClaudeDesktopIntegrationService::~ClaudeDesktopIntegrationService() {
  if (pollingTask_)
    pollingTask_->cancel();
}

// ---- Start, stop and the poll ---------------------------------------------

void ClaudeDesktopIntegrationService::start() {
  // pollingTask_ doubles as the started flag; stop() resets it, so the service can be started
  // again.
  if (pollingTask_)
    return;
  // Set before the observer starts, so a change reported during its start already leads to a
  // refresh. The capture is weak because the service holds the observer, and a strong one would
  // form a cycle.
  dependencies_.observer->setOnChange([weak = weak_from_this()] {
    if (auto service = weak.lock())
      service->refresh();
  });
  if (!dependencies_.observer->started())
    dependencies_.observer->start();
  // pollLoop waits before its first refresh, so without this call the first poll-driven snapshot
  // would come a full pollInterval late.
  refresh();
  pollingTask_ = ServiceTask::launch(main_, pollLoop(weak_from_this()));
}

void ClaudeDesktopIntegrationService::stop() {
  // A refresh already under way is not cancelled here; it can still publish.
  if (pollingTask_) {
    pollingTask_->cancel();
    pollingTask_.reset();
  }
  // Every queued action, not only the last: each ends at its next wait and
  // reports its cancellation.
  actions_.cancelAll();
  selections_.cancel();
  // Dropping the handle makes isVoiceCommandRunning() false at once, even if the cancelled task
  // has yet to report.
  if (realtimeVoiceTask_) {
    realtimeVoiceTask_->cancel();
    realtimeVoiceTask_.reset();
  }
  dependencies_.observer->stop();
  dependencies_.observer->setOnChange({});
}

core::Task<void> ClaudeDesktopIntegrationService::pollLoop(Weak weak) {
  for (;;) {
    // A stopped poll ends at this wait.
    co_await core::delay(pollInterval);
    // The strong reference ends with the block below, before the wait, so the poll does not keep
    // the service alive during a long refresh. If a refresh takes 300 ms, polls start about 1.3 s
    // apart.
    std::shared_ptr<ServiceTask> running;
    if (auto service = weak.lock()) {
      service->refresh();
      running = service->refreshTask_;
    }
    // The next wait starts once this refresh has ended.
    if (running)
      (void)(co_await ServiceTask::wait(std::move(running)));
  }
}

// ---- Refresh --------------------------------------------------------------

void ClaudeDesktopIntegrationService::refresh() {
  // However many calls arrive during a pass, they set the same flag and lead to one more pass.
  // This also covers a call made from onSnapshot, since the task is still running then.
  if (isRefreshing()) {
    refreshAgain_ = true;
    return;
  }
  refreshAgain_ = false;
  refreshTask_ = ServiceTask::launch(main_, refreshLoop(weak_from_this()));
}

core::Task<void> ClaudeDesktopIntegrationService::refreshNow(Weak weak) {
  std::shared_ptr<ServiceTask> running;
  if (auto service = weak.lock()) {
    // If a refresh is running, this sets the flag and refreshTask_ is that same task, which makes
    // another pass before it finishes. Waiting on it therefore covers a pass begun after the
    // request.
    service->refresh();
    running = service->refreshTask_;
  }
  if (running)
    (void)(co_await ServiceTask::wait(std::move(running)));
}

// The service is locked in short blocks and let go before each co_await, so a slow read does not
// keep it alive. What is needed across a wait is copied into locals first.
core::Task<void> ClaudeDesktopIntegrationService::refreshLoop(Weak weak) {
  for (;;) {
    std::shared_ptr<ClaudeSessionRecordSource> store;
    std::optional<std::filesystem::path> bundleURL;
    std::filesystem::path home;
    core::Executor *main = nullptr;
    core::Executor *fileQueue = nullptr;
    // The service's own file queue, held while this refresh waits on it or
    // runs there: a service released meanwhile would otherwise join that
    // queue's thread and drop this refresh unrun, leaving its frame, the
    // store and the store's thread held for good. Let go on the main
    // executor only, never on the queue's own thread.
    std::shared_ptr<core::SerialQueue> heldFileQueue;
    {
      auto service = weak.lock();
      if (!service)
        co_return;
      // Cleared before anything is read: a later request may concern data this pass has already
      // read, so it has to cause another pass.
      service->refreshAgain_ = false;
      store = service->dependencies_.store;
      bundleURL = service->workspace_.urlForApplication(claudeBundleIdentifier);
      home = service->home_;
      main = &service->main_;
    }
    auto loading = store->loadSessionRecords();
    auto loaded = co_await std::move(loading);
    // Without records nothing is published: the last snapshot stands until a later refresh
    // succeeds.
    if (!loaded)
      co_return;
    ClaudeSessionListing records = std::move(*loaded);
    // The file queue may be the service's own: taken only now, on the main
    // executor, once the service is known to be still there.
    {
      auto service = weak.lock();
      if (!service)
        co_return;
      fileQueue = service->fileQueue_;
      heldFileQueue = service->ownFileQueue_;
    }
    // The bundle's dictionary and the runtime folder are files: read them
    // off the main executor.
    co_await core::resumeOn(*fileQueue);
    // This runs on the file queue, so it works on the copied bundleURL and home and must not touch
    // the service's members.
    const ClaudeDesktopInstallation installation = ClaudeStateSnapshotBuilders::readInstallation(bundleURL, home);
    co_await core::resumeOn(*main);
    heldFileQueue.reset();
    std::shared_ptr<ClaudeStatusObserving> observer;
    {
      auto service = weak.lock();
      if (!service)
        co_return;
      observer = service->dependencies_.observer;
      // The same records again change nothing in the observer unless one
      // of its states changed or aged out since.
      if (records != service->reconciledRecords_ || observer->revision() != service->reconciledRevision_ ||
          observer->mayDropAgedStates()) {
        observer->reconcile(*records);
        service->reconciledRecords_ = records;
        // Read again after reconcile, which can move the revision itself; the earlier value would
        // make the next idle pass reconcile once more.
        service->reconciledRevision_ = observer->revision();
      }
    }
    // The hook events and the log lines that came since the last refresh
    // belong in this snapshot: it is built once both are applied.
    if (observer->started()) {
      core::AwaitCallback<bool>::Begin begin = [observer](std::function<void(bool)> done) {
        // Both reads share this counter: 2 at the start, 1 after the first callback, 0 after the
        // second, which resumes the refresh. It is set before either read begins, so an immediate
        // callback cannot end the wait early. As a plain int it needs callbacks that do not run
        // concurrently.
        auto waiting = std::make_shared<int>(2);
        std::function<void()> applied = [waiting, done = std::move(done)] {
          if (--*waiting == 0)
            done(true);
        };
        observer->ingestHookEvents(false, applied);
        observer->readMainLog(false, applied);
      };
      bool applied = co_await core::awaitCallback<bool>(std::move(begin));
      (void)applied;
    }
    // Held through the test of refreshAgain_, because onSnapshot may release the last outside
    // reference.
    auto service = weak.lock();
    if (!service)
      co_return;
    service->applyRefresh(std::move(records), installation);
    if (!service->refreshAgain_)
      co_return;
  }
}

void ClaudeDesktopIntegrationService::applyRefresh(ClaudeSessionListing records,
                                                   const ClaudeDesktopInstallation &installation) {
  ClaudeStatusObserving &observer = *dependencies_.observer;
  ClaudeDesktopInspecting &bridge = *dependencies_.bridge;

  if (observer.started()) {
    // A watcher that was lost is armed again here.
    if (!observer.isWatchingHookEvents())
      observer.watchHookEvents();
    if (!observer.isWatchingMainLog())
      observer.watchMainLog();
  }

  const std::optional<ClaudeVisibleComposerInspection> inspection = bridge.inspectVisibleComposer(std::nullopt);
  // Comes before orderedSessions, which reads the observer's revision and phases, so a phase
  // changed by the viewing shows in this same snapshot.
  if (inspection && inspection->target.sessionID())
    observer.markSessionViewed(*inspection->target.sessionID(), false);

  const std::vector<ClaudeSessionDescriptor> &ordered = orderedSessions(records);

  const std::optional<ClaudeComposerTarget> target =
      inspection ? std::optional<ClaudeComposerTarget>(inspection->target) : std::nullopt;
  const std::optional<std::string> selected = resolveSelectedSessionID(snapshot_.selectedSessionID, target, ordered);
  const ClaudeDesktopSessionRecord *selectedRecord = nullptr;
  if (selected)
    for (const auto &record : *records)
      if (record.sessionId == *selected) {
        selectedRecord = &record;
        break;
      }
  const std::optional<ClaudeDesktopComposerState> composer =
      inspection ? inspection->composerState : std::optional<ClaudeDesktopComposerState>();
  // The catalogs depend on the records and the composer alone, so a changed phase or sidebar order
  // reuses them.
  if (catalogs_.records != records || catalogs_.composer != composer)
    catalogs_ = BuiltCatalogs{records, composer, ClaudeStateSnapshotBuilders::modelCatalog(*records, composer),
                              ClaudeStateSnapshotBuilders::permissionCatalog(*records, composer)};

  ClaudeStateSnapshot next;
  next.service = ClaudeStateSnapshotBuilders::serviceStatus(installation, bridge.accessibilityTrusted(),
                                                            static_cast<std::int64_t>(ordered.size()));
  next.modelCatalog = catalogs_.models;
  next.permissionCatalog = catalogs_.permissions;
  // What the composer shows comes before what the record stores. The record's model fills in when
  // no title is shown and also when the title yields no slug.
  if (composer && composer->modelTitle)
    next.selectedModelID = ClaudeStateSnapshotBuilders::modelSlug(*composer->modelTitle);
  if (!next.selectedModelID && selectedRecord)
    next.selectedModelID = selectedRecord->model;
  // A composer effort title settles the value by itself; the record is consulted only when there
  // is none.
  if (composer && composer->effortTitle)
    next.selectedReasoningEffort = ClaudeStateSnapshotBuilders::reasoningEffortID(*composer->effortTitle);
  else if (selectedRecord)
    next.selectedReasoningEffort = selectedRecord->effort;
  if (composer && composer->permissionTitle)
    next.selectedPermissionID = normalizedPermissionMode(*composer->permissionTitle);
  if (!next.selectedPermissionID && selectedRecord)
    next.selectedPermissionID = selectedRecord->permissionMode;
  // With no composer in view the last known fast mode stays.
  next.isFastModeEnabled = composer ? composer->isFastModeEnabled : snapshot_.isFastModeEnabled;
  next.selectedSessionID = selected;
  next.mappingRevision = mappingRevision_;
  next.sequence = snapshot_.sequence;
  next.composerNavigation = snapshot_.composerNavigation;

  // Without a selection the stored id is left in place, so opening a new task does not erase the
  // remembered session. The write happens even if nothing is published below.
  if (selected)
    defaults_.setString(selectedSessionKey, *selected);

  // An equal generation means the list was not rebuilt since it was last published or found alike.
  // Both session lists are empty during the comparison, and ordered is copied only if something
  // else changed. publishedGeneration_ starts empty and equals no generation, so the first pass
  // takes the other branch.
  if (publishedGeneration_ == built_.generation) {
    // The published sessions are these but for their activity times (only
    // a refresh changes them): the rest decides, compared without them.
    std::vector<ClaudeSessionDescriptor> published = std::exchange(snapshot_.sessions, {});
    const bool alike = isAlikeButForTimes(snapshot_, next);
    // Put back before the early return, or the published snapshot would lose its sessions.
    snapshot_.sessions = std::move(published);
    if (alike)
      return;
    next.sessions = ordered;
  } else {
    next.sessions = ordered;
    // If only an activity time moved the generation from 7 to 8, 8 is recorded without publishing,
    // and the next idle pass takes the cheaper branch above. snapshot_ keeps its older times
    // meanwhile.
    if (isAlikeButForTimes(snapshot_, next)) {
      publishedGeneration_ = built_.generation;
      return;
    }
  }
  // Passes that returned above use up no sequence number. The state is complete before onSnapshot
  // runs, so a callback that reads snapshot() sees the new one.
  ++sequence_;
  snapshot_ = std::move(next);
  snapshot_.sequence = sequence_;
  publishedGeneration_ = built_.generation;
  if (onSnapshot)
    onSnapshot(snapshot_);
}

// Works in two stages: descriptors and titles depend on the records and the observer's revision,
// the order also on the sidebar's rows. A moved row thus reorders the kept descriptors without
// building them again.
const std::vector<ClaudeSessionDescriptor> &
ClaudeDesktopIntegrationService::orderedSessions(const ClaudeSessionListing &records) {
  ClaudeStatusObserving &observer = *dependencies_.observer;
  const bool rebuilt = records != built_.records || observer.revision() != built_.observerRevision;
  if (rebuilt) {
    built_.records = records;
    built_.observerRevision = observer.revision();
    const std::map<std::string, ClaudeObservedPhase> phases = observer.observedPhases(*records);
    built_.descriptors.clear();
    built_.descriptors.reserve(records->size());
    built_.titles.clear();
    built_.titles.reserve(records->size());
    for (const auto &record : *records) {
      built_.descriptors.push_back(makeSessionDescriptor(record, phases));
      built_.titles.push_back(built_.descriptors.back().title);
    }
    ++sessionBuilds_;
  }
  // Asked on each call, since rows can move while records and revision stand still. Two missing
  // answers in a row compare equal and keep the last order.
  std::optional<std::vector<std::string>> sidebar = dependencies_.bridge->sidebarRows(built_.titles);
  if (!rebuilt && sidebar == built_.sidebar)
    return built_.ordered;

  // Passed as a copy: built_.descriptors has to stay in record order for the next reordering.
  built_.ordered = orderSessions(built_.descriptors, sidebar);
  built_.sidebar = std::move(sidebar);
  ++built_.generation;
  std::vector<std::string> order;
  order.reserve(built_.ordered.size());
  for (const auto &session : built_.ordered)
    order.push_back(session.id);
  // Follows the order of ids alone: a new title or phase that moves no session raises the
  // generation but not this number.
  if (order != sessionOrder_) {
    sessionOrder_ = std::move(order);
    ++mappingRevision_;
  }
  return built_.ordered;
}

// ---- The refresh's rules --------------------------------------------------

ClaudeSessionDescriptor
ClaudeDesktopIntegrationService::makeSessionDescriptor(const ClaudeDesktopSessionRecord &record,
                                                       const std::map<std::string, ClaudeObservedPhase> &phases) {
  ClaudeSessionDescriptor descriptor;
  descriptor.id = record.sessionId;
  descriptor.cliSessionID = record.cliSessionId;
  if (record.bridgeSessionIds && !record.bridgeSessionIds->empty())
    descriptor.bridgeSessionID = record.bridgeSessionIds->back();
  descriptor.title = record.title ? core::unicode::trimmed(*record.title) : std::string();
  // A blank title falls back to the last folder of cwd. Trailing slashes are cut first, so
  // "/work/app//" gives "app"; "/" is cut down to nothing and gets the fixed title.
  if (descriptor.title.empty()) {
    std::string_view cwd = record.cwd;
    while (!cwd.empty() && cwd.back() == '/')
      cwd.remove_suffix(1);
    const std::size_t slash = cwd.rfind('/');
    descriptor.title = std::string(slash == std::string_view::npos ? cwd : cwd.substr(slash + 1));
    if (descriptor.title.empty())
      descriptor.title = "Claude task";
  }
  descriptor.cwd = record.cwd;
  descriptor.updatedAt = record.lastActivityAt;
  auto phase = phases.find(record.sessionId);
  descriptor.phase = phase == phases.end() ? domain::ClaudeSessionPhase::idle : sessionPhase(phase->second);
  descriptor.model = record.model;
  descriptor.effort = record.effort;
  descriptor.permissionMode = record.permissionMode;
  descriptor.completedTurns = record.completedTurns.value_or(0);
  return descriptor;
}

std::vector<ClaudeSessionDescriptor>
ClaudeDesktopIntegrationService::orderSessions(std::vector<ClaudeSessionDescriptor> descriptors,
                                               const std::optional<std::vector<std::string>> &sidebarTitles) {
  if (!sidebarTitles || sidebarTitles->empty())
    return descriptors;
  // With 8 sessions the limit is 6, with 3 it is 3. A sidebar of 5 rows cannot place the first 6
  // of 8 sessions, so record order is kept.
  const std::size_t limit = std::min(descriptors.size(), slotCount);
  if (sidebarTitles->size() < limit)
    return descriptors;

  // Positions are indices in record order, so two records sharing an id
  // never collide here.
  std::map<std::string, std::vector<std::size_t>> byNormalTitle;
  // Equal normalized titles share a group in record order: if records 1 and 4 are both "Fix
  // tests", the first such row takes 1 and the second takes 4.
  for (std::size_t index = 0; index < descriptors.size(); ++index)
    byNormalTitle[normalizedText(descriptors[index].title)].push_back(index);

  std::set<std::string> used;
  std::vector<std::size_t> placed;
  for (std::size_t row = 0; row < sidebarTitles->size(); ++row) {
    std::optional<std::size_t> taken;
    if (auto group = byNormalTitle.find(normalizedText((*sidebarTitles)[row])); group != byNormalTitle.end())
      for (std::size_t index : group->second)
        if (used.count(descriptors[index].id) == 0) {
          taken = index;
          break;
        }
    // An unmatched row within the limit gives up the sidebar's order; a later one is skipped.
    // Nothing has been moved out of descriptors yet, so it can be returned whole.
    if (!taken) {
      if (row < limit)
        return descriptors;
      continue;
    }
    used.insert(descriptors[*taken].id);
    placed.push_back(*taken);
  }

  std::vector<ClaudeSessionDescriptor> ordered;
  ordered.reserve(descriptors.size());
  // Copied, not moved: the loop below still looks up these ids in used.
  for (std::size_t index : placed)
    ordered.push_back(descriptors[index]);
  // Testing by id also leaves out an unplaced record that shares its id with a placed one.
  for (auto &descriptor : descriptors)
    if (used.count(descriptor.id) == 0)
      ordered.push_back(std::move(descriptor));
  return ordered;
}

std::optional<std::string>
ClaudeDesktopIntegrationService::resolveSelectedSessionID(const std::optional<std::string> &previous,
                                                          const std::optional<ClaudeComposerTarget> &target,
                                                          const std::vector<ClaudeSessionDescriptor> &ordered) {
  auto contains = [&ordered](const std::string &id) {
    return std::any_of(ordered.begin(), ordered.end(),
                       [&id](const ClaudeSessionDescriptor &session) { return session.id == id; });
  };
  // A visible composer decides alone. With a and b listed, a composer on b selects b; one on an
  // unlisted session or a new task selects nothing, whatever was selected before.
  if (target) {
    if (target->isNewTask())
      return std::nullopt;
    // Relies on a target that is not a new task having a session id.
    const std::string &id = *target->sessionID();
    return contains(id) ? std::optional<std::string>(id) : std::nullopt;
  }
  if (previous && contains(*previous))
    return previous;
  if (ordered.empty())
    return std::nullopt;
  return ordered.front().id;
}

bool ClaudeDesktopIntegrationService::isAlikeButForTimes(const ClaudeStateSnapshot &published, ClaudeStateSnapshot &next) {
  // Checked before anything is borrowed: the loops below index both lists by position, and
  // returning here leaves next untouched.
  if (published.sessions.size() != next.sessions.size())
    return false;
  std::vector<core::Date> times;
  times.reserve(next.sessions.size());
  for (std::size_t index = 0; index < next.sessions.size(); ++index)
    times.push_back(std::exchange(next.sessions[index].updatedAt, published.sessions[index].updatedAt));
  const std::uint64_t sequence = std::exchange(next.sequence, published.sequence);
  const bool alike = published == next;
  // The loans are returned whatever the result, since applyRefresh may go on to publish next with
  // its own times.
  next.sequence = sequence;
  for (std::size_t index = 0; index < next.sessions.size(); ++index)
    next.sessions[index].updatedAt = times[index];
  return alike;
}

} // namespace vesk::clients
