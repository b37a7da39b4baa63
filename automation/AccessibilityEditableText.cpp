/*
 * Decides whether an element is a writable text area or field, climbs from the focused element to
 * the nearest such one, and supplies the region test and callbacks for a tree search. The role
 * test and the walk ask the service directly, while the callbacks ask the semantic node they are
 * handed.
 */
#include "automation/AccessibilityEditableText.h"

#include "automation/AccessibilityElementOperations.h"

namespace vesk::automation {

bool isEditableTextElement(AccessibilityService &accessibility, const AccessibilityElement &element) {
  auto role = accessibilityAttributeValue<std::string>(accessibility, "AXRole", element);
  // The role is settled first, so an element of another role costs one read and no settability
  // query.
  if (!role || (*role != "AXTextArea" && *role != "AXTextField"))
    return false;
  return isAccessibilityAttributeSettable(accessibility, "AXValue", element) ||
         isAccessibilityAttributeSettable(accessibility, "AXSelectedText", element);
}

std::optional<AccessibilityElement> focusedEditableText(AccessibilityService &accessibility,
                                                        const AccessibilityElement &application) {
  auto element = accessibilityAttributeValue<AccessibilityElement>(accessibility, "AXFocusedUIElement", application);
  // The bound also ends the walk if the parent links form a loop.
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
  // The comparisons are strict: a frame starting at x 300 misses a region spanning 100 to 300,
  // because 300 < 300 is false.
  return a.origin.x < b.origin.x + b.size.width && b.origin.x < a.origin.x + a.size.width &&
         a.origin.y < b.origin.y + b.size.height && b.origin.y < a.origin.y + a.size.height;
}

platform::AccessibilityRect lowerHalf(const platform::AccessibilityRect &frame) {
  return platform::AccessibilityRect{{frame.origin.x, frame.origin.y + frame.size.height / 2},
                                     {frame.size.width, frame.size.height / 2}};
}

AccessibilityShouldDescend descendMeetingRegion(std::optional<platform::AccessibilityRect> region) {
  // The region is captured by value, so the returned function stays usable after this call ends.
  return [region](AccessibilitySemanticNode &node, std::int64_t depth) {
    if (depth == 0 || !region)
      return true;
    auto frame = node.frame();
    return !frame || accessibilityRectsIntersect(*frame, *region);
  };
}

bool acceptsWritableText(AccessibilitySemanticNode &node) {
  return node.isSettable("AXValue") || node.isSettable("AXSelectedText");
}

} // namespace vesk::automation
