#pragma once

// The simulated Accessibility service: the element trees of the simulated
// applications answer reads, writes and actions, with the faults their
// elements were given, and every call is recorded for inspection (read
// counts, batched reads, writes).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/accessibility/Accessibility.h"
#include "platform/simulated/SimulatedElement.h"
#include "platform/simulated/SimulatedProcesses.h"

namespace vesk::platform {

// One Accessibility call the host made, for counting and inspection.
struct AccessibilityCall {
  enum class Kind {
    trustCheck,
    trustCheckWithPrompt,
    applicationElement,
    copyAttributeValue,
    copyMultipleAttributeValues,
    attributeValueCount,
    copyAttributeValues,
    isAttributeSettable,
    setAttributeValue,
    copyActionNames,
    performAction,
  };
  Kind kind;
  std::uint64_t element = 0; // the element's identity; 0 for calls without one
  std::vector<std::string> names; // attribute or action names
};

class SimulatedAccessibility : public AccessibilityService {
public:
  // `processes` must outlive the service.
  explicit SimulatedAccessibility(SimulatedProcesses &processes);
  ~SimulatedAccessibility() override;
  SimulatedAccessibility(const SimulatedAccessibility &) = delete;
  SimulatedAccessibility &operator=(const SimulatedAccessibility &) = delete;

  void setAccessibilityTrusted(bool trusted) { trusted_ = trusted; }
  // The trust as set, read without recording a call (for the desktop's
  // own posting, which the system checks without being asked).
  bool accessibilityTrusted() const { return trusted_; }
  // The system's trust prompts shown so far: one per check with the
  // prompt made while the process was not trusted.
  int trustPrompts() const { return trustPrompts_; }
  // Calls the observers of the element's notification.
  void postNotification(const SimulatedElementRef &element, std::string_view notification);
  // Detaches the element from its parent; it and its subtree stop answering
  // and their "AXUIElementDestroyed" observers are called.
  void destroy(const SimulatedElementRef &element);

  // The newest calls, as SimulatedRecord keeps them.
  const std::vector<AccessibilityCall> &accessibilityCalls() const { return calls_.entries(); }
  std::size_t accessibilityCallCount(AccessibilityCall::Kind kind) const;
  void clearAccessibilityCalls() { calls_.clear(); }
  void setRecordLimit(std::optional<std::size_t> limit) { calls_.setLimit(limit); }

  bool isProcessTrusted() override;
  bool isProcessTrustedWithPrompt() override;
  AccessibilityElement applicationElement(pid_t processIdentifier) override;
  std::optional<AccessibilityValue> copyAttributeValue(const AccessibilityElement &element,
                                                       std::string_view attribute) override;
  std::optional<std::vector<AccessibilityValue>>
  copyMultipleAttributeValues(const AccessibilityElement &element,
                              const std::vector<std::string> &attributes) override;
  std::optional<std::int64_t> attributeValueCount(const AccessibilityElement &element,
                                                  std::string_view attribute) override;
  std::optional<AccessibilityValue> copyAttributeValues(const AccessibilityElement &element,
                                                        std::string_view attribute,
                                                        std::int64_t index,
                                                        std::int64_t maximumCount) override;
  std::optional<bool> isAttributeSettable(const AccessibilityElement &element,
                                          std::string_view attribute) override;
  bool setAttributeValue(const AccessibilityElement &element, std::string_view attribute,
                         const AccessibilityValue &value) override;
  std::optional<AccessibilityValue> copyActionNames(const AccessibilityElement &element) override;
  bool performAction(const AccessibilityElement &element, std::string_view action) override;
  Subscription observe(const AccessibilityElement &element, std::string_view notification,
                       AccessibilityNotificationHandler handler) override;

private:
  struct NotificationObserver {
    std::uint64_t element;
    std::string notification;
    AccessibilityNotificationHandler handler;
  };

  void record(AccessibilityCall::Kind kind, const AccessibilityElement *element,
              std::vector<std::string> names = {});
  // The simulated element behind a reference, when it still answers.
  SimulatedElement *answering(const AccessibilityElement &element) const;

  SimulatedProcesses &processes_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Elements handed out for processes that were never launched here.
  std::map<pid_t, SimulatedElementRef> unknownProcessElements_;
  bool trusted_ = true;
  int trustPrompts_ = 0;
  SimulatedRecord<AccessibilityCall> calls_;
  std::map<std::uint64_t, NotificationObserver> notificationObservers_;
  std::uint64_t nextObserver_ = 1;
};

} // namespace vesk::platform
