#pragma once

// What an interface element must look like for a semantic search: its role,
// a label, an identifier, its enabled, hidden and focused states, the
// actions it offers, and constraints on named attributes and its frame.
// Role, action and attribute names compare exactly; label and identifier
// texts and string constraints compare after one fixed normalisation (see
// AccessibilityStringMatch), so that case and runs of white space do not
// matter. Nothing here fails: an unreadable attribute is absent, and an
// absent attribute fails every test that needs it.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "automation/AccessibilitySemanticNode.h"
#include "platform/accessibility/Accessibility.h"

namespace vesk::automation {

struct AccessibilityStringMatch {
  struct Exact {
    std::string text;
  };
  struct OneOf {
    std::vector<std::string> texts;
  };
  struct Contains {
    std::string text;
  };
  struct ContainsAny {
    std::vector<std::string> texts;
  };
  std::variant<Exact, OneOf, Contains, ContainsAny> value;

  static AccessibilityStringMatch exact(std::string text) { return {Exact{std::move(text)}}; }
  static AccessibilityStringMatch oneOf(std::vector<std::string> texts) {
    return {OneOf{std::move(texts)}};
  }
  static AccessibilityStringMatch contains(std::string text) { return {Contains{std::move(text)}}; }
  static AccessibilityStringMatch containsAny(std::vector<std::string> texts) {
    return {ContainsAny{std::move(texts)}};
  }

  // Trimmed, lower-cased with full case mapping, and every run of Unicode
  // white space collapsed to one space.
  static std::string normalize(std::string_view text);
  // Equality and containment of the normal forms under canonical
  // equivalence: composed and decomposed spellings compare equal.
  bool matches(std::string_view value) const;
  bool isValid() const;
};

enum class AccessibilityLabelComposition { firstNonEmpty, joined };

struct AccessibilityLabelQuery {
  AccessibilityStringMatch match;
  // Where the label comes from, in order of preference.
  std::vector<std::string> attributes;
  AccessibilityLabelComposition composition = AccessibilityLabelComposition::firstNonEmpty;

  bool isValid() const;
};

struct AccessibilityFrameConstraint {
  std::optional<platform::AccessibilityRect> intersects;
  std::optional<double> minimumWidth;
  std::optional<double> maximumWidth;
  std::optional<double> minimumHeight;
  std::optional<double> maximumHeight;

  bool isValid() const;
};

struct AccessibilityAttributeConstraint {
  // The attribute as text (absent or not text: the empty text) passes `match`.
  struct String {
    std::string name;
    AccessibilityStringMatch match;
  };
  // The attribute reads as a boolean equal to `equals`.
  struct Bool {
    std::string name;
    bool equals = false;
  };
  // The attribute does not read as a boolean equal to `value`; absent passes.
  struct BoolNot {
    std::string name;
    bool value = false;
  };
  // The attribute can be read at all.
  struct Present {
    std::string name;
  };
  // The attribute's settability equals `equals`.
  struct Settable {
    std::string name;
    bool equals = false;
  };
  struct Frame {
    AccessibilityFrameConstraint constraint;
  };
  std::variant<String, Bool, BoolNot, Present, Settable, Frame> value;

  bool isValid() const;
};

struct AccessibilitySemanticSelector {
  std::set<std::string> roles; // empty: any role
  std::optional<AccessibilityLabelQuery> label;
  std::optional<AccessibilityStringMatch> identifier;
  std::optional<bool> enabled;
  std::optional<bool> hidden;
  std::optional<bool> focused;
  std::set<std::string> requiredActions;
  std::set<std::string> anyActions;
  std::vector<AccessibilityAttributeConstraint> constraints;

  // The selector with every field empty, which matches every element.
  static const AccessibilitySemanticSelector &any();

  bool isValid() const;
  bool matches(AccessibilitySemanticNode &node) const;
  // The attributes that `matches` reads, without "AXRole" (a search filters
  // roles itself) and without settability, in a fixed order, no repeats.
  std::vector<std::string> attributeNames() const;
};

// Adds an attribute name to a read list unless it is there already; lists
// keep the order in which names were first asked for.
void appendAttributeNameOnce(std::vector<std::string> &names, const std::string &name);

} // namespace vesk::automation
