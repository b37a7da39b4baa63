/*
 * Reads the attributes, actions, settability and children of one element through the Accessibility
 * service and remembers the answers, failures included. The typed getters all go through
 * cachedRead, which calls the service only for a name that attributes_ does not hold yet; prefetch
 * fills the same map with one batched call, so getters that follow it make no call. Reader gives
 * the shared frame and children helpers the same cache and counter. Child nodes share the counter
 * but start with empty caches.
 */
#include "automation/AccessibilitySemanticNode.h"

#include <algorithm>
#include <set>
#include <utility>

namespace vesk::automation {

// `counter` must not be null: the reads increment it without a check.
AccessibilitySemanticNode::AccessibilitySemanticNode(
    platform::AccessibilityService &accessibility, platform::AccessibilityElement element,
    std::shared_ptr<AccessibilitySearchCounter> counter)
    : accessibility_(&accessibility), element_(std::move(element)), counter_(std::move(counter)) {}

// Holds a reference to the node, so it must not outlive it; frame and limitedChildren each create
// one on the stack for a single helper call.
class AccessibilitySemanticNode::Reader final : public AccessibilityAttributeReader {
public:
  explicit Reader(AccessibilitySemanticNode &node) : node_(node) {}

  std::optional<platform::AccessibilityValue> read(std::string_view attribute) override {
    const auto *cached = node_.cachedRead(attribute);
    if (!cached)
      return std::nullopt;
    return *cached;
  }

  // Not cached: each call is a new round trip and counts one read. Repeats are avoided one level
  // up, where limitedChildren keeps the finished list per limit.
  std::optional<std::int64_t> count(std::string_view attribute) override {
    ++node_.counter_->attributeReads;
    auto count = node_.accessibility_->attributeValueCount(node_.element_, attribute);
    if (!count)
      ++node_.counter_->attributeFailures;
    return count;
  }

