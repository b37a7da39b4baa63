/*
 * Reads texts and links from accessibility elements and brings them into forms that can be
 * compared: joined labels, menu option titles, permission mode ids and URLs. Single attributes are
 * read first, and an attribute that gives no usable value is passed over in favour of the next
 * source. Menu titles build on the joined label, the descendant search and the removal of a
 * trailing digit. What is read from an element is not kept, so each call asks the accessibility
 * service again.
 */
#include "clients/claude/ClaudeDesktopElementTexts.h"

#include <array>
#include <utility>

#include "automation/AccessibilityElementOperations.h"
#include "automation/AccessibilitySemanticFinder.h"
#include "automation/AccessibilitySemanticSelector.h"
#include "core/URLReader.h"
#include "core/Unicode.h"

namespace vesk::clients {

using platform::AccessibilityElement;
using platform::AccessibilityService;

namespace {

std::optional<std::string> stringAttribute(AccessibilityService &accessibility, std::string_view name,
                                           const AccessibilityElement &element) {
  return automation::accessibilityAttributeValue<std::string>(accessibility, name, element);
}

// The text split at white space, empty pieces dropped.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> pieces;
  std::vector<char32_t> current;
  for (char32_t scalar : core::unicode::scalars(text)) {
    if (core::unicode::isWhitespaceOrNewline(scalar)) {
      if (!current.empty())
        pieces.push_back(core::unicode::fromScalars(current));
      current.clear();
    } else {
      current.push_back(scalar);
    }
  }
  // The last word has no white space after it to close it, so it is added here.
  if (!current.empty())
    pieces.push_back(core::unicode::fromScalars(current));
  return pieces;
}

bool holdsNumericCharacter(std::string_view word) {
  for (char32_t scalar : core::unicode::scalars(word))
    if (core::unicode::hasNumericValue(scalar))
      return true;
  return false;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

} // namespace

std::string combinedAccessibilityText(AccessibilityService &accessibility, const AccessibilityElement &element) {
  std::string combined;
  // A flag, not a test for empty text, decides on the separator. An attribute that is present but
  // empty therefore still counts: an empty title followed by "Plan" gives " Plan", which is why
  // menuOptionTitle trims the result.
  bool first = true;
  for (std::string_view name : {"AXTitle", "AXDescription", "AXHelp", "AXValue"}) {
    auto text = stringAttribute(accessibility, name, element);
    if (!text)
      continue;
    if (!first)
      combined += ' ';
    combined += *text;
    first = false;
  }
  return combined;
}

std::string normalizedText(std::string_view text) { return automation::AccessibilityStringMatch::normalize(text); }

std::vector<AccessibilityElement> accessibilityDescendants(AccessibilityService &accessibility,
                                                           const AccessibilityElement &element) {
  automation::AccessibilitySemanticFinder finder(accessibility);
  auto result = finder.search(element, automation::AccessibilitySemanticSelector::any(),
                              {descendantsDepthLimit, descendantsVisitLimit},
                              automation::AccessibilitySearchCardinality::upTo(descendantsVisitLimit),
                              automation::AccessibilityChildrenPolicy::all);
  // The search accepts any element, so the starting element comes back as the first match and is
  // removed to leave its descendants. It counts toward the limit, which leaves room for one
  // descendant fewer.
  if (!result.matches.empty())
    result.matches.erase(result.matches.begin());
  // The list is a member of a local, which a plain return would copy, so it is moved explicitly.
  return std::move(result.matches);
}

// Removes the prefix wherever it occurs, not just at the start, and leaves the space after it:
// "Effort: High" becomes " High".
std::string withoutEffortPrefix(std::string_view text) {
  static constexpr std::string_view prefix = "Effort:";
  std::string result;
  std::size_t index = 0;
  while (index < text.size()) {
    if (text.substr(index, prefix.size()) == prefix) {
      index += prefix.size();
      continue;
    }
    result.push_back(text[index++]);
  }
  return result;
}

// Drops a last word of one numeric character, but only after another word holding a number and
// with at least three words in all. "Opus 4.5 1" becomes "Opus 4.5", while "Opus 4" is too short
// and "Claude Opus 4" has no number in "Opus", so both stay. A shortened text is rejoined with
// single spaces; an unchanged one keeps its own spacing.
std::string strippingTrailingDigit(std::string_view text) {
  const std::vector<std::string> pieces = words(text);
  if (pieces.size() < 3)
    return std::string(text);
  const std::vector<char32_t> last = core::unicode::scalars(pieces.back());
  if (last.size() != 1 || !core::unicode::hasNumericValue(last.front()))
    return std::string(text);
  if (!holdsNumericCharacter(pieces[pieces.size() - 2]))
    return std::string(text);
  std::string joined;
  for (std::size_t index = 0; index + 1 < pieces.size(); ++index) {
    if (index > 0)
      joined += ' ';
    joined += pieces[index];
  }
  return joined;
}

// Prefers the text of the first static text below the element, returned with any trailing digit
// left on. Failing that, it uses the element's own attributes, title first, and strips the digit.
// An element that is itself static text goes straight to its attributes.
std::string menuOptionTitle(AccessibilityService &accessibility, const AccessibilityElement &element) {
  if (stringAttribute(accessibility, "AXRole", element) != "AXStaticText") {
    for (const auto &descendant : accessibilityDescendants(accessibility, element)) {
      if (stringAttribute(accessibility, "AXRole", descendant) != "AXStaticText")
        continue;
      std::string text = core::unicode::trimmed(combinedAccessibilityText(accessibility, descendant));
      if (!text.empty())
        return text;
      // Only the first static text is considered; if it is blank, later ones are not tried and the
      // attributes decide.
      break;
    }
  }
  if (auto title = stringAttribute(accessibility, "AXTitle", element)) {
    std::string trimmed = core::unicode::trimmed(*title);
    if (!trimmed.empty())
      return strippingTrailingDigit(trimmed);
  }
  std::string fallback;
  for (std::string_view name : {"AXDescription", "AXHelp", "AXValue"})
    if (auto text = stringAttribute(accessibility, name, element)) {
      // The first attribute present is taken even when it is empty, so the returned title can be
      // empty.
      fallback = *text;
      break;
    }
  return strippingTrailingDigit(core::unicode::trimmed(fallback));
}

// The first matching rule wins. The bare words "default", "plan" and "auto" must be the whole
// title, while the longer phrases may stand anywhere in it: "Auto accept edits" gives acceptEdits,
// and "Planning" gives none.
std::optional<std::string> normalizedPermissionMode(std::string_view title) {
  const std::string mode = core::unicode::lowercased(core::unicode::trimmed(title));
  if (contains(mode, "auto accept edits") || contains(mode, "accept edits"))
    return "acceptEdits";
  if (contains(mode, "ask permissions") || mode == "default" || contains(mode, "manual"))
    return "default";
  if (contains(mode, "plan mode") || mode == "plan")
    return "plan";
  if (contains(mode, "bypass permissions"))
    return "bypassPermissions";
  if (mode == "auto" || contains(mode, "auto mode"))
    return "auto";
  return std::nullopt;
}

std::optional<std::string> permissionPopupTitle(std::string_view modeID) {
  // The ids are in lower case because the key is lowercased before the comparison; an entry with a
  // capital would never be found. All five ids that normalizedPermissionMode returns have an
  // entry, so "acceptEdits" leads to "Accept edits".
  static const std::array<std::pair<std::string_view, std::string_view>, 5> titles{{
      {"default", "Manual"},
      {"acceptedits", "Accept edits"},
      {"plan", "Plan"},
      {"auto", "Auto"},
      {"bypasspermissions", "Bypass permissions"},
  }};
  const std::string key = core::unicode::lowercased(modeID);
  for (const auto &[id, title] : titles)
    if (key == id)
      return std::string(title);
  return std::nullopt;
}

// Climbs from start through the parents to the nearest element with a URL, start included. The
// step limit ends the walk even if the parents form a very long chain or a loop.
std::optional<AccessibilityElement> urlCarrier(AccessibilityService &accessibility, const AccessibilityElement &start,
                                               const AccessibilityElement &stop) {
  AccessibilityElement current = start;
  for (int examined = 0; examined < urlCarrierWalkLimit; ++examined) {
    if (elementURL(accessibility, "AXURL", current))
      return current;
    // Checked after the URL, so a URL on stop itself still counts, but nothing above it is looked
    // at.
    if (current == stop)
      return std::nullopt;
    auto parent = automation::accessibilityParent(accessibility, current);
    if (!parent)
      return std::nullopt;
    current = std::move(*parent);
  }
  return std::nullopt;
}

std::optional<std::string> elementURL(AccessibilityService &accessibility, std::string_view attribute,
                                      const AccessibilityElement &element) {
  auto value = accessibility.copyAttributeValue(element, attribute);
  if (!value)
    return std::nullopt;
  if (const auto *url = value->url())
    return url->absoluteText;
  // An attribute may hold its address as plain text. That is accepted only if it can be read as a
  // URL and is returned unchanged; a value of another type gives none.
  if (const std::string *text = value->text())
    if (core::readURL(*text))
      return *text;
  return std::nullopt;
}

// Title, description and help may each match alone, but the value counts only as part of the
// joined text. With the title "Model" and the value "Opus", the wanted text "Model Opus" matches
// and "Opus" does not; an element with nothing but the value "Opus" does match it.
bool labelMatchesTitle(automation::AccessibilitySemanticNode &node, std::string_view title) {
  const std::string wanted = normalizedText(title);
  const auto values = node.attributes({"AXTitle", "AXDescription", "AXHelp", "AXValue"});
  // Stops before the fourth entry, the value, so the order of the names requested above matters.
  for (std::size_t index = 0; index < 3; ++index)
    if (values[index] && normalizedText(*values[index]) == wanted)
      return true;
  std::string joined;
  bool first = true;
  for (const auto &value : values) {
    if (!value)
      continue;
    if (!first)
      joined += ' ';
    joined += *value;
    first = false;
  }
  return normalizedText(joined) == wanted;
}

} // namespace vesk::clients
