#pragma once

// Accessibility where nothing answers for it: every element reads as one
// that does not answer, and the host is not trusted, unless the desktop's
// input reaches its windows without any read here (a Wayland session
// without XWayland, whose compositor takes the host's input).

#include <functional>
#include <utility>

#include "platform/accessibility/Accessibility.h"

namespace vesk::platform {

class UnavailableAccessibility final : public AccessibilityService {
public:
  // `trusted`: whether the desktop's input reaches its windows; none: never.
  explicit UnavailableAccessibility(std::function<bool()> trusted = {}) : trusted_(std::move(trusted)) {}

  bool isProcessTrusted() override { return trusted_ && trusted_(); }
  bool isProcessTrustedWithPrompt() override { return isProcessTrusted(); }
  AccessibilityElement applicationElement(pid_t processIdentifier) override;
  std::optional<AccessibilityValue> copyAttributeValue(const AccessibilityElement &, std::string_view) override {
    return std::nullopt;
  }
  std::optional<std::vector<AccessibilityValue>> copyMultipleAttributeValues(const AccessibilityElement &,
                                                                             const std::vector<std::string> &) override {
    return std::nullopt;
  }
  std::optional<std::int64_t> attributeValueCount(const AccessibilityElement &, std::string_view) override {
    return std::nullopt;
  }
  std::optional<AccessibilityValue> copyAttributeValues(const AccessibilityElement &, std::string_view, std::int64_t,
                                                        std::int64_t) override {
    return std::nullopt;
  }
  std::optional<bool> isAttributeSettable(const AccessibilityElement &, std::string_view) override {
    return std::nullopt;
  }
  bool setAttributeValue(const AccessibilityElement &, std::string_view, const AccessibilityValue &) override {
    return false;
  }
  std::optional<AccessibilityValue> copyActionNames(const AccessibilityElement &) override { return std::nullopt; }
  bool performAction(const AccessibilityElement &, std::string_view) override { return false; }
  Subscription observe(const AccessibilityElement &, std::string_view, AccessibilityNotificationHandler) override {
    return {};
  }

private:
  std::function<bool()> trusted_;
};

} // namespace vesk::platform
