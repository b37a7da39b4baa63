#pragma once

// One interface element of a simulated application: a role, attributes,
// children, actions and the faults it should show. Trees are built with
// chained calls, each of which returns the element again:
//
//   auto send = simulatedElement("AXButton")->title("Send")->onAction("AXPress", pressed);
//   auto window = simulatedElement("AXWindow")->title("ChatGPT")->children({composer, send});
//
// "AXRole", "AXChildren" and "AXParent" come from the tree itself unless an
// attribute of that name is set explicitly (to show a malformed value).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility/Accessibility.h"

namespace vesk::platform {

class SimulatedElement;
using SimulatedElementRef = std::shared_ptr<SimulatedElement>;

// The platform's error codes that a simulated batched read reports.
namespace accessibilityErrors {
inline constexpr std::int32_t cannotComplete = -25204;
inline constexpr std::int32_t attributeUnsupported = -25205;
inline constexpr std::int32_t noValue = -25212;
} // namespace accessibilityErrors

class SimulatedElement final : public AccessibilityElementObject,
                               public std::enable_shared_from_this<SimulatedElement> {
public:
  // Returns whether the action was performed.
  using ActionHandler = std::function<bool(SimulatedElement &element)>;
  // Returns whether the write was accepted; the value is stored only then.
  using WriteHandler = std::function<bool(SimulatedElement &element, const AccessibilityValue &value)>;

  explicit SimulatedElement(std::string role);

  std::uint64_t identity() const override { return identity_; }
  AccessibilityElement reference() { return AccessibilityElement(shared_from_this()); }

  // Building. Each returns this element.
  SimulatedElementRef attribute(std::string name, AccessibilityValue value);
  SimulatedElementRef title(std::string text);
  SimulatedElementRef description(std::string text);
  SimulatedElementRef value(AccessibilityValue value);
  SimulatedElementRef help(std::string text);
  SimulatedElementRef identifier(std::string text);
  SimulatedElementRef enabled(bool flag);
  SimulatedElementRef focused(bool flag);
  SimulatedElementRef hidden(bool flag);
  // "AXPosition" and "AXSize" as packed values.
  SimulatedElementRef frame(double x, double y, double width, double height);
  SimulatedElementRef child(SimulatedElementRef element);
  SimulatedElementRef children(const std::vector<SimulatedElementRef> &elements);
  // "AXVisibleChildren", usually some of the children.
  SimulatedElementRef visibleChildren(const std::vector<SimulatedElementRef> &elements);
  // Offers the actions; performing one without a handler succeeds.
  SimulatedElementRef actions(const std::vector<std::string> &names);
  // Offers the action and runs `handler` when it is performed.
  SimulatedElementRef onAction(std::string name, ActionHandler handler);
  SimulatedElementRef settable(std::string name, bool flag = true);
  // Makes the attribute settable and runs `handler` on each write.
  SimulatedElementRef onWrite(std::string name, WriteHandler handler);

  // Faults.
  // Every read of this attribute fails (in a batch: an error in its place).
  SimulatedElementRef failRead(std::string name);
  // Batched reads of this element fail as a whole.
  SimulatedElementRef failBatchReads();
  // Batched reads return one value fewer than asked for.
  SimulatedElementRef shortenBatchReads();
  SimulatedElementRef failActionNames();
  SimulatedElementRef failSettabilityQuery(std::string name);
  SimulatedElementRef failAction(std::string name);
  SimulatedElementRef failWrite(std::string name);
  // Writes of this attribute are accepted (once a handler, if any, accepted
  // them) and change nothing, as from an application that ignores them;
  // false stores them again.
  SimulatedElementRef ignoreWrites(std::string name, bool flag = true);
  SimulatedElementRef failValueCount(std::string name);
  SimulatedElementRef failRangedRead(std::string name);
  // The element stops answering altogether, as when its window closed.
  void stopAnswering();

  // Inspection and change, as the application itself sees its element.
  std::string role() const;
  std::optional<AccessibilityValue> attributeValue(std::string_view name) const;
  void removeAttribute(std::string_view name);
  const std::vector<SimulatedElementRef> &childElements() const { return children_; }
  SimulatedElementRef parent() const { return parent_.lock(); }
  void removeChild(const SimulatedElementRef &element);
  bool isAnswering() const { return answering_; }
  const std::vector<std::string> &actionNames() const { return actions_; }
  bool isSettable(std::string_view name) const;
  // Depth-first, this element first; the first element whose "AXTitle",
  // "AXDescription" or "AXIdentifier" is `text`.
  SimulatedElementRef find(std::string_view text);

private:
  friend class SimulatedAccessibility;
  friend void detachSimulatedTrees(std::vector<SimulatedElementRef> roots);

  std::optional<AccessibilityValue> read(std::string_view name) const;
  bool readFails(std::string_view name) const;

  std::uint64_t identity_;
  std::map<std::string, AccessibilityValue, std::less<>> attributes_;
  std::vector<SimulatedElementRef> children_;
  std::weak_ptr<SimulatedElement> parent_;
  std::vector<std::string> actions_;
  std::map<std::string, ActionHandler, std::less<>> actionHandlers_;
  std::set<std::string, std::less<>> settable_;
  std::map<std::string, WriteHandler, std::less<>> writeHandlers_;

  std::set<std::string, std::less<>> failingReads_;
  std::set<std::string, std::less<>> failingSettability_;
  std::set<std::string, std::less<>> failingActions_;
  std::set<std::string, std::less<>> failingWrites_;
  std::set<std::string, std::less<>> ignoredWrites_;
  std::set<std::string, std::less<>> failingCounts_;
  std::set<std::string, std::less<>> failingRangedReads_;
  bool batchReadsFail_ = false;
  bool batchReadsShort_ = false;
  bool actionNamesFail_ = false;
  bool answering_ = true;
};

// A new element with this role.
SimulatedElementRef simulatedElement(std::string role);

// Empties these trees, so that attributes naming other elements (a
// button's window, a window's focused field) cannot keep each other alive
// once their owner is gone.
void detachSimulatedTrees(std::vector<SimulatedElementRef> roots);

} // namespace vesk::platform
