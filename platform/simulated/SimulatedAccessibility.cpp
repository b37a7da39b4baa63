/*
 * Answers Accessibility calls from element trees in memory. An element call is first recorded,
 * then its reference is resolved through answering, then the faults scripted on the element are
 * checked, and only after that is the tree read or changed. Failure comes back as an empty
 * optional or false without its cause, except that a batched read can put an error in a single
 * slot. Notifications take a separate path: observe registers handlers by element identity, and
 * postNotification, which destroy also uses, calls them before it returns. No lock is taken here.
 */
#include "platform/simulated/SimulatedAccessibility.h"

#include <algorithm>
#include <utility>

namespace vesk::platform {

SimulatedAccessibility::SimulatedAccessibility(SimulatedProcesses &processes)
    : processes_(processes) {}

SimulatedAccessibility::~SimulatedAccessibility() {
  *alive_ = false;
  // Gathers the elements made for unknown processes, which no SimulatedApplication holds, and
  // passes them on to be taken apart with the service.
  std::vector<SimulatedElementRef> roots;
  for (const auto &[pid, element] : unknownProcessElements_)
    roots.push_back(element);
  detachSimulatedTrees(std::move(roots));
}

void SimulatedAccessibility::postNotification(const SimulatedElementRef &element,
                                        std::string_view notification) {
  // Copy first: a handler may add or remove observers.
  std::vector<AccessibilityNotificationHandler> handlers;
  // Matches by identity and exact name, in order of registration since ids only grow. Because the
  // handlers are copied, one removed by an earlier handler in this round is still called, and one
  // added during the round is not.
  for (const auto &[id, observer] : notificationObservers_)
    if (observer.element == element->identity() && observer.notification == notification)
      handlers.push_back(observer.handler);
  AccessibilityElement reference(element);
  for (const auto &handler : handlers)
    handler(reference, notification);
}

void SimulatedAccessibility::destroy(const SimulatedElementRef &element) {
  if (auto parent = element->parent())
    parent->removeChild(element);
  // Collects the subtree breadth first, before a handler can change it. The loop goes by index
  // because push_back may reallocate the vector while it is being walked.
  std::vector<SimulatedElementRef> subtree{element};
  for (std::size_t index = 0; index < subtree.size(); ++index)
    for (const auto &child : subtree[index]->childElements())
      subtree.push_back(child);
  // Comes before the notifications, so a handler that reads the destroyed element already gets no
  // answer.
  element->stopAnswering();
  for (const auto &destroyed : subtree)
    postNotification(destroyed, "AXUIElementDestroyed");
}

// Callers record before they check anything, so refused and failed calls count too.
void SimulatedAccessibility::record(AccessibilityCall::Kind kind, const AccessibilityElement *element,
                              std::vector<std::string> names) {
  calls_.add(AccessibilityCall{kind, element ? element->identity() : 0, std::move(names)});
}

// Counts only the entries still kept; calls cleared or dropped by the record limit are not
// included.
std::size_t SimulatedAccessibility::accessibilityCallCount(AccessibilityCall::Kind kind) const {
  return static_cast<std::size_t>(std::count_if(
      calls_.entries().begin(), calls_.entries().end(), [kind](const AccessibilityCall &call) { return call.kind == kind; }));
}

// The const_cast is needed because references expose a const object while writes and actions
// change it. The result is a plain pointer that owns nothing, and null covers both a foreign
// element and one that stopped answering.
SimulatedElement *SimulatedAccessibility::answering(const AccessibilityElement &element) const {
  // An element of another backend never answers here.
  auto *simulated = dynamic_cast<SimulatedElement *>(
      const_cast<AccessibilityElementObject *>(&element.object()));
  if (!simulated || !simulated->isAnswering())
    return nullptr;
  return simulated;
}

// The trust is only reported: reads, writes and actions here do not consult it, so an untrusted
// process still gets answers from the elements.
bool SimulatedAccessibility::isProcessTrusted() {
  record(AccessibilityCall::Kind::trustCheck, nullptr);
  return trusted_;
}

bool SimulatedAccessibility::isProcessTrustedWithPrompt() {
  record(AccessibilityCall::Kind::trustCheckWithPrompt, nullptr);
  if (!trusted_)
    ++trustPrompts_;
  return trusted_;
}

AccessibilityElement SimulatedAccessibility::applicationElement(pid_t processIdentifier) {
  record(AccessibilityCall::Kind::applicationElement, nullptr);
  if (SimulatedApplication *target = processes_.application(processIdentifier))
    return target->root()->reference();
  // The first request for an unknown process makes a silent element, and later requests return the
  // same one, so its identity stays stable. The caller gets a valid reference whose reads then
  // fail. Once the process is known to processes_, its real root is returned instead.
  auto &element = unknownProcessElements_[processIdentifier];
  if (!element) {
    element = simulatedElement("AXApplication");
    element->stopAnswering();
  }
  return element->reference();
}

std::optional<AccessibilityValue>
SimulatedAccessibility::copyAttributeValue(const AccessibilityElement &element,
                                     std::string_view attribute) {
  record(AccessibilityCall::Kind::copyAttributeValue, &element, {std::string(attribute)});
  SimulatedElement *target = answering(element);
  if (!target || target->readFails(attribute))
    return std::nullopt;
  auto value = target->read(attribute);
  // A null value reads as absent here, whereas the batched read passes it on in its slot.
  if (!value || value->isNull())
    return std::nullopt;
  return value;
}

std::optional<std::vector<AccessibilityValue>>
SimulatedAccessibility::copyMultipleAttributeValues(const AccessibilityElement &element,
                                              const std::vector<std::string> &attributes) {
  record(AccessibilityCall::Kind::copyMultipleAttributeValues, &element, attributes);
  SimulatedElement *target = answering(element);
  // Only these two conditions fail the whole batch; a fault on one attribute stays in its own
  // slot.
  if (!target || target->batchReadsFail_)
    return std::nullopt;
  std::vector<AccessibilityValue> values;
  // Each name yields one slot, in order, so callers can match by position. Asking for a failing, a
  // present and an absent attribute gives cannotComplete, the value, noValue.
  for (const auto &name : attributes) {
    if (target->readFails(name)) {
      values.emplace_back(AccessibilityPackedValue{
          AccessibilityReadError{accessibilityErrors::cannotComplete}});
    } else if (auto value = target->read(name)) {
      values.push_back(*value);
    } else {
      values.emplace_back(
          AccessibilityPackedValue{AccessibilityReadError{accessibilityErrors::noValue}});
    }
  }
  // Simulates a reply shorter than the request: three names then give two values, so a caller has
  // to check the size before pairing them.
  if (target->batchReadsShort_ && !values.empty())
    values.pop_back();
  return values;
}

std::optional<std::int64_t>
SimulatedAccessibility::attributeValueCount(const AccessibilityElement &element,
                                      std::string_view attribute) {
  record(AccessibilityCall::Kind::attributeValueCount, &element, {std::string(attribute)});
  SimulatedElement *target = answering(element);
  if (!target || target->readFails(attribute) ||
      target->failingCounts_.find(attribute) != target->failingCounts_.end())
    return std::nullopt;
  auto value = target->read(attribute);
  // An empty list counts as 0, while an attribute that is absent or not a list gives no count.
  if (!value || !value->list())
    return std::nullopt;
  return static_cast<std::int64_t>(value->list()->size());
}

std::optional<AccessibilityValue>
SimulatedAccessibility::copyAttributeValues(const AccessibilityElement &element,
                                      std::string_view attribute, std::int64_t index,
                                      std::int64_t maximumCount) {
  record(AccessibilityCall::Kind::copyAttributeValues, &element, {std::string(attribute)});
  SimulatedElement *target = answering(element);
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
  // Limits the count to what is left. With 5 items, index 3 and a maximum of 10, end is 3 +
  // min(10, 2) = 5, so two items return. Comparing with size - index avoids adding a huge
  // maximumCount to index, which could overflow.
  std::int64_t end = index + std::min(maximumCount, size - index);
  return AccessibilityValue(AccessibilityValue::List(list.begin() + index, list.begin() + end));
}

std::optional<bool> SimulatedAccessibility::isAttributeSettable(const AccessibilityElement &element,
                                                          std::string_view attribute) {
  record(AccessibilityCall::Kind::isAttributeSettable, &element, {std::string(attribute)});
  SimulatedElement *target = answering(element);
  // Read faults are not consulted, so an attribute whose reads fail can still say whether it is
  // settable.
  if (!target ||
      target->failingSettability_.find(attribute) != target->failingSettability_.end())
    return std::nullopt;
  return target->isSettable(attribute);
}

bool SimulatedAccessibility::setAttributeValue(const AccessibilityElement &element,
                                         std::string_view attribute,
                                         const AccessibilityValue &value) {
  record(AccessibilityCall::Kind::setAttributeValue, &element, {std::string(attribute)});
  SimulatedElement *target = answering(element);
  if (!target || !target->isSettable(attribute) ||
      target->failingWrites_.find(attribute) != target->failingWrites_.end())
    return false;
  if (auto handler = target->writeHandlers_.find(attribute);
      handler != target->writeHandlers_.end()) {
    // Copied so that the handler stays intact while it runs, even if it changes the element's
    // handlers. When it returns false the write fails and nothing is stored below.
    auto write = handler->second;
    if (!write(*target, value))
      return false;
  }
  // Reports success without storing the value, after the handler has run. A caller sees this only
  // by reading the attribute back.
  if (target->ignoredWrites_.contains(attribute))
    return true;
  target->attribute(std::string(attribute), value);
  return true;
}

std::optional<AccessibilityValue>
SimulatedAccessibility::copyActionNames(const AccessibilityElement &element) {
  record(AccessibilityCall::Kind::copyActionNames, &element);
  SimulatedElement *target = answering(element);
  if (!target || target->actionNamesFail_)
    return std::nullopt;
  AccessibilityValue::List names;
  for (const auto &name : target->actions_)
    names.emplace_back(name);
  return AccessibilityValue(std::move(names));
}

bool SimulatedAccessibility::performAction(const AccessibilityElement &element, std::string_view action) {
  record(AccessibilityCall::Kind::performAction, &element, {std::string(action)});
  SimulatedElement *target = answering(element);
  if (!target || target->failingActions_.find(action) != target->failingActions_.end())
    return false;
  // An action must be listed to succeed, even when it has a handler. One listed without a handler
  // succeeds and does nothing.
  if (std::find(target->actions_.begin(), target->actions_.end(), action) == target->actions_.end())
    return false;
  auto handler = target->actionHandlers_.find(action);
  if (handler == target->actionHandlers_.end())
    return true;
  // The handler may change the tree, this element included.
  auto perform = handler->second;
  // The pointer from answering owns nothing, so this holds the element until the handler returns.
  auto keepAlive = target->shared_from_this();
  return perform(*target);
}

// Records no call and does not ask whether the element answers. Only the identity is stored, so
// observing does not keep the element alive.
Subscription SimulatedAccessibility::observe(const AccessibilityElement &element,
                                       std::string_view notification,
                                       AccessibilityNotificationHandler handler) {
  std::uint64_t id = nextObserver_++;
  notificationObservers_[id] =
      NotificationObserver{element.identity(), std::string(notification), std::move(handler)};
  // The weak pointer lets a Subscription outlive the service: once the flag is gone, cancelling
  // does not touch the map.
  return Subscription([this, id, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.lock())
      notificationObservers_.erase(id);
  });
}

} // namespace vesk::platform
