/*
 * Keeps a whole desktop in memory: applications with their element trees, input events, the
 * workspace, the pasteboard, an audio device and power assertions. Accessibility calls are
 * recorded first and then answered from this state, unless a failure has been set for them.
 * Launching, activating and terminating change the application records at once and queue workspace
 * notices on the main executor, whereas element notifications run inside the call that posts them.
 * Ended applications keep their records, marked as terminated. Queued work and subscriptions hold
 * a weak reference to a flag the desktop owns, so they do nothing once it is gone.
 */
#include "platform/SimulatedDesktop.h"

#include <algorithm>
#include <utility>

namespace vesk::platform {

std::string_view describe(WorkspaceFailure failure) {
  switch (failure) {
  case WorkspaceFailure::openFailed:
    return "The application could not be opened";
  }
  // Reached only by a value that names no enumerator. With no default in the switch, the compiler
  // can warn when a new failure lacks its sentence.
  return "The workspace failed";
}

SimulatedDesktop::SimulatedDesktop(core::Executor &mainExecutor) : main_(mainExecutor) {}

SimulatedDesktop::~SimulatedDesktop() {
  *alive_ = false;
  // Breaks the links of every tree, so that attributes naming other
  // elements (a button's window, a window's focused field) cannot keep each
  // other alive.
  std::vector<SimulatedElementRef> pending;
  for (const auto &application : applications_)
    pending.push_back(application->root_);
  for (const auto &[pid, element] : unknownProcessElements_)
    pending.push_back(element);
  // Children are moved out before their element is let go, so a deep tree is taken apart by this
  // loop and not by nested destructors. An element reached twice has no children left the second
  // time, so the loop ends.
  while (!pending.empty()) {
    SimulatedElementRef element = std::move(pending.back());
    pending.pop_back();
    element->attributes_.clear();
    auto children = std::move(element->children_);
    element->children_.clear();
    for (auto &child : children)
      pending.push_back(std::move(child));
  }
}

// ---- Building ------------------------------------------------------------

SimulatedApplication &SimulatedDesktop::launch(const SimulatedApplicationSpec &spec) {
  auto application = std::make_unique<SimulatedApplication>();
  pid_t pid = spec.processIdentifier;
  // Zero asks for the next number of the counter. A number given by the caller is used as it is
  // and must differ from those in use, since lookups return the first match.
  if (pid == 0)
    pid = nextProcessIdentifier_++;
  application->bundleIdentifier_ = spec.bundleIdentifier;
  application->info_.processIdentifier = pid;
  // An empty identifier or name leaves the reported field untouched instead of storing an empty
  // text in it.
  if (!spec.bundleIdentifier.empty())
    application->info_.bundleIdentifier = spec.bundleIdentifier;
  if (!spec.name.empty())
    application->info_.localizedName = spec.name;
  application->info_.bundleURL = spec.bundleURL;
  // An application launched by identifier alone still reports where it lives, if a bundle with
  // that identifier is installed.
  if (!application->info_.bundleURL)
    if (auto *bundle = installedBundle(spec.bundleIdentifier))
      application->info_.bundleURL = bundle->url;
  application->root_ = simulatedElement("AXApplication");
  // Marks the attribute as writable; setAttributeValue refuses those that are not.
  application->root_->title(spec.name)->settable("AXManualAccessibility");
  // Taken before the move below empties the pointer. The record itself stays in place on the heap,
  // so the returned reference stays valid when applications_ grows.
  SimulatedApplication &launched = *application;
  applications_.push_back(std::move(application));
  // The first application comes to the front by itself, as does one launched after the front one
  // has ended. Its activation notice is then queued ahead of its launch notice.
  if (!frontmost_)
    setFrontmost(pid);
  notifyWorkspace(WorkspaceEvent::applicationDidLaunch, launched.info());
  return launched;
}

SimulatedApplication &SimulatedDesktop::launch(std::string bundleIdentifier, std::string name,
                                               pid_t processIdentifier) {
  return launch(SimulatedApplicationSpec{std::move(bundleIdentifier), std::move(name),
                                         processIdentifier, std::nullopt});
}

SimulatedApplication *SimulatedDesktop::application(pid_t processIdentifier) {
  // Finds ended applications too; runningApplicationRecord is the lookup that leaves them out.
  for (const auto &application : applications_)
    if (application->info_.processIdentifier == processIdentifier)
      return application.get();
  return nullptr;
}

SimulatedApplication *SimulatedDesktop::application(std::string_view bundleIdentifier) {
  // Ended records are skipped, so after a relaunch the identifier leads to the new record and not
  // to the older one before it in the list. Of several running copies, the one launched first is
  // returned.
  for (const auto &application : applications_)
    if (!application->info_.isTerminated && application->bundleIdentifier_ == bundleIdentifier)
      return application.get();
  return nullptr;
}

SimulatedApplication *SimulatedDesktop::runningApplicationRecord(pid_t processIdentifier) {
  SimulatedApplication *found = application(processIdentifier);
  return found && !found->info_.isTerminated ? found : nullptr;
}

void SimulatedDesktop::terminate(pid_t processIdentifier) {
  // A second call for the same process finds no running record and returns, so the termination
  // notice is queued once.
  SimulatedApplication *target = runningApplicationRecord(processIdentifier);
  if (!target)
    return;
  target->info_.isTerminated = true;
  target->info_.isActive = false;
  target->root_->stopAnswering();
  // No other application moves up: the front stays empty until one is activated or launched.
  if (frontmost_ == processIdentifier)
    frontmost_.reset();
  notifyWorkspace(WorkspaceEvent::applicationDidTerminate, target->info());
}

void SimulatedDesktop::bringToFront(pid_t processIdentifier) { setFrontmost(processIdentifier); }

void SimulatedDesktop::setFrontmost(pid_t processIdentifier) {
  // An unknown or ended process leaves the front application as it was, and no notice is queued.
  SimulatedApplication *target = runningApplicationRecord(processIdentifier);
  if (!target)
    return;
  // The previous application is cleared before the new one is marked, so that isActive ends as
  // true when both are the same.
  if (frontmost_)
    if (SimulatedApplication *previous = runningApplicationRecord(*frontmost_))
      previous->info_.isActive = false;
  frontmost_ = processIdentifier;
  target->info_.isActive = true;
  target->info_.isHidden = false;
  notifyWorkspace(WorkspaceEvent::applicationDidActivate, target->info());
}

void SimulatedDesktop::install(std::string bundleIdentifier, std::filesystem::path bundleURL,
                               BundleInfo info,
                               std::function<void(SimulatedApplication &)> onLaunch) {
  // Keeps at most one bundle per identifier and drops a pending open error along with the old
  // entry. It has to run before the next statement moves the identifier away.
  uninstall(bundleIdentifier);
  installed_.push_back(InstalledBundle{std::move(bundleIdentifier), std::move(bundleURL),
                                       std::move(info), std::move(onLaunch), std::nullopt});
}

void SimulatedDesktop::uninstall(std::string_view bundleIdentifier) {
  std::erase_if(installed_, [&](const InstalledBundle &bundle) {
    return bundle.bundleIdentifier == bundleIdentifier;
  });
}

void SimulatedDesktop::failNextOpen(std::string_view bundleIdentifier, std::string description) {
  // Does nothing unless the bundle is installed. openApplication takes the text out when it uses
  // it, so one call here fails one open.
  if (auto *bundle = installedBundle(bundleIdentifier))
    bundle->nextOpenError = std::move(description);
}

// Use the pointer before the next install or uninstall, which may move or remove the entry it
// points to.
SimulatedDesktop::InstalledBundle *SimulatedDesktop::installedBundle(std::string_view bundleIdentifier) {
  for (auto &bundle : installed_)
    if (bundle.bundleIdentifier == bundleIdentifier)
      return &bundle;
  return nullptr;
}

void SimulatedDesktop::postNotification(const SimulatedElementRef &element,
                                        std::string_view notification) {
  // Copy first: a handler may add or remove observers.
  std::vector<AccessibilityNotificationHandler> handlers;
  // Both the element's identity and the exact notification name must match, so an observer of a
  // window hears nothing posted for a button inside it.
  for (const auto &[id, observer] : notificationObservers_)
    if (observer.element == element->identity() && observer.notification == notification)
      handlers.push_back(observer.handler);
  AccessibilityElement reference(element);
  // Runs from the copies, so a handler removed by an earlier one in this round is still called.
  for (const auto &handler : handlers)
    handler(reference, notification);
}

void SimulatedDesktop::destroy(const SimulatedElementRef &element) {
  // Detached first, so that handlers told below no longer find the element among its parent's
  // children.
  if (auto parent = element->parent())
    parent->removeChild(element);
  // Gathers the subtree level by level in a list that grows while it is walked, which is why it is
  // indexed: growth would invalidate iterators. It is complete before a handler runs and can
  // change the tree.
  std::vector<SimulatedElementRef> subtree{element};
  for (std::size_t index = 0; index < subtree.size(); ++index)
    for (const auto &child : subtree[index]->childElements())
      subtree.push_back(child);
  // Answers stop before the notices go out, so a handler that asks about the element already finds
  // it gone.
  element->stopAnswering();
  for (const auto &destroyed : subtree)
    postNotification(destroyed, "AXUIElementDestroyed");
}

// ---- Accessibility -------------------------------------------------------

void SimulatedDesktop::record(AccessibilityCall::Kind kind, const AccessibilityElement *element,
                              std::vector<std::string> names) {
  // Calls that name no element are stored with 0. The callers record before they check anything,
  // so refused calls are counted as well.
  calls_.push_back(AccessibilityCall{kind, element ? element->identity() : 0, std::move(names)});
}

std::size_t SimulatedDesktop::accessibilityCallCount(AccessibilityCall::Kind kind) const {
  return static_cast<std::size_t>(std::count_if(
      calls_.begin(), calls_.end(), [kind](const AccessibilityCall &call) { return call.kind == kind; }));
}

// The gate for calls on an element: its callers treat null as a failed call. The const is cast
// away because reads and writes act on the live element behind the reference.
SimulatedElement *SimulatedDesktop::answering(const AccessibilityElement &element) const {
  // An element of another backend never answers here.
  auto *simulated = dynamic_cast<SimulatedElement *>(
      const_cast<AccessibilityElementObject *>(&element.object()));
  if (!simulated || !simulated->isAnswering())
    return nullptr;
  return simulated;
}

bool SimulatedDesktop::isProcessTrusted() {
  record(AccessibilityCall::Kind::trustCheck, nullptr);
  return trusted_;
}

AccessibilityElement SimulatedDesktop::applicationElement(pid_t processIdentifier) {
  record(AccessibilityCall::Kind::applicationElement, nullptr);
  // An ended application still yields its root, which terminate has stopped from answering.
  if (SimulatedApplication *target = application(processIdentifier))
    return target->root_->reference();
  // A process that was not launched here gets an element that does not answer, so the failure
  // shows in later reads and not in this call. It is kept by process number, so asking twice gives
  // the same identity.
  auto &element = unknownProcessElements_[processIdentifier];
  if (!element) {
    element = simulatedElement("AXApplication");
    element->stopAnswering();
  }
  return element->reference();
}

std::optional<AccessibilityValue>
SimulatedDesktop::copyAttributeValue(const AccessibilityElement &element,
                                     std::string_view attribute) {
  record(AccessibilityCall::Kind::copyAttributeValue, &element, {std::string(attribute)});
  SimulatedElement *target = answering(element);
  if (!target || target->readFails(attribute))
    return std::nullopt;
  auto value = target->read(attribute);
  // A missing attribute and a null value look the same to the caller.
  if (!value || value->isNull())
    return std::nullopt;
  return value;
}

std::optional<std::vector<AccessibilityValue>>
SimulatedDesktop::copyMultipleAttributeValues(const AccessibilityElement &element,
                                              const std::vector<std::string> &attributes) {
  record(AccessibilityCall::Kind::copyMultipleAttributeValues, &element, attributes);
  SimulatedElement *target = answering(element);
  if (!target || target->batchReadsFail_)
    return std::nullopt;
  // Holds one entry per requested name, in the order asked, because callers can only pair them by
  // position. If the second of three names fails, the result is a value, a packed error and a
  // value.
  std::vector<AccessibilityValue> values;
  for (const auto &name : attributes) {
    if (target->readFails(name)) {
      values.emplace_back(AccessibilityPackedValue{
          AccessibilityReadError{accessibilityErrors::cannotComplete}});
    } else if (auto value = target->read(name)) {
      // A null value is passed on as it is here, whereas copyAttributeValue reports it as a
      // failure.
      values.push_back(*value);
    } else {
      values.emplace_back(
          AccessibilityPackedValue{AccessibilityReadError{accessibilityErrors::noValue}});
    }
  }
  // Imitates an answer shorter than the request: three names then give two values.
  if (target->batchReadsShort_ && !values.empty())
    values.pop_back();
  return values;
}

std::optional<std::int64_t>
SimulatedDesktop::attributeValueCount(const AccessibilityElement &element,
                                      std::string_view attribute) {
  record(AccessibilityCall::Kind::attributeValueCount, &element, {std::string(attribute)});
  SimulatedElement *target = answering(element);
  // Counting has failures of its own, so it can fail on an attribute that still reads normally.
  if (!target || target->readFails(attribute) ||
      target->failingCounts_.find(attribute) != target->failingCounts_.end())
    return std::nullopt;
  auto value = target->read(attribute);
  // Only a list has a count; a single value gives no answer, not 1.
  if (!value || !value->list())
    return std::nullopt;
  return static_cast<std::int64_t>(value->list()->size());
}

std::optional<AccessibilityValue>
SimulatedDesktop::copyAttributeValues(const AccessibilityElement &element,
                                      std::string_view attribute, std::int64_t index,
                                      std::int64_t maximumCount) {
  record(AccessibilityCall::Kind::copyAttributeValues, &element, {std::string(attribute)});
  SimulatedElement *target = answering(element);
  // As with counting, a ranged read can fail alone while the plain read of the attribute works.
  if (!target || target->readFails(attribute) ||
      target->failingRangedReads_.find(attribute) != target->failingRangedReads_.end())
    return std::nullopt;
  auto value = target->read(attribute);
  if (!value || !value->list() || index < 0 || maximumCount < 0)
    return std::nullopt;
  const auto &list = *value->list();
  auto size = static_cast<std::int64_t>(list.size());
  // An index equal to the size is allowed and gives an empty list; only one beyond it fails.
  if (index > size)
    return std::nullopt;
  // Limits the count by what is left, because adding index and maximumCount first could overflow.
  // With 5 entries, index 3 and maximumCount 10, the smaller of 10 and 2 is 2, so end is 5 and two
  // entries are returned.
  std::int64_t end = index + std::min(maximumCount, size - index);
  return AccessibilityValue(AccessibilityValue::List(list.begin() + index, list.begin() + end));
}

std::optional<bool> SimulatedDesktop::isAttributeSettable(const AccessibilityElement &element,
                                                          std::string_view attribute) {
  record(AccessibilityCall::Kind::isAttributeSettable, &element, {std::string(attribute)});
  SimulatedElement *target = answering(element);
  // No answer means that the query failed, which differs from false, the answer for an attribute
  // that is not writable.
  if (!target ||
      target->failingSettability_.find(attribute) != target->failingSettability_.end())
    return std::nullopt;
  return target->isSettable(attribute);
}

bool SimulatedDesktop::setAttributeValue(const AccessibilityElement &element,
                                         std::string_view attribute,
                                         const AccessibilityValue &value) {
  record(AccessibilityCall::Kind::setAttributeValue, &element, {std::string(attribute)});
  SimulatedElement *target = answering(element);
  if (!target || !target->isSettable(attribute) ||
      target->failingWrites_.find(attribute) != target->failingWrites_.end())
    return false;
  if (auto handler = target->writeHandlers_.find(attribute);
      handler != target->writeHandlers_.end()) {
    // Copied because the handler may replace or remove its own entry while it runs. If it returns
    // false, the write fails and the value is not stored.
    auto write = handler->second;
    if (!write(*target, value))
      return false;
  }
  // Stored after the handler has run, so this value replaces whatever the handler itself set for
  // the same attribute.
  target->attribute(std::string(attribute), value);
  return true;
}

std::optional<AccessibilityValue>
SimulatedDesktop::copyActionNames(const AccessibilityElement &element) {
  record(AccessibilityCall::Kind::copyActionNames, &element);
  SimulatedElement *target = answering(element);
  if (!target || target->actionNamesFail_)
    return std::nullopt;
  AccessibilityValue::List names;
  for (const auto &name : target->actions_)
    names.emplace_back(name);
  return AccessibilityValue(std::move(names));
}

bool SimulatedDesktop::performAction(const AccessibilityElement &element, std::string_view action) {
  record(AccessibilityCall::Kind::performAction, &element, {std::string(action)});
  SimulatedElement *target = answering(element);
  if (!target || target->failingActions_.find(action) != target->failingActions_.end())
    return false;
  // The element must list the action; a handler for an unlisted one is not reached.
  if (std::find(target->actions_.begin(), target->actions_.end(), action) == target->actions_.end())
    return false;
  auto handler = target->actionHandlers_.find(action);
  // A listed action without a handler succeeds and changes nothing.
  if (handler == target->actionHandlers_.end())
    return true;
  // The handler may change the tree, this element included.
  auto perform = handler->second;
  // Holds the element until the handler returns, in case the handler drops the last other
  // reference to it.
  auto keepAlive = target->shared_from_this();
  return perform(*target);
}

Subscription SimulatedDesktop::observe(const AccessibilityElement &element,
                                       std::string_view notification,
                                       AccessibilityNotificationHandler handler) {
  std::uint64_t id = nextObserver_++;
  // Keeps the element's identity and not a reference, so observing does not keep the element
  // alive.
  notificationObservers_[id] =
      NotificationObserver{element.identity(), std::string(notification), std::move(handler)};
  // Ending the subscription removes the observer. The weak flag turns that into nothing when the
  // subscription outlives the desktop.
  return Subscription([this, id, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.lock())
      notificationObservers_.erase(id);
  });
}

