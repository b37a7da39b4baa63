/*
 * Builds and inspects an in-memory tree of interface elements. Parents own their children through
 * shared pointers and children point back weakly, with child and removeChild keeping both sides in
 * step. Builder calls write into containers keyed by attribute or action name, while the fault
 * calls only record what should fail; attributeValue goes through read, which applies none of
 * those faults. An element must already be held by a shared pointer before a builder call, since
 * each one returns shared_from_this.
 */
#include "platform/simulated/SimulatedElement.h"

#include <algorithm>
#include <atomic>

namespace vesk::platform {

namespace {

// The counter starts at 1, so the first element gets 1 and not 0, and the atomic increment keeps
// numbers distinct across threads.
std::uint64_t nextIdentity() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1);
}

} // namespace

SimulatedElement::SimulatedElement(std::string role) : identity_(nextIdentity()) {
  attributes_["AXRole"] = AccessibilityValue(std::move(role));
}

SimulatedElementRef simulatedElement(std::string role) {
  return std::make_shared<SimulatedElement>(std::move(role));
}

// Replaces a value already stored under the name, so a second title call overwrites the first.
SimulatedElementRef SimulatedElement::attribute(std::string name, AccessibilityValue value) {
  attributes_[std::move(name)] = std::move(value);
  return shared_from_this();
}

SimulatedElementRef SimulatedElement::title(std::string text) {
  return attribute("AXTitle", std::move(text));
}

SimulatedElementRef SimulatedElement::description(std::string text) {
  return attribute("AXDescription", std::move(text));
}

SimulatedElementRef SimulatedElement::value(AccessibilityValue value) {
  return attribute("AXValue", std::move(value));
}

SimulatedElementRef SimulatedElement::help(std::string text) {
  return attribute("AXHelp", std::move(text));
}

SimulatedElementRef SimulatedElement::identifier(std::string text) {
  return attribute("AXIdentifier", std::move(text));
}

SimulatedElementRef SimulatedElement::enabled(bool flag) { return attribute("AXEnabled", flag); }
SimulatedElementRef SimulatedElement::focused(bool flag) { return attribute("AXFocused", flag); }
SimulatedElementRef SimulatedElement::hidden(bool flag) { return attribute("AXHidden", flag); }

SimulatedElementRef SimulatedElement::frame(double x, double y, double width, double height) {
  attribute("AXPosition", AccessibilityPackedValue{AccessibilityPoint{x, y}});
  return attribute("AXSize", AccessibilityPackedValue{AccessibilitySize{width, height}});
}

// Moves the element here from its previous parent, so it has one parent at a time. Adding a child
// that is already here puts it last: [a, b] becomes [b, a] after child(a). The element must not be
// null.
SimulatedElementRef SimulatedElement::child(SimulatedElementRef element) {
  if (auto previous = element->parent_.lock())
    previous->removeChild(element);
  // Must follow the removal above: removeChild clears the parent link, so the other order would
  // leave the element listed here without a parent.
  element->parent_ = weak_from_this();
  children_.push_back(std::move(element));
  return shared_from_this();
}

SimulatedElementRef SimulatedElement::children(const std::vector<SimulatedElementRef> &elements) {
  for (const auto &element : elements)
    child(element);
  return shared_from_this();
}

SimulatedElementRef
SimulatedElement::visibleChildren(const std::vector<SimulatedElementRef> &elements) {
  // Only references are stored; the elements are neither added to children_ nor checked to be
  // there.
  AccessibilityValue::List list;
  for (const auto &element : elements)
    list.emplace_back(element->reference());
  return attribute("AXVisibleChildren", AccessibilityValue(std::move(list)));
}

// Keeps the order in which names were first offered and skips repeats, so offering "AXPress" twice
// leaves one entry.
SimulatedElementRef SimulatedElement::actions(const std::vector<std::string> &names) {
  for (const auto &name : names)
    if (std::find(actions_.begin(), actions_.end(), name) == actions_.end())
      actions_.push_back(name);
  return shared_from_this();
}

SimulatedElementRef SimulatedElement::onAction(std::string name, ActionHandler handler) {
  // Copies the name, so this has to come before the move below.
  actions({name});
  actionHandlers_[std::move(name)] = std::move(handler);
  return shared_from_this();
}

// Passing false leaves a handler set by onWrite in place.
SimulatedElementRef SimulatedElement::settable(std::string name, bool flag) {
  if (flag)
    settable_.insert(std::move(name));
  else
    settable_.erase(name);
  return shared_from_this();
}

SimulatedElementRef SimulatedElement::onWrite(std::string name, WriteHandler handler) {
  settable_.insert(name);
  writeHandlers_[std::move(name)] = std::move(handler);
  return shared_from_this();
}

SimulatedElementRef SimulatedElement::failRead(std::string name) {
  failingReads_.insert(std::move(name));
  return shared_from_this();
}

