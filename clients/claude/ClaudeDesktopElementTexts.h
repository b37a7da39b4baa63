#pragma once

// The texts by which the bridge recognises Claude Desktop's controls, menus
// and rows, which carry no stable identifiers: an element's combined text,
// the normal form texts are compared in, a menu row's title, the
// permission-mode vocabulary, and the small lookups every reader of
// Claude's window shares. Nothing here keeps state, fails or reports: an
// unreadable attribute reads as absent, so texts come out empty and
// lookups give none.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/AccessibilitySemanticNode.h"
#include "platform/accessibility/Accessibility.h"

namespace vesk::clients {

// "AXTitle", "AXDescription", "AXHelp" and "AXValue", each when it is a
// string (empty ones too), joined with one space; nothing trimmed. "" when
// none is.
std::string combinedAccessibilityText(platform::AccessibilityService &accessibility,
                                      const platform::AccessibilityElement &element);

// Trimmed, lower-cased, every run of white space made one space: the form
// every text read from Claude Desktop is compared in.
std::string normalizedText(std::string_view text);

// How deep and how many elements accessibilityDescendants examines.
inline constexpr std::int64_t descendantsDepthLimit = 8;
inline constexpr std::int64_t descendantsVisitLimit = 128;

// The element's descendants, breadth first, the element itself left out:
// at most 127.
std::vector<platform::AccessibilityElement> accessibilityDescendants(platform::AccessibilityService &accessibility,
                                                                     const platform::AccessibilityElement &element);

// The text with every "Effort:" taken out in one pass, the rest as
// written (case and spaces kept): how the effort popup names its effort.
std::string withoutEffortPrefix(std::string_view text);

// "Model 4.5 2" gives "Model 4.5": with at least three words, a last word
// of one numeric character after a word that holds one is dropped and the
// rest joined with single spaces. Any other text comes back as it was.
std::string strippingTrailingDigit(std::string_view text);

// The name a menu row shows: its first static text's combined text,
// trimmed (for a row that is not itself a static text), else its title,
// else its first present description, help or value, trimmed and with a
// trailing digit stripped.
std::string menuOptionTitle(platform::AccessibilityService &accessibility,
                            const platform::AccessibilityElement &element);

// The permission-mode id ("default", "acceptEdits", "plan", "auto",
// "bypassPermissions") a popup title names, read trimmed and lower-cased
// (inner spaces kept); none for any other title.
std::optional<std::string> normalizedPermissionMode(std::string_view title);
// The title Claude's permissions popup shows for a mode id, matched
// lower-cased and untrimmed; none for an unknown id.
std::optional<std::string> permissionPopupTitle(std::string_view modeID);

// How far urlCarrier walks up.
inline constexpr int urlCarrierWalkLimit = 20;

// The first element from `start` upwards, at most 20 of them, whose
// "AXURL" reads as a URL; the walk ends with none at `stop` (which is
// itself tested first) or where the chain of parents ends.
std::optional<platform::AccessibilityElement> urlCarrier(platform::AccessibilityService &accessibility,
                                                         const platform::AccessibilityElement &start,
                                                         const platform::AccessibilityElement &stop);

// The attribute as a URL's text: a URL value as it is, or a string that
// parses as a URL; none otherwise.
std::optional<std::string> elementURL(platform::AccessibilityService &accessibility, std::string_view attribute,
                                      const platform::AccessibilityElement &element);

// A search's accept test for a labelled element: one of its title,
// description and help, or its title, description, help and value joined
// with spaces, equal to `title` once both are normalised.
bool labelMatchesTitle(automation::AccessibilitySemanticNode &node, std::string_view title);

} // namespace vesk::clients