// ---- Input events --------------------------------------------------------

void SimulatedDesktop::failEventCreation(InputEventKind kind, std::size_t successes) {
  // The given number of creations still succeed and later ones fail until allowEventCreation is
  // called: with 2, the first two work and the third does not.
  failingKind_ = kind;
  creationsBeforeFailure_ = successes;
}

void SimulatedDesktop::allowEventCreation() {
  failingKind_ = InputEventKind::any;
  creationsBeforeFailure_.reset();
}

std::optional<InputEvent> SimulatedDesktop::makeEvent(InputEventKind kind, InputEvent event) {
  // Only creations of the chosen kind use up the count. It stays at 0 once it gets there, so the
  // failure lasts.
  if (creationsBeforeFailure_ && (failingKind_ == InputEventKind::any || failingKind_ == kind)) {
    if (*creationsBeforeFailure_ == 0)
      return std::nullopt;
    --*creationsBeforeFailure_;
  }
  return event;
}

bool SimulatedDesktop::createEventSource(EventSourceState) { return !eventSourcesFail_; }

std::optional<InputEvent> SimulatedDesktop::createKeyboardEvent(std::optional<EventSourceState> source,
                                                                std::uint16_t keyCode, bool keyDown) {
  InputEvent event;
  event.body = KeyboardEvent{keyCode, keyDown};
  event.source = source;
  // A key event names no place of its own, so it carries the pointer's current one.
  event.location = pointer_;
  return makeEvent(InputEventKind::keyboard, std::move(event));
}