SimulatedElementRef SimulatedElement::failBatchReads() {
  batchReadsFail_ = true;
  return shared_from_this();
}

SimulatedElementRef SimulatedElement::shortenBatchReads() {
  batchReadsShort_ = true;
  return shared_from_this();
}

SimulatedElementRef SimulatedElement::failActionNames() {
  actionNamesFail_ = true;
  return shared_from_this();
}

SimulatedElementRef SimulatedElement::failSettabilityQuery(std::string name) {
  failingSettability_.insert(std::move(name));
  return shared_from_this();
}

SimulatedElementRef SimulatedElement::failAction(std::string name) {
  failingActions_.insert(std::move(name));
  return shared_from_this();
}

SimulatedElementRef SimulatedElement::failWrite(std::string name) {
  failingWrites_.insert(std::move(name));
  return shared_from_this();
}

SimulatedElementRef SimulatedElement::ignoreWrites(std::string name, bool flag) {
  if (flag)
    ignoredWrites_.insert(std::move(name));
  else
    ignoredWrites_.erase(name);
  return shared_from_this();
}

SimulatedElementRef SimulatedElement::failValueCount(std::string name) {
  failingCounts_.insert(std::move(name));
  return shared_from_this();
}

SimulatedElementRef SimulatedElement::failRangedRead(std::string name) {
  failingRangedReads_.insert(std::move(name));
  return shared_from_this();
}

// Reaches the whole subtree as it stands now; a child added afterwards still answers.
void SimulatedElement::stopAnswering() {
  answering_ = false;
  for (const auto &element : children_)
    element->stopAnswering();
}

// Empty when "AXRole" was removed or holds a value that is not text.
std::string SimulatedElement::role() const {
  auto found = attributes_.find("AXRole");
  if (found == attributes_.end() || !found->second.text())
    return {};
  return *found->second.text();
}

// Unaffected by failRead and stopAnswering, because read does not consult readFails.
std::optional<AccessibilityValue> SimulatedElement::attributeValue(std::string_view name) const {
  return read(name);
}

// Dropping an explicit "AXChildren" or "AXParent" brings back the value that read derives from the
// tree.
void SimulatedElement::removeAttribute(std::string_view name) {
  if (auto found = attributes_.find(name); found != attributes_.end())
    attributes_.erase(found);
}

// Does nothing for an element that is not a direct child. The parent link is cleared before the
// erase, which may release the last reference to the child.
void SimulatedElement::removeChild(const SimulatedElementRef &element) {
  auto found = std::find(children_.begin(), children_.end(), element);
  if (found == children_.end())
    return;
  (*found)->parent_.reset();
  children_.erase(found);
}

bool SimulatedElement::isSettable(std::string_view name) const {
  return settable_.find(name) != settable_.end();
}

// Compares whole texts and gives null when nothing matches. A child's subtree is searched before
// the next sibling, so with children a and b, a match deep inside a wins over b itself.
SimulatedElementRef SimulatedElement::find(std::string_view text) {
  for (std::string_view name : {"AXTitle", "AXDescription", "AXIdentifier"}) {
    auto found = attributes_.find(name);
    if (found != attributes_.end() && found->second.text() && *found->second.text() == text)
      return shared_from_this();
  }
  for (const auto &element : children_)
    if (auto match = element->find(text))
      return match;
  return nullptr;
}

// Stored attributes are looked up first, which lets an explicit value hide the derived one. A leaf
// gives an empty "AXChildren" list, whereas a root has no "AXParent" value at all.
std::optional<AccessibilityValue> SimulatedElement::read(std::string_view name) const {
  if (auto found = attributes_.find(name); found != attributes_.end())
    return found->second;
  if (name == "AXChildren") {
    AccessibilityValue::List list;
    for (const auto &element : children_)
      list.emplace_back(AccessibilityElement(element));
    return AccessibilityValue(std::move(list));
  }
  if (name == "AXParent") {
    if (auto owner = parent_.lock())
      return AccessibilityValue(AccessibilityElement(owner));
  }
  return std::nullopt;
}

bool SimulatedElement::readFails(std::string_view name) const {
  return !answering_ || failingReads_.find(name) != failingReads_.end();
}

// Uses its own stack instead of recursion, so a deep tree does not deepen the call stack. Null
// entries are skipped, and "AXRole" goes with the other attributes.
void detachSimulatedTrees(std::vector<SimulatedElementRef> roots) {
  std::vector<SimulatedElementRef> pending = std::move(roots);
  while (!pending.empty()) {
    SimulatedElementRef element = std::move(pending.back());
    pending.pop_back();
    if (!element)
      continue;
    element->attributes_.clear();
    // The children are taken out before the element is let go, so each stays alive until its own
    // turn and no parent's destruction cascades down the tree.
    auto children = std::move(element->children_);
    element->children_.clear();
    for (auto &child : children)
      pending.push_back(std::move(child));
  }
}

} // namespace vesk::platform