  std::optional<std::vector<platform::AccessibilityElement>>
  elements(std::string_view attribute, std::int64_t index, std::int64_t maximumCount) override {
    ++node_.counter_->attributeReads;
    auto values =
        node_.accessibility_->copyAttributeValues(node_.element_, attribute, index, maximumCount);
    // A value that arrives but is not a list of elements counts as a failure here, unlike in
    // cachedRead, where a value of another type is still a successful read.
    auto elements = values ? values->elementList() : std::nullopt;
    if (!elements)
      ++node_.counter_->attributeFailures;
    return elements;
  }

private:
  AccessibilitySemanticNode &node_;
};

// The pointer leads into attributes_, whose entries are neither erased nor replaced, so later
// reads on the same node do not invalidate it.
const platform::AccessibilityValue *AccessibilitySemanticNode::cachedRead(std::string_view name) {
  auto found = attributes_.find(name);
  if (found == attributes_.end()) {
    ++counter_->attributeReads;
    auto value = accessibility_->copyAttributeValue(element_, name);
    if (!value)
      ++counter_->attributeFailures;
    // Storing the empty result is what makes a failure final: the next lookup finds the key and
    // makes no call.
    found = attributes_.emplace(std::string(name), std::move(value)).first;
  }
  return found->second ? &*found->second : nullptr;
}

// Gives nothing both for a failed read and for a value that is not text. hasAttribute tells the
// two apart without a further call.
std::optional<std::string> AccessibilitySemanticNode::attribute(std::string_view name) {
  return typedAttribute<std::string>(name);
}

std::optional<bool> AccessibilitySemanticNode::boolAttribute(std::string_view name) {
  return typedAttribute<bool>(name);
}

std::optional<platform::AccessibilityValue>
AccessibilitySemanticNode::valueAttribute(std::string_view name) {
  return typedAttribute<platform::AccessibilityValue>(name);
}

bool AccessibilitySemanticNode::hasAttribute(std::string_view name) {
  return valueAttribute(name).has_value();
}

std::optional<platform::AccessibilityPackedValue>
AccessibilitySemanticNode::axValueAttribute(std::string_view name) {
  return typedAttribute<platform::AccessibilityPackedValue>(name);
}

std::optional<std::vector<platform::AccessibilityElement>>
AccessibilitySemanticNode::elementsAttribute(std::string_view name) {
  return typedAttribute<std::vector<platform::AccessibilityElement>>(name);
}

std::vector<std::optional<std::string>>
AccessibilitySemanticNode::attributes(const std::vector<std::string> &names) {
  prefetch(names);
  std::vector<std::optional<std::string>> texts;
  texts.reserve(names.size());
  for (const auto &name : names)
    texts.push_back(attribute(name));
  return texts;
}

void AccessibilitySemanticNode::prefetch(const std::vector<std::string> &names) {
  // Holds the names without a cached answer, each once. With "AXRole" cached, {"AXRole",
  // "AXTitle", "AXTitle"} leaves just "AXTitle", which then takes the single read below.
  std::vector<std::string> pending;
  std::set<std::string_view> seen;
  for (const auto &name : names)
    if (attributes_.find(name) == attributes_.end() && seen.insert(name).second)
      pending.push_back(name);
  if (pending.empty())
    return;
  if (pending.size() == 1) {
    cachedRead(pending.front());
    return;
  }
  ++counter_->attributeReads;
  auto values = accessibility_->copyMultipleAttributeValues(element_, pending);
  // Values belong to names by position alone, so an answer of another length cannot be assigned to
  // them and counts as a full failure.
  if (!values || values->size() != pending.size()) {
    // Not retried one by one: a batch that fails as a whole would most
    // likely fail again name by name, at one round trip each.
    counter_->attributeFailures += static_cast<std::int64_t>(pending.size());
    for (auto &name : pending)
      attributes_.emplace(std::move(name), std::nullopt);
    return;
  }
  for (std::size_t index = 0; index < pending.size(); ++index) {
    auto &value = (*values)[index];
    // In a batch that did arrive, a failure concerns its own slot; the other names keep their
    // values.
    if (value.isNull() || value.isReadError()) {
      ++counter_->attributeFailures;
      attributes_.emplace(std::move(pending[index]), std::nullopt);
    } else {
      attributes_.emplace(std::move(pending[index]), std::move(value));
    }
  }
}

std::vector<std::string> AccessibilitySemanticNode::actionNames() {
  if (!cachedActions_) {
    ++counter_->attributeReads;
    std::optional<std::vector<std::string>> names;
    if (auto value = accessibility_->copyActionNames(element_))
      names = accessibilityTextList(*value);
    if (!names)
      ++counter_->attributeFailures;
    // An unreadable list is cached as an empty one, so callers see no actions and the query is not
    // repeated.
    cachedActions_ = names.value_or(std::vector<std::string>{});
  }
  return *cachedActions_;
}

bool AccessibilitySemanticNode::isSettable(std::string_view name) {
  auto found = settability_.find(name);
  if (found != settability_.end())
    return found->second;
  ++counter_->attributeReads;
  auto settable = accessibility_->isAttributeSettable(element_, name);
  if (!settable)
    ++counter_->attributeFailures;
  // A failed query is cached as false; only the failure count sets it apart from a real false.
  settability_.emplace(std::string(name), settable.value_or(false));
  return settable.value_or(false);
}

std::optional<platform::AccessibilityRect> AccessibilitySemanticNode::frame() {
  Reader reader(*this);
  return accessibilityFrame(reader);
}

std::vector<AccessibilitySemanticNode> AccessibilitySemanticNode::limitedChildren(std::int64_t limit) {
  if (limit < 1)
    return {};
  // Keyed by limit, so asking for 3 and then for 20 reads twice. The map holds elements, not
  // nodes: each call builds new nodes, which read their attributes afresh.
  auto found = limitedChildren_.find(limit);
  if (found == limitedChildren_.end()) {
    Reader reader(*this);
    found = limitedChildren_.emplace(limit, accessibilityChildren(reader, limit)).first;
  }
  std::vector<AccessibilitySemanticNode> nodes;
  nodes.reserve(found->second.size());
  for (const auto &child : found->second)
    nodes.emplace_back(*accessibility_, child, counter_);
  return nodes;
}

} // namespace vesk::automation