std::optional<InputEvent> SimulatedDesktop::createMouseEvent(std::optional<EventSourceState> source,
                                                             MouseEventType type,
                                                             EventLocation location,
                                                             std::uint32_t button) {
  InputEvent event;
  event.body = MouseEvent{type, button};
  event.source = source;
  event.location = location;
  return makeEvent(InputEventKind::mouse, std::move(event));
}

std::optional<InputEvent>
SimulatedDesktop::createScrollWheelEvent(std::optional<EventSourceState> source, ScrollUnit unit,
                                         std::uint32_t wheelCount, std::int32_t wheel1,
                                         std::int32_t wheel2, std::int32_t wheel3) {
  InputEvent event;
  event.body = ScrollWheelEvent{unit, wheelCount, wheel1, wheel2, wheel3};
  event.source = source;
  event.location = pointer_;
  return makeEvent(InputEventKind::scrollWheel, std::move(event));
}

std::optional<InputEvent> SimulatedDesktop::createSystemDefinedEvent(std::int16_t subtype,
                                                                     std::int64_t data1,
                                                                     std::int64_t data2) {
  InputEvent event;
  event.body = SystemDefinedEvent{subtype, data1, data2};
  return makeEvent(InputEventKind::systemDefined, std::move(event));
}

std::optional<InputEvent> SimulatedDesktop::createNullEvent(std::optional<EventSourceState> source) {
  InputEvent event;
  event.source = source;
  event.location = pointer_;
  return makeEvent(InputEventKind::null, std::move(event));
}

