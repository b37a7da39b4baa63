#include "automation/AccessibilityEditableText.h"

#include "automation/AccessibilityElementOperations.h"

namespace vesk::automation {

bool isEditableTextElement(AccessibilityService &accessibility, const AccessibilityElement &element) {
  auto role = accessibilityAttributeValue<std::string>(accessibility, "AXRole", element);
  if (!role || (*role != "AXTextArea" && *role != "AXTextField"))
    return false;
  return isAccessibilityAttributeSettable(accessibility, "AXValue", element) ||
         isAccessibilityAttributeSettable(accessibility, "AXSelectedText", element);
}

std::optional<AccessibilityElement> focusedEditableText(AccessibilityService &accessibility,
                                                        const AccessibilityElement &application) {
  auto element = accessibilityAttributeValue<AccessibilityElement>(accessibility, "AXFocusedUIElement", application);
  for (int examined = 0; element && examined < focusedElementWalkLimit; ++examined) {
    if (isEditableTextElement(accessibility, *element))
      return element;
    element = accessibilityParent(accessibility, *element);
  }
  return std::nullopt;
}

bool accessibilityRectsIntersect(platform::AccessibilityRect a, platform::AccessibilityRect b) {
  a = platform::standardized(a);
  b = platform::standardized(b);
  return a.origin.x < b.origin.x + b.size.width && b.origin.x < a.origin.x + a.size.width &&
         a.origin.y < b.origin.y + b.size.height && b.origin.y < a.origin.y + a.size.height;
}

} // namespace vesk::automation
