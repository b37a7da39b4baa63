#pragma once

// What a composer finder looks for: a text area or field whose text can be
// written, found from the application's focused element upwards, or by a
// search that enters only the subtrees meeting a region of the window.

#include <optional>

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

} // namespace vesk::automation