void SimulatedDesktop::deliver(SimulatedApplication &application, const InputEvent &event) {
  // Recorded before the handler runs, so the handler already finds the event in the application's
  // list.
  application.received_.push_back(event);
  if (application.eventHandler_) {
    // Copied so that the handler may replace itself while it runs.
    auto handler = application.eventHandler_;
    handler(application, event);
  }
}

void SimulatedDesktop::postToSystem(const InputEvent &event) {
  posted_.push_back(PostedEvent{event, std::nullopt});
  // Posting a mouse event moves the pointer; creating one, or sending it to a single process, does
  // not. The move comes before delivery, so a handler that creates a key event gets the new place.
  if (std::holds_alternative<MouseEvent>(event.body))
    pointer_ = event.location;
  // With nothing in front, the event is recorded and delivered to no one.
  if (frontmost_)
    if (SimulatedApplication *target = runningApplicationRecord(*frontmost_))
      deliver(*target, event);
}

void SimulatedDesktop::postToProcess(pid_t processIdentifier, const InputEvent &event) {
  // Recorded even when the process is not running. The target need not be in front.
  posted_.push_back(PostedEvent{event, processIdentifier});
  if (SimulatedApplication *target = runningApplicationRecord(processIdentifier))
    deliver(*target, event);
}

