#include "platform/accessibility/UnavailableAccessibility.h"

namespace vesk::platform {

namespace {

// A process's application element, equal to every other one of that process.
class ProcessElement final : public AccessibilityElementObject {
public:
  explicit ProcessElement(pid_t processIdentifier) : processIdentifier_(processIdentifier) {}
  std::uint64_t identity() const override { return static_cast<std::uint64_t>(processIdentifier_); }

private:
  pid_t processIdentifier_;
};

} // namespace

AccessibilityElement UnavailableAccessibility::applicationElement(pid_t processIdentifier) {
  return AccessibilityElement(std::make_shared<ProcessElement>(processIdentifier));
}

} // namespace vesk::platform
