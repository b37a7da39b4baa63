#include "observability/ObservabilityCenter.h"

#include <algorithm>
#include <cassert>
#include <map>
#include <mutex>
#include <utility>

#include "platform/systemlog/QueuedSystemLog.h"

namespace vesk::observability {

namespace {

constexpr std::string_view fallbackSubsystem = "com.tarnel.vesknimbo";
constexpr std::string_view fallbackCategory = "app";
constexpr core::Seconds journalWriteDelay{0.1};

std::mutex sharedMutex;
std::shared_ptr<ObservabilityCenter> sharedCenter;

platform::SystemLogLevel systemLogLevel(ObservabilitySeverity severity) {
  switch (severity) {
  case ObservabilitySeverity::debug:
    return platform::SystemLogLevel::debug;
  case ObservabilitySeverity::info:
    return platform::SystemLogLevel::info;
  case ObservabilitySeverity::notice:
    return platform::SystemLogLevel::defaultLevel;
  case ObservabilitySeverity::warning:
  case ObservabilitySeverity::error:
    return platform::SystemLogLevel::error;
  case ObservabilitySeverity::fault:
    return platform::SystemLogLevel::fault;
  }
  return platform::SystemLogLevel::defaultLevel;
}

std::string logLine(const ObservabilityEvent &event) {
  std::string line = "event=";
  line += core::enumName(event.name);
  line += " trace=";
  line += event.trace ? event.trace->traceID.string() : "none";
  line += " outcome=";
  line += event.outcome ? core::enumName(*event.outcome) : "none";
  line += " code=";
  line += event.failureCode ? event.failureCode->rawValue() : "none";
  return line;
}

ObservabilityRole roleOf(const platform::BundleInfo &bundle) {
  auto identifier = bundle.identifier();
  return identifier && identifier->find("helper") != std::string::npos
             ? ObservabilityRole::host
             : ObservabilityRole::controller;
}

} // namespace

struct ObservabilityCenter::State : std::enable_shared_from_this<ObservabilityCenter::State> {
  State(core::Executor &main, core::Executor &queue, core::WallClock clock,
        std::shared_ptr<platform::SystemLog> log, ObservabilityRole role,
        ObservabilityJournal journal)
      : mainExecutor(main), wallClock(std::move(clock)),
        // The lines are sent on the journal's queue, which the program waits
        // for at its end: the core loop only hands them over.
        // Woken from a task of the main executor, after the work that
        // recorded the events: the wake is a system call.
        systemLog(log ? std::make_shared<platform::QueuedSystemLog>(
                            std::move(log), queue, platform::QueuedSystemLog::defaultBound, &main)
                      : nullptr),
        role(role), journal(journal), writer(queue, std::move(journal)) {}

  core::Executor &mainExecutor;
  core::WallClock wallClock;
  std::shared_ptr<platform::QueuedSystemLog> systemLog;
  ObservabilityRole role;
  ObservabilityJournal journal;
  ObservabilityJournalWriter writer;
  ObservabilityEventList events;
  // Whether `events` is known to be in date order.
  bool inDateOrder = false;
  // What the writer keeps of `events`: the list it was last handed held
  // `handedOver` events, and the first `stillHanded` of `events` are the
  // last of those. A hand-over sends only the rest, so that the core loop
  // copies the new events and the writer encodes them once.
  std::size_t handedOver = 0;
  std::size_t stillHanded = 0;
  // One system-log tag per domain, "<subsystem>/<domain>".
  std::array<std::string, allCases<ObservabilityDomain>().size()> tags;
  std::string fallbackTag;
  core::TimerHandle persistenceTask;
  // When the list last changed: the write waits until a tenth of a second
  // after it.
  core::Instant lastChange{};
  std::map<std::uint64_t, EventsObserver> observers;
  std::uint64_t nextObserver = 0;

  const std::string &tag(ObservabilityDomain domain) const {
    auto index = static_cast<std::size_t>(domain);
    return index < tags.size() ? tags[index] : fallbackTag;
  }