// ---- Workspace -----------------------------------------------------------

std::vector<RunningApplication> SimulatedDesktop::runningApplications() {
  std::vector<RunningApplication> running;
  for (const auto &application : applications_)
    if (!application->info_.isTerminated)
      running.push_back(application->info_);
  return running;
}

std::vector<RunningApplication>
SimulatedDesktop::runningApplications(std::string_view bundleIdentifier) {
  std::vector<RunningApplication> running;
  for (const auto &application : applications_)
    if (!application->info_.isTerminated && application->info_.bundleIdentifier == bundleIdentifier)
      running.push_back(application->info_);
  return running;
}

std::optional<RunningApplication> SimulatedDesktop::runningApplication(pid_t processIdentifier) {
  // An ended process still gives its record, with isTerminated set, unlike the two lists above.
  if (SimulatedApplication *found = application(processIdentifier))
    return found->info_;
  return std::nullopt;
}

std::optional<RunningApplication> SimulatedDesktop::frontmostApplication() {
  if (!frontmost_)
    return std::nullopt;
  return runningApplication(*frontmost_);
}

std::optional<std::filesystem::path>
SimulatedDesktop::urlForApplication(std::string_view bundleIdentifier) {
  if (auto *bundle = installedBundle(bundleIdentifier))
    return bundle->url;
  return std::nullopt;
}

