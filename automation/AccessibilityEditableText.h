#pragma once

// What a composer finder looks for: a text area or field whose text can be
// written, found from the application's focused element upwards, or by a
// search that enters only the subtrees meeting a region of the window.

#include <optional>

#include "automation/AccessibilitySemanticFinder.h"
#include "platform/accessibility/Accessibility.h"

namespace vesk::automation {

// How many elements the focused walk examines: the focused element and its
// ancestors, nineteen at most.
inline constexpr int focusedElementWalkLimit = 20;

// An "AXTextArea" or "AXTextField" whose "AXValue" or "AXSelectedText" is
// settable.
bool isEditableTextElement(platform::AccessibilityService &accessibility,
                           const platform::AccessibilityElement &element);

// The first editable text element from the application's
// "AXFocusedUIElement" upwards through "AXParent", examining at most
// `focusedElementWalkLimit` elements, the focused one first: a focus inside
// a composer (a line of it) finds the composer.
std::optional<platform::AccessibilityElement>
focusedEditableText(platform::AccessibilityService &accessibility, const platform::AccessibilityElement &application);

// Whether two frames overlap, each standardized first; frames that only
// touch at an edge do not.
bool accessibilityRectsIntersect(platform::AccessibilityRect a, platform::AccessibilityRect b);

// The region search's pieces. The lower half of a window's frame (y grows
// downward), where a composer sits.
platform::AccessibilityRect lowerHalf(const platform::AccessibilityRect &frame);
// Enters the root's children always; deeper nodes only without a region,
// without a readable frame, or when their frame meets the region.
AccessibilityShouldDescend descendMeetingRegion(std::optional<platform::AccessibilityRect> region);
// Accepts a node whose "AXValue" or "AXSelectedText" is settable.
bool acceptsWritableText(AccessibilitySemanticNode &node);

} // namespace vesk::automation
