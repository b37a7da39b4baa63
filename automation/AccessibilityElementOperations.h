#pragma once

// The element operations over the Accessibility service: small, stateless,
// and silent on failure (an absent result, false or an empty list), because
// the integrations call them from many places and decide themselves what a
// missing answer means.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility/Accessibility.h"

namespace vesk::automation {

using platform::AccessibilityElement;
using platform::AccessibilityService;
using platform::AccessibilityValue;

// The value as the requested type, or none when it has another type. A
// boolean accepts a platform boolean or a number that is exactly 0 or 1;
// AccessibilityValue itself accepts anything.
template <class T>
std::optional<T> accessibilityValueAs(const AccessibilityValue &value) {
  if constexpr (std::is_same_v<T, AccessibilityValue>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return value.boolean();
  } else if constexpr (std::is_same_v<T, std::vector<AccessibilityElement>>) {
    return value.elementList();
  } else {
    if (const T *typed = std::get_if<T>(&value.value))
      return *typed;
    return std::nullopt;
  }
}

AccessibilityElement accessibilityApplicationElement(AccessibilityService &accessibility,
                                                     std::int32_t processIdentifier);

// The attribute when it can be read and has the requested type.
template <class T>
std::optional<T> accessibilityAttributeValue(AccessibilityService &accessibility,
                                             std::string_view attribute,
                                             const AccessibilityElement &element) {
  auto value = accessibility.copyAttributeValue(element, attribute);
  if (!value)
    return std::nullopt;
  return accessibilityValueAs<T>(*value);
}

bool setAccessibilityAttributeValue(AccessibilityService &accessibility, std::string_view attribute,
                                    const AccessibilityValue &value,
                                    const AccessibilityElement &element);
bool performAccessibilityAction(AccessibilityService &accessibility, std::string_view action,
                                const AccessibilityElement &element);
// True only when the query succeeds and reports the attribute settable.
bool isAccessibilityAttributeSettable(AccessibilityService &accessibility,
                                      std::string_view attribute,
                                      const AccessibilityElement &element);
// Empty when the call fails or does not return a list of texts.
std::vector<std::string> accessibilityActionNames(AccessibilityService &accessibility,
                                                  const AccessibilityElement &element);

// The action names in a value, when it is a list of texts.
std::optional<std::vector<std::string>> accessibilityTextList(const AccessibilityValue &value);

} // namespace vesk::automation