std::optional<BundleInfo> SimulatedDesktop::bundleInfo(const std::filesystem::path &bundleURL) {
  // Paths are compared as written, so the folder must be spelled as it was in install.
  for (const auto &bundle : installed_)
    if (bundle.url == bundleURL)
      return bundle.info;
  return std::nullopt;
}

void SimulatedDesktop::openApplication(const std::filesystem::path &applicationURL,
                                       const OpenConfiguration &configuration,
                                       OpenApplicationCompletion completion) {
  // Noted at the time of the call, whether or not the open succeeds later.
  openRequests_.push_back(OpenApplicationRequest{applicationURL, configuration});
  // The system answers later, never inside the call.
  main_.post([this, alive = std::weak_ptr<bool>(alive_), applicationURL, configuration,
              completion = std::move(completion)] {
    if (!alive.lock())
      return;
    // Looked up when the queued work runs, so a bundle installed or removed after the call still
    // counts.
    InstalledBundle *bundle = nullptr;
    for (auto &candidate : installed_)
      if (candidate.url == applicationURL)
        bundle = &candidate;
    if (!bundle) {
      completion(core::Unexpected(WorkspaceError(WorkspaceFailure::openFailed,
                                                 "The application can't be found")));
      return;
    }
    // Takes the error out while reading it, so the next open is not affected.
    if (auto error = std::exchange(bundle->nextOpenError, std::nullopt)) {
      completion(core::Unexpected(WorkspaceError(WorkspaceFailure::openFailed, *error)));
      return;
    }
    // A running copy is reused unless a new instance is asked for, and onLaunch does not run again
    // for it.
    SimulatedApplication *target = nullptr;
    if (!configuration.createsNewApplicationInstance)
      target = application(std::string_view(bundle->bundleIdentifier));
    if (!target) {
      // Copied because the callback may install or uninstall bundles, which could destroy the
      // original while it runs.
      auto onLaunch = bundle->onLaunch;
      std::string name = bundle->info.string(bundleNameKey).value_or(bundle->bundleIdentifier);
      // The 0 lets launch choose the process number.
      target = &launch(SimulatedApplicationSpec{bundle->bundleIdentifier, name, 0, applicationURL});
      if (onLaunch)
        onLaunch(*target);
    }
    // An application set not to come forward is still launched and reported as a success.
    if (configuration.activates && target->comesForward_)
      setFrontmost(target->processIdentifier());
    // Checked last, so the launch and activation have already taken place although the caller is
    // told of a failure.
    if (openWithoutApplication_) {
      completion(core::Unexpected(WorkspaceError(WorkspaceFailure::openFailed,
                                                 "The system reported no application")));
      return;
    }
    completion(target->info_);
  });
}

