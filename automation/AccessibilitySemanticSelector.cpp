/*
 * Tests a node against a selector, checks that selectors are well formed and lists the attributes
 * they need. A caller can pass the list from attributeNames to the node's prefetch, after which
 * matches finds those values in the node's cache; without that, matches reads them as it goes. It
 * runs its tests from the role to the constraints and stops at the first that fails, so later
 * attributes are not read. It does not call isValid, and a selector that fails isValid can match
 * more than intended, as a blank Contains text does.
 */
#include "automation/AccessibilitySemanticSelector.h"

#include <algorithm>
#include <cmath>

#include "core/Unicode.h"

namespace vesk::automation {

namespace {

// The normal form as compared: normalised, then canonically composed.
std::string comparable(std::string_view text) {
  // After composition a plain byte comparison is enough: "e" followed by U+0301 becomes U+00E9,
  // the same as the precomposed letter.
  return core::unicode::canonicalComposition(AccessibilityStringMatch::normalize(text));
}

bool nonEmpty(const std::string &name) { return !name.empty(); }

// An absent bound is valid. NaN has to be refused, because every ordered comparison with it is
// false and such a bound would reject no frame in frameMatches.
bool isValidBound(const std::optional<double> &bound) {
  return !bound || (std::isfinite(*bound) && *bound >= 0);
}

using platform::standardized;

// Rectangles that only touch at an edge do not intersect.
bool intersects(platform::AccessibilityRect a, platform::AccessibilityRect b) {
  // The test below takes each origin as the lowest corner, which does not hold for a rectangle
  // with a negative width or height until it is standardized.
  a = standardized(a);
  b = standardized(b);
  // With one rectangle from x 0 to 300 and another starting at 300, the test asks 300 < 300 and
  // fails. A rectangle of zero width strictly inside the other's range still passes.
  return a.origin.x < b.origin.x + b.size.width && b.origin.x < a.origin.x + a.size.width &&
         a.origin.y < b.origin.y + b.size.height && b.origin.y < a.origin.y + a.size.height;
}

bool hasAction(const std::vector<std::string> &actions, const std::string &name) {
  return std::find(actions.begin(), actions.end(), name) != actions.end();
}

bool frameMatches(const AccessibilityFrameConstraint &constraint, AccessibilitySemanticNode &node) {
  // Both values are needed even when the constraint sets no bound at all, so an empty frame
  // constraint still demands a readable position and size.
  auto position = node.axValueAttribute("AXPosition");
  auto size = node.axValueAttribute("AXSize");
  if (!position || !size)
    return false;
  // Being a packed value is not enough: a position that holds a size yields no point, and the test
  // fails.
  auto origin = position->point();
  auto extent = size->size();
  if (!origin || !extent)
    return false;
  platform::AccessibilityRect frame{*origin, *extent};
  if (constraint.intersects && !intersects(frame, *constraint.intersects))
    return false;
  // Width and height as the platform reports them: never negative.
  double width = std::abs(frame.size.width);
  double height = std::abs(frame.size.height);
  // Each check rejects only what lies strictly outside, so bounds are inclusive: a width of 300
  // passes a minimum of 300 and a maximum of 300.
  if (constraint.minimumWidth && width < *constraint.minimumWidth)
    return false;
  if (constraint.maximumWidth && width > *constraint.maximumWidth)
    return false;
  if (constraint.minimumHeight && height < *constraint.minimumHeight)
    return false;
  if (constraint.maximumHeight && height > *constraint.maximumHeight)
    return false;
  return true;
}

} // namespace

std::string AccessibilityStringMatch::normalize(std::string_view text) {
  std::string lowered = core::unicode::lowercased(core::unicode::trimmed(text));
  std::vector<char32_t> out;
  bool pendingSpace = false;
  for (char32_t scalar : core::unicode::scalars(lowered)) {
    if (core::unicode::isWhitespaceOrNewline(scalar)) {
      // A space is owed only once something has been written, and it is written just before the
      // next visible character. Leading white space therefore adds nothing, a trailing run is
      // dropped, and "a", an em space, a line separator and "b" give "a b".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace)
      out.push_back(U' ');
    pendingSpace = false;
    out.push_back(scalar);
  }
  return core::unicode::fromScalars(out);
}

// The candidate is normalised once, the selector's own texts again on each call. An empty list in
// OneOf or ContainsAny matches nothing.
bool AccessibilityStringMatch::matches(std::string_view candidate) const {
  std::string normal = comparable(candidate);
  return std::visit(
      [&](const auto &test) {
        using Case = std::decay_t<decltype(test)>;
        if constexpr (std::is_same_v<Case, Exact>) {
          return normal == comparable(test.text);
        } else if constexpr (std::is_same_v<Case, OneOf>) {
          return std::any_of(test.texts.begin(), test.texts.end(),
                             [&](const std::string &text) { return normal == comparable(text); });
        } else if constexpr (std::is_same_v<Case, Contains>) {
          // Searching for an empty text succeeds at position 0, so a blank Contains text would
          // match every candidate; isValid refuses it.
          return normal.find(comparable(test.text)) != std::string::npos;
        } else {
          return std::any_of(test.texts.begin(), test.texts.end(), [&](const std::string &text) {
            return normal.find(comparable(text)) != std::string::npos;
          });
        }
      },
      value);
}

bool AccessibilityStringMatch::isValid() const {
  // Judged by the normal form and not by length, so a text of spaces and tabs is refused too.
  auto valid = [](const std::string &text) { return !normalize(text).empty(); };
  return std::visit(
      [&](const auto &test) {
        using Case = std::decay_t<decltype(test)>;
        if constexpr (std::is_same_v<Case, Exact> || std::is_same_v<Case, Contains>)
          return valid(test.text);
        else
          return !test.texts.empty() && std::all_of(test.texts.begin(), test.texts.end(), valid);
      },
      value);
}

bool AccessibilityLabelQuery::isValid() const {
  return match.isValid() && !attributes.empty() &&
         std::all_of(attributes.begin(), attributes.end(), nonEmpty);
}

bool AccessibilityFrameConstraint::isValid() const {
  // With a minimum of 10 and a maximum of 5 no width could pass. A NaN gets through this
  // comparison and is caught by isValidBound below.
  if (minimumWidth && maximumWidth && *maximumWidth < *minimumWidth)
    return false;
  if (minimumHeight && maximumHeight && *maximumHeight < *minimumHeight)
    return false;
  return isValidBound(minimumWidth) && isValidBound(maximumWidth) &&
         isValidBound(minimumHeight) && isValidBound(maximumHeight);
}

bool AccessibilityAttributeConstraint::isValid() const {
  return std::visit(
      [](const auto &constraint) {
        using Case = std::decay_t<decltype(constraint)>;
        if constexpr (std::is_same_v<Case, String>)
          return !constraint.name.empty() && constraint.match.isValid();
        else if constexpr (std::is_same_v<Case, Frame>)
          return constraint.constraint.isValid();
        else
          return !constraint.name.empty();
      },
      value);
}

const AccessibilitySemanticSelector &AccessibilitySemanticSelector::any() {
  static const AccessibilitySemanticSelector selector{};
  return selector;
}

bool AccessibilitySemanticSelector::isValid() const {
  // Names are tested for being empty, not blank: a role of one space is valid, since names compare
  // exactly. An empty set passes, so a selector without fields is valid.
  if (!std::all_of(roles.begin(), roles.end(), nonEmpty))
    return false;
  if (label && !label->isValid())
    return false;
  if (identifier && !identifier->isValid())
    return false;
  if (!std::all_of(requiredActions.begin(), requiredActions.end(), nonEmpty))
    return false;
  if (!std::all_of(anyActions.begin(), anyActions.end(), nonEmpty))
    return false;
  return std::all_of(constraints.begin(), constraints.end(),
                     [](const AccessibilityAttributeConstraint &c) { return c.isValid(); });
}

std::vector<std::string> AccessibilitySemanticSelector::attributeNames() const {
  std::vector<std::string> names;
  if (label)
    for (const auto &name : label->attributes)
      appendAttributeNameOnce(names, name);
  if (identifier)
    appendAttributeNameOnce(names, "AXIdentifier");
  if (enabled)
    appendAttributeNameOnce(names, "AXEnabled");
  if (hidden)
    appendAttributeNameOnce(names, "AXHidden");
  if (focused)
    appendAttributeNameOnce(names, "AXFocused");
  for (const auto &constraint : constraints) {
    std::visit(
        [&](const auto &c) {
          using Case = std::decay_t<decltype(c)>;
          // A frame constraint carries no name but needs two attributes. Settable adds none,
          // because isSettable makes a query of its own that a prefetched value cannot answer.
          if constexpr (std::is_same_v<Case, AccessibilityAttributeConstraint::Frame>) {
            appendAttributeNameOnce(names, "AXPosition");
            appendAttributeNameOnce(names, "AXSize");
          } else if constexpr (!std::is_same_v<Case, AccessibilityAttributeConstraint::Settable>) {
            appendAttributeNameOnce(names, c.name);
          }
        },
        constraint.value);
  }
  return names;
}

bool AccessibilitySemanticSelector::matches(AccessibilitySemanticNode &node) const {
  // An unreadable role counts as the empty text, which no valid set of roles contains, so it fails
  // unless any role is accepted.
  if (!roles.empty() && roles.find(node.attribute("AXRole").value_or("")) == roles.end())
    return false;

  if (label) {
    std::vector<std::string> texts;
    // All label attributes are read in one batch, whichever composition is used; unreadable ones
    // are dropped and take no part in it.
    for (auto &text : node.attributes(label->attributes))
      if (text)
        texts.push_back(std::move(*text));
    std::string composed;
    if (label->composition == AccessibilityLabelComposition::joined) {
      // Empty but readable texts still bring their separator: "" and "Close" give " Close".
      // Normalisation in the match removes the extra space.
      for (std::size_t index = 0; index < texts.size(); ++index)
        composed += (index == 0 ? "" : " ") + texts[index];
    } else {
      for (const auto &text : texts) {
        // A title of white space is passed over in favour of the next attribute. If none
        // qualifies, the label stays empty, and no valid match accepts an empty text.
        if (!AccessibilityStringMatch::normalize(text).empty()) {
          composed = text;
          break;
        }
      }
    }
    if (!label->match.matches(composed))
      return false;
  }

  if (identifier && !identifier->matches(node.attribute("AXIdentifier").value_or("")))
    return false;

  const std::pair<const std::optional<bool> *, const char *> flags[] = {
      {&enabled, "AXEnabled"}, {&hidden, "AXHidden"}, {&focused, "AXFocused"}};
  // An empty optional is unequal to both true and false, so an unreadable flag fails whichever
  // state is wanted.
  for (const auto &[expected, name] : flags)
    if (*expected && node.boolAttribute(name) != **expected)
      return false;

  if (!requiredActions.empty()) {
    auto actions = node.actionNames();
    for (const auto &action : requiredActions)
      if (!hasAction(actions, action))
        return false;
  }
  // Needs one of these names, on top of all the required ones above. The node caches its action
  // names, so asking twice costs one call.
  if (!anyActions.empty()) {
    auto actions = node.actionNames();
    if (std::none_of(anyActions.begin(), anyActions.end(),
                     [&](const std::string &action) { return hasAction(actions, action); }))
      return false;
  }

  for (const auto &constraint : constraints) {
    // An absent boolean is unequal to either value, so it fails Bool and passes BoolNot. A failed
    // settability query reads as false and so passes Settable when `equals` is false.
    bool holds = std::visit(
        [&](const auto &c) {
          using Case = std::decay_t<decltype(c)>;
          using Constraint = AccessibilityAttributeConstraint;
          if constexpr (std::is_same_v<Case, Constraint::String>)
            return c.match.matches(node.attribute(c.name).value_or(""));
          else if constexpr (std::is_same_v<Case, Constraint::Bool>)
            return node.boolAttribute(c.name) == c.equals;
          else if constexpr (std::is_same_v<Case, Constraint::BoolNot>)
            return node.boolAttribute(c.name) != c.value;
          else if constexpr (std::is_same_v<Case, Constraint::Present>)
            return node.hasAttribute(c.name);
          else if constexpr (std::is_same_v<Case, Constraint::Settable>)
            return node.isSettable(c.name) == c.equals;
          else
            return frameMatches(c.constraint, node);
        },
        constraint.value);
    if (!holds)
      return false;
  }
  return true;
}

void appendAttributeNameOnce(std::vector<std::string> &names, const std::string &name) {
  if (std::find(names.begin(), names.end(), name) == names.end())
    names.push_back(name);
}

} // namespace vesk::automation
