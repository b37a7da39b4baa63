#pragma once

// Accessibility where nothing answers for it: the host is not trusted, and
// every element reads as one that does not answer.

#include "platform/accessibility/Accessibility.h"

namespace vesk::platform {

class UnavailableAccessibility final : public AccessibilityService {
public:
  bool isProcessTrusted() override { return false; }
  bool isProcessTrustedWithPrompt() override { return false; }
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
};

} // namespace vesk::platform