bool SimulatedDesktop::unhide(pid_t processIdentifier) {
  // Noted even when no such process is running and the answer is false.
  unhides_.push_back(processIdentifier);
  SimulatedApplication *target = runningApplicationRecord(processIdentifier);
  if (!target)
    return false;
  target->info_.isHidden = false;
  return true;
}

bool SimulatedDesktop::activate(pid_t processIdentifier, std::uint32_t options) {
  activations_.push_back(ActivationRequest{processIdentifier, options});
  SimulatedApplication *target = runningApplicationRecord(processIdentifier);
  if (!target)
    return false;
  if (target->comesForward_)
    setFrontmost(processIdentifier);
  // True means that the process is running and the request was taken, not that the application
  // came forward.
  return true;
}

bool SimulatedDesktop::openURL(std::string_view url) {
  openedURLs_.emplace_back(url);
  // Without a handler, each URL counts as opened.
  return urlHandler_ ? urlHandler_(url) : true;
}

Subscription SimulatedDesktop::observe(WorkspaceEvent event, WorkspaceEventHandler handler) {
  // The counter is shared with the element observers, so an id is unique across both tables.
  std::uint64_t id = nextObserver_++;
  workspaceObservers_[id] = {event, std::move(handler)};
  return Subscription([this, id, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.lock())
      workspaceObservers_.erase(id);
  });
}

void SimulatedDesktop::notifyWorkspace(WorkspaceEvent event,
                                       const std::optional<RunningApplication> &application) {
  // Observers are chosen now and looked up again at delivery: one removed in between is skipped,
  // and one added after the change is not told of it.
  std::vector<std::uint64_t> ids;
  for (const auto &[id, observer] : workspaceObservers_)
    if (observer.first == event)
      ids.push_back(id);
  // Delivered on the main thread after the change, as the system does.
  for (std::uint64_t id : ids) {
    // The application record is captured by value, so the observer sees it as it was at the
    // change, not at delivery.
    main_.post([this, alive = std::weak_ptr<bool>(alive_), id, event, application] {
      if (!alive.lock())
        return;
      auto found = workspaceObservers_.find(id);
      if (found == workspaceObservers_.end())
        return;
      // Copied so that the handler may end its own subscription while it runs.
      auto handler = found->second.second;
      handler(event, application);
    });
  }
}

// ---- Pasteboard ----------------------------------------------------------

std::vector<std::string> SimulatedDesktop::types(std::size_t itemIndex) {
  std::vector<std::string> names;
  if (itemIndex >= pasteboard_.size())
    return names;
  for (const auto &[type, bytes] : pasteboard_[itemIndex].values)
    names.push_back(type);
  return names;
}

std::optional<core::Data> SimulatedDesktop::data(std::size_t itemIndex, std::string_view type) {
  if (itemIndex >= pasteboard_.size())
    return std::nullopt;
  // A type set as unreadable is still listed by types; only reading its bytes fails.
  for (const auto &[index, unreadable] : unreadablePasteboardTypes_)
    if (index == itemIndex && unreadable == type)
      return std::nullopt;
  for (const auto &[name, bytes] : pasteboard_[itemIndex].values)
    if (name == type)
      return bytes;
  return std::nullopt;
}

std::int64_t SimulatedDesktop::clearContents() {
  pasteboard_.clear();
  // The failures name items by position, so they have to go when the items do, or they would hit
  // whatever is written next.
  unreadablePasteboardTypes_.clear();
  // Only clearing raises the count. One clear followed by several writes therefore shows as a
  // single change.
  return ++changeCount_;
}

bool SimulatedDesktop::setString(std::string_view text, std::string_view type) {
  // Adds a new item on each call; a second type does not join the item before it.
  pasteboard_.push_back(PasteboardItem{{{std::string(type), core::Data::fromString(text)}}});
  return true;
}

