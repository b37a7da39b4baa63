#include "automation/AccessibilityAutomation.h"

#include <cmath>
#include <set>
#include <utility>

#include "automation/AccessibilityElementOperations.h"
#include "core/JsonCoding.h"
#include "domain/InputAvailability.h"

namespace vesk::automation {

VESK_JSON_FIELDS(AccessibilityNode, id, depth, attributes)
VESK_JSON_FIELDS(AccessibilitySnapshot, nodes, visitedCount, budgetExhausted)

namespace {

constexpr std::string_view expiredHandle = "The Accessibility handle has expired";

} // namespace

std::optional<domain::ClientValue> clientValue(const platform::AccessibilityValue &value) {
  if (const std::string *text = value.text())
    return domain::ClientValue::string(*text);
  if (auto flag = value.boolean())
    return domain::ClientValue::boolean(*flag);
  // A non-finite number has no JSON form: it would make the whole snapshot
  // unencodable, so it is left out like any other unconvertible value.
  if (const double *number = value.number(); number && std::isfinite(*number))
    return domain::ClientValue::number(*number);
  if (const auto *url = value.url())
    return domain::ClientValue::string(url->absoluteText);
  return std::nullopt;
}

AccessibilityAutomation::AccessibilityAutomation(platform::AccessibilityService &accessibility)
    : accessibility_(accessibility) {}

bool AccessibilityAutomation::enableManualAccessibility(
    platform::AccessibilityService &accessibility, std::int32_t processIdentifier) {
  auto application = accessibilityApplicationElement(accessibility, processIdentifier);
  return setAccessibilityAttributeValue(accessibility, "AXManualAccessibility", true, application);
}

AutomationResult<AccessibilitySnapshot>
AccessibilityAutomation::snapshot(std::int32_t processIdentifier, std::int64_t maxDepth,
                                  std::int64_t maxVisited,
                                  const std::vector<std::string> &attributeNames) {
  // The desktop trusts the host with the windows where the input it posts
  // reaches them (LinuxDesktop's input decision), so a refusal here is
  // input's, and said as input's.
  if (!accessibility_.isProcessTrusted())
    return automationFailure(AutomationFailure::permissionDenied, std::string(domain::inputNotAvailableSentence));
  if (processIdentifier < 1 || maxDepth < 0 || maxDepth > maximumDepth || maxVisited < 1 ||
      maxVisited > maximumVisited || attributeNames.size() > maximumAttributeNames)
    return automationFailure(AutomationFailure::invalidRequest,
                             "The Accessibility snapshot bounds are invalid");

  // A name asked for twice is read once: a node's attributes are keyed by
  // name, so a second read could only repeat the first.
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto &name : attributeNames)
    if (seen.insert(name).second)
      names.push_back(name);

  elements_.clear();
  struct Entry {
    platform::AccessibilityElement element;
    std::int64_t depth;
  };
  std::vector<Entry> work{{accessibilityApplicationElement(accessibility_, processIdentifier), 0}};
  AccessibilitySnapshot result;
  std::size_t index = 0;
  while (true) {
    if (static_cast<std::int64_t>(index) == maxVisited) {
      result.budgetExhausted = true;
      break;
    }
    // Copied: appending children below may move the work list.
    Entry entry = work[index];
    core::Uuid handle = core::Uuid::random();
    elements_.insert_or_assign(handle, entry.element);
    AccessibilityNode node{handle, entry.depth, {}};
    for (const auto &name : names) {
      auto value = accessibility_.copyAttributeValue(entry.element, name);
      if (!value)
        continue;
      if (auto converted = clientValue(*value))
        node.attributes.emplace(name, std::move(*converted));
    }
    result.nodes.push_back(std::move(node));
    if (entry.depth < maxDepth) {
      auto children = accessibilityAttributeValue<std::vector<platform::AccessibilityElement>>(
          accessibility_, "AXChildren", entry.element);
      // Entries past the budget are never visited; one of them is enough to
      // show that the budget ran out, so a huge list costs no more memory.
      if (children)
        for (auto &child : *children) {
          if (static_cast<std::int64_t>(work.size()) > maxVisited)
            break;
          work.push_back(Entry{std::move(child), entry.depth + 1});
        }
    }
    ++index;
    if (index >= work.size())
      break;
  }
  result.visitedCount = static_cast<std::int64_t>(result.nodes.size());
  return result;
}

AutomationResult<void> AccessibilityAutomation::perform(std::string_view action,
                                                        const core::Uuid &handle) {
  auto found = elements_.find(handle);
  if (found == elements_.end())
    return automationFailure(AutomationFailure::targetUnavailable, std::string(expiredHandle));
  if (!performAccessibilityAction(accessibility_, action, found->second))
    return automationFailure(AutomationFailure::verificationFailed,
                             "Accessibility action " + std::string(action) + " failed");
  return {};
}

AutomationResult<void> AccessibilityAutomation::setAttribute(std::string_view name,
                                                             const domain::ClientValue &value,
                                                             const core::Uuid &handle) {
  auto found = elements_.find(handle);
  if (found == elements_.end())
    return automationFailure(AutomationFailure::targetUnavailable, std::string(expiredHandle));
  std::optional<platform::AccessibilityValue> written;
  if (const bool *flag = value.asBool())
    written = platform::AccessibilityValue(*flag);
  else if (const double *number = value.asNumber())
    written = platform::AccessibilityValue(*number);
  else if (const std::string *text = value.asString())
    written = platform::AccessibilityValue(*text);
  if (!written || !setAccessibilityAttributeValue(accessibility_, name, *written, found->second))
    return automationFailure(AutomationFailure::verificationFailed,
                             "Accessibility attribute " + std::string(name) + " could not be set");
  return {};
}

void AccessibilityAutomation::clearHandles() { elements_.clear(); }

} // namespace vesk::automation