  // One timer for a burst: when it fires before the burst has been quiet
  // for the delay, it waits again for the rest, so that an event costs no
  // timer of its own.
  void armPersistence(core::Nanoseconds delay) {
    persistenceTask = mainExecutor.postAfter(delay, [weak = weak_from_this()] {
      auto alive = weak.lock();
      if (!alive)
        return;
      auto due = alive->lastChange + core::toNanoseconds(journalWriteDelay);
      auto now = alive->mainExecutor.now();
      if (now < due) {
        alive->armPersistence(due - now);
        return;
      }
      alive->persistenceTask = {};
      alive->handOver();
    });
  }

  void handOver() {
    ObservabilityJournalChange change;
    change.dropped = handedOver - stillHanded;
    change.added.assign(events.begin() + static_cast<std::ptrdiff_t>(stillHanded), events.end());
    handedOver = stillHanded = events.size();
    writer.persist(std::move(change));
  }

  void notify() {
    // A copy, so that an observer may add or remove observers.
    auto current = observers;
    for (const auto &[token, observer] : current)
      observer(events);
  }
};

ObservabilityCenter::ObservabilityCenter(
    core::Executor &mainExecutor, core::Executor &journalQueue, core::WallClock wallClock,
    std::shared_ptr<platform::SystemLog> systemLog, const platform::BundleInfo &bundle,
    std::optional<ObservabilityRole> role, std::optional<std::filesystem::path> fileURL,
    std::int64_t maximumEvents, std::int64_t maximumBytes, double retentionInterval) {
  ObservabilityRole resolvedRole = role.value_or(roleOf(bundle));
  if (!fileURL)
    fileURL = ObservabilityJournal::defaultFileURL(resolvedRole, bundle);
  ObservabilityJournal journal(
      std::move(fileURL),
      ObservabilityJournalConfiguration{maximumEvents, maximumBytes, retentionInterval});
  state_ = std::make_shared<State>(mainExecutor, journalQueue, std::move(wallClock),
                                   std::move(systemLog), resolvedRole, std::move(journal));
  state_->events = state_->journal.load(state_->wallClock());

  std::string subsystem = bundle.identifier().value_or(std::string(fallbackSubsystem));
  for (ObservabilityDomain domain : allCases<ObservabilityDomain>())
    state_->tags[static_cast<std::size_t>(domain)] =
        subsystem + "/" + std::string(core::enumName(domain));
  state_->fallbackTag = std::string(fallbackSubsystem) + "/" + std::string(fallbackCategory);
}

ObservabilityCenter::~ObservabilityCenter() { state_->persistenceTask.cancel(); }

std::shared_ptr<ObservabilityCenter> ObservabilityCenter::shared() {
  std::lock_guard lock(sharedMutex);
  return sharedCenter;
}

void ObservabilityCenter::setShared(std::shared_ptr<ObservabilityCenter> center) {
  {
    std::lock_guard lock(sharedMutex);
    sharedCenter.swap(center);
  }
  // The previous center, if this was its last owner, goes here, outside the
  // lock.
}

void ObservabilityCenter::record(
    ObservabilityEventName name, ObservabilityDomain domain, ObservabilitySeverity severity,
    std::optional<ObservabilityTraceContext> trace, std::optional<ObservabilityStage> stage,
    std::optional<ObservabilityOutcome> outcome, std::optional<ObservabilityTechnique> technique,
    const std::optional<std::string> &failureCode, std::optional<std::int64_t> durationMilliseconds,
    std::optional<ObservabilityAccessibilityMetrics> accessibilityMetrics,
    const std::optional<std::string> &failureCause) {
  publish(ObservabilityEvent(core::Uuid::random(), state_->wallClock(), state_->role, severity,
                             domain, name, std::move(trace), stage, outcome, technique, failureCode,
                             durationMilliseconds, std::move(accessibilityMetrics), failureCause));
}

void ObservabilityCenter::publish(ObservabilityEvent event) {
  State &state = *state_;
  assert(state.mainExecutor.isCurrent());
  if (state.systemLog)
    state.systemLog->write(state.tag(event.domain), systemLogLevel(event.severity), logLine(event));

  // A clock set back leaves the list out of date order, and each prune
  // then looks at every event until the list is in order again.
  const bool inDateOrder =
      state.inDateOrder && (state.events.empty() || !(event.date < state.events.back().date));
  const std::size_t before = state.events.size();
  state.events = state.journal.prune(std::move(event), std::move(state.events), inDateOrder);
  // In date order, prune drops events from the front only; else it may
  // drop them anywhere, and the writer is handed the whole list.
  state.stillHanded =
      inDateOrder ? state.stillHanded - std::min(state.stillHanded, before + 1 - state.events.size()) : 0;
  state.inDateOrder =
      inDateOrder || std::is_sorted(state.events.begin(), state.events.end(),
                                    [](const ObservabilityEvent &a, const ObservabilityEvent &b) {
                                      return a.date < b.date;
                                    });
  state.notify();

  // Each event postpones the write, so a burst costs one write of the final
  // list. The timer reads the list when it fires, which is the list of the
  // last publish; a clear cancels it.
  state.lastChange = state.mainExecutor.now();
  if (!state.persistenceTask.isValid() || state.persistenceTask.isCancelled())
    state.armPersistence(core::toNanoseconds(journalWriteDelay));
}

void ObservabilityCenter::clear() {
  State &state = *state_;
  assert(state.mainExecutor.isCurrent());
  state.persistenceTask.cancel();
  state.persistenceTask = {};
  state.events.clear();
  state.inDateOrder = true;
  state.handedOver = state.stillHanded = 0;
  state.notify();
  // Queued behind any write already handed to the writer, so the file is
  // gone once both have run; the writer forgets its list with it.
  state.writer.removeFile();
}

void ObservabilityCenter::flush() {
  State &state = *state_;
  assert(state.mainExecutor.isCurrent());
  // The system log's lines whose wake the stopped loop would never run.
  if (state.systemLog)
    state.systemLog->handOver();
  // The timer forgets its handle when it fires, and clear() cancels it: a
  // valid, uncancelled handle is a write still waiting.
  if (!state.persistenceTask.isValid() || state.persistenceTask.isCancelled())
    return;
  state.persistenceTask.cancel();
  state.persistenceTask = {};
  state.handOver();
}

std::string ObservabilityCenter::exportJSONLines() const {
  assert(state_->mainExecutor.isCurrent());
  return state_->journal.encodeLines(state_->events);
}

const ObservabilityEventList &ObservabilityCenter::events() const { return state_->events; }

std::uint64_t ObservabilityCenter::addEventsObserver(EventsObserver observer) {
  std::uint64_t token = state_->nextObserver++;
  state_->observers.emplace(token, std::move(observer));
  return token;
}

void ObservabilityCenter::removeEventsObserver(std::uint64_t token) {
  state_->observers.erase(token);
}

ObservabilityRole ObservabilityCenter::role() const { return state_->role; }

const ObservabilityJournal &ObservabilityCenter::journal() const { return state_->journal; }

core::Executor &ObservabilityCenter::mainExecutor() const { return state_->mainExecutor; }

ObservabilityLog::ObservabilityLog(ObservabilityDomain domain, std::string_view code)
    : domain(domain), code(code) {}

void ObservabilityLog::log(ObservabilitySeverity severity, std::uint32_t line) const {
  auto center = ObservabilityCenter::shared();
  if (!center)
    return;
  std::string failureCode = code.rawValue() + ".line" + std::to_string(line) + "." +
                            std::string(core::enumName(severity));
  center->state_->mainExecutor.post([weak = std::weak_ptr<ObservabilityCenter>(center),
                                     domain = domain, severity,
                                     failureCode = std::move(failureCode)] {
    auto alive = weak.lock();
    if (!alive)
      return;
    alive->publish(ObservabilityEvent(
        core::Uuid::random(), alive->state_->wallClock(), alive->state_->role, severity, domain,
        ObservabilityEventName::diagnostic, std::nullopt, ObservabilityStage::client,
        ObservabilityOutcome::failed, std::nullopt, failureCode));
  });
}

} // namespace vesk::observability
