#include "automation/AccessibilityElementOperations.h"

namespace vesk::automation {

AccessibilityElement accessibilityApplicationElement(AccessibilityService &accessibility,
                                                     std::int32_t processIdentifier) {
  return accessibility.applicationElement(processIdentifier);
}

bool setAccessibilityAttributeValue(AccessibilityService &accessibility, std::string_view attribute,
                                    const AccessibilityValue &value,
                                    const AccessibilityElement &element) {
  return accessibility.setAttributeValue(element, attribute, value);
}

bool performAccessibilityAction(AccessibilityService &accessibility, std::string_view action,
                                const AccessibilityElement &element) {
  return accessibility.performAction(element, action);
}

bool isAccessibilityAttributeSettable(AccessibilityService &accessibility,
                                      std::string_view attribute,
                                      const AccessibilityElement &element) {
  return accessibility.isAttributeSettable(element, attribute).value_or(false);
}

std::optional<std::vector<std::string>> accessibilityTextList(const AccessibilityValue &value) {
  const auto *entries = value.list();
  if (!entries)
    return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(entries->size());
  for (const auto &entry : *entries) {
    if (!entry.text())
      return std::nullopt;
    texts.push_back(*entry.text());
  }
  return texts;
}

std::vector<std::string> accessibilityActionNames(AccessibilityService &accessibility,
                                                  const AccessibilityElement &element) {
  auto names = accessibility.copyActionNames(element);
  if (!names)
    return {};
  return accessibilityTextList(*names).value_or(std::vector<std::string>{});
}

} // namespace vesk::automation