bool SimulatedDesktop::writeItems(const std::vector<PasteboardItem> &items) {
  pasteboard_.insert(pasteboard_.end(), items.begin(), items.end());
  return true;
}

void SimulatedDesktop::copyFromOtherApplication(const std::vector<PasteboardItem> &items) {
  // Clearing through the common path raises the change count, by which a watcher can notice the
  // copy.
  clearContents();
  writeItems(items);
}

void SimulatedDesktop::failPasteboardRead(std::size_t itemIndex, std::string type) {
  // Has to be set after the content it is meant for, because clearContents forgets it.
  unreadablePasteboardTypes_.emplace_back(itemIndex, std::move(type));
}

// ---- Audio ---------------------------------------------------------------

std::optional<AudioDeviceID> SimulatedDesktop::defaultOutputDevice() {
  // An identifier of 0 counts as having no output device.
  if (!audio_ || audio_->identifier == 0)
    return std::nullopt;
  return audio_->identifier;
}

bool SimulatedDesktop::hasProperty(AudioDeviceID device, AudioOutputProperty property) {
  if (!audio_ || audio_->identifier != device)
    return false;
  // A property exists exactly when it holds a value; the caller's device number must match too.
  return property == AudioOutputProperty::volume ? audio_->volume.has_value()
                                                 : audio_->mute.has_value();
}

std::optional<bool> SimulatedDesktop::isPropertySettable(AudioDeviceID device,
                                                         AudioOutputProperty property) {
  // Passing this check also proves that audio_ is set, which the lines below rely on.
  if (!hasProperty(device, property))
    return std::nullopt;
  if (property == AudioOutputProperty::volume)
    return audio_->volumeSettabilityQueryFails ? std::nullopt
                                               : std::optional<bool>(audio_->volumeSettable);
  return audio_->muteSettabilityQueryFails ? std::nullopt
                                           : std::optional<bool>(audio_->muteSettable);
}

std::optional<float> SimulatedDesktop::readVolume(AudioDeviceID device) {
  // A device without volume and a failed read give the same empty answer.
  if (!hasProperty(device, AudioOutputProperty::volume) || audio_->volumeReadFails)
    return std::nullopt;
  return audio_->volume;
}

std::optional<std::uint32_t> SimulatedDesktop::readMute(AudioDeviceID device) {
  if (!hasProperty(device, AudioOutputProperty::mute) || audio_->muteReadFails)
    return std::nullopt;
  return audio_->mute;
}

std::int32_t SimulatedDesktop::writeVolume(AudioDeviceID device, float volume) {
  // The platform's "unknown property" status.
  constexpr std::int32_t unknownProperty = 0x77686F3F; // 'who?'
  // A wrong device, a missing volume and a fixed volume all end in the same status.
  if (!hasProperty(device, AudioOutputProperty::volume) || !audio_->volumeSettable)
    return unknownProperty;
  // A status set in advance is returned as it is, and the volume keeps its old value.
  if (audio_->volumeWriteStatus != 0)
    return audio_->volumeWriteStatus;
  audio_->volume = volume;
  return 0;
}

std::int32_t SimulatedDesktop::writeMute(AudioDeviceID device, std::uint32_t muted) {
  constexpr std::int32_t unknownProperty = 0x77686F3F; // 'who?'
  if (!hasProperty(device, AudioOutputProperty::mute) || !audio_->muteSettable)
    return unknownProperty;
  if (audio_->muteWriteStatus != 0)
    return audio_->muteWriteStatus;
  // Stored as given, so readMute returns the same number and not just 0 or 1.
  audio_->mute = muted;
  return 0;
}

// ---- Power assertions ----------------------------------------------------

std::optional<PowerAssertionID> SimulatedDesktop::create(std::string_view type, std::uint32_t level,
                                                         std::string_view name) {
  // A refusal uses up no number and leaves no entry.
  if (powerAssertionsRefused_)
    return std::nullopt;
  // Numbers count upward and are not handed out again after a release.
  PowerAssertionID id = nextAssertion_++;
  assertions_[id] = SimulatedPowerAssertion{std::string(type), level, std::string(name)};
  return id;
}

bool SimulatedDesktop::release(PowerAssertionID assertion) {
  // An unknown number, or one released before, gives false and is not added to released_, so that
  // list holds only real releases, in order.
  if (assertions_.erase(assertion) == 0)
    return false;
  released_.push_back(assertion);
  return true;
}

} // namespace vesk::platform
