/*
 * Reads, writes and interprets the attributes of an element through the Accessibility service. The
 * frame, children and title rules are written against an attribute reader; their overloads that
 * take a service build a direct reader for the one call and hand it on. Failed calls and values of
 * the wrong kind end as none, false or an empty list, so callers get no reason for a missing
 * answer.
 */
#include "automation/AccessibilityElementOperations.h"

#include <algorithm>
#include <array>

#include "core/Unicode.h"

namespace vesk::automation {

namespace {

// Every read goes straight to the service, uncached.
class DirectAttributeReader final : public AccessibilityAttributeReader {
public:
  // Keeps references only, so the service and the element must outlive the reader. The overloads
  // below meet this by using it within a single call.
  DirectAttributeReader(AccessibilityService &accessibility, const AccessibilityElement &element)
      : accessibility_(accessibility), element_(element) {}

  std::optional<AccessibilityValue> read(std::string_view attribute) override {
    return accessibility_.copyAttributeValue(element_, attribute);
  }
  std::optional<std::int64_t> count(std::string_view attribute) override {
    return accessibility_.attributeValueCount(element_, attribute);
  }
  std::optional<std::vector<AccessibilityElement>>
  elements(std::string_view attribute, std::int64_t index, std::int64_t maximumCount) override {
    auto values = accessibility_.copyAttributeValues(element_, attribute, index, maximumCount);
    // None can arise in two ways: the copy failed here, or the values arrived but are not a list
    // of elements.
    if (!values)
      return std::nullopt;
    return values->elementList();
  }

private:
  AccessibilityService &accessibility_;
  const AccessibilityElement &element_;
};

} // namespace

AccessibilityElement accessibilityApplicationElement(AccessibilityService &accessibility,
                                                     std::int32_t processIdentifier) {
  return accessibility.applicationElement(processIdentifier);
}

std::optional<AccessibilityElement> accessibilityParent(AccessibilityService &accessibility,
                                                        const AccessibilityElement &element) {
  // A parent of another type becomes none as well, so a caller climbing the tree stops there just
  // as it does at the top.
  return accessibilityAttributeValue<AccessibilityElement>(accessibility, "AXParent", element);
}

bool setAccessibilityAttributeValue(AccessibilityService &accessibility, std::string_view attribute,
                                    const AccessibilityValue &value,
                                    const AccessibilityElement &element) {
  // The helpers take the attribute before the element and the service takes them the other way
  // round, so the arguments change places here and in the action call.
  return accessibility.setAttributeValue(element, attribute, value);
}

bool performAccessibilityAction(AccessibilityService &accessibility, std::string_view action,
                                const AccessibilityElement &element) {
  return accessibility.performAction(element, action);
}

bool isAccessibilityAttributeSettable(AccessibilityService &accessibility,
                                      std::string_view attribute,
                                      const AccessibilityElement &element) {
  // A failed query gives none, which turns into false, so callers cannot tell it from an attribute
  // that is read-only.
  return accessibility.isAttributeSettable(element, attribute).value_or(false);
}

std::optional<std::vector<std::string>> accessibilityTextList(const AccessibilityValue &value) {
  const auto *entries = value.list();
  if (!entries)
    return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(entries->size());
  for (const auto &entry : *entries) {
    // One entry that is not text discards the whole list instead of giving a shortened one. An
    // empty list is still a list and gives an empty vector, not none.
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

std::optional<platform::AccessibilityRect> accessibilityFrame(AccessibilityAttributeReader &reader) {
  // The values stay in named locals while the pointers obtained from them are in use.
  auto position = reader.read("AXPosition");
  const auto *packedPosition = position ? position->packed() : nullptr;
  if (!packedPosition)
    return std::nullopt;
  auto size = reader.read("AXSize");
  const auto *packedSize = size ? size->packed() : nullptr;
  if (!packedSize)
    return std::nullopt;
  // A packed value may hold another kind than the one asked for: a size stored under "AXPosition"
  // passes the checks above but gives no point here.
  auto origin = packedPosition->point();
  auto extent = packedSize->size();
  if (!origin || !extent)
    return std::nullopt;
  return platform::AccessibilityRect{*origin, *extent};
}

std::optional<platform::AccessibilityRect> accessibilityFrame(AccessibilityService &accessibility,
                                                             const AccessibilityElement &element) {
  DirectAttributeReader reader(accessibility, element);
  return accessibilityFrame(reader);
}

std::vector<AccessibilityElement> accessibilityChildren(AccessibilityAttributeReader &reader,
                                                        std::int64_t limit) {
  // This check comes before the count, so a limit of 0 costs no call at all.
  if (limit < 1)
    return {};
  auto count = reader.count("AXChildren");
  if (!count || *count < 1)
    return {};
  // The smaller number is requested: a count of 500 with a limit of 6 asks for 6, and a count of 3
  // with a limit of 10 asks for 3.
  return reader.elements("AXChildren", 0, std::min(*count, limit))
      .value_or(std::vector<AccessibilityElement>{});
}

std::vector<AccessibilityElement> accessibilityChildren(AccessibilityService &accessibility,
                                                        const AccessibilityElement &element,
                                                        std::int64_t limit) {
  DirectAttributeReader reader(accessibility, element);
  return accessibilityChildren(reader, limit);
}

std::optional<std::string> accessibilityTitle(AccessibilityAttributeReader &reader) {
  // The order is the priority, and a later attribute is read only when the earlier ones gave
  // nothing usable.
  static constexpr std::array<std::string_view, 3> sources{"AXTitle", "AXDescription", "AXValue"};
  for (auto attribute : sources) {
    auto value = reader.read(attribute);
    // A failed read and a value that is not text both leave a null pointer, and the search moves
    // on to the next attribute.
    const std::string *text = value ? value->text() : nullptr;
    if (!text)
      continue;
    auto title = core::unicode::collapsedWhitespace(core::unicode::trimmed(*text));
    // Emptiness is judged after trimming, so a title made only of blanks does not hide a usable
    // description.
    if (!title.empty())
      return title;
  }
  return std::nullopt;
}

std::optional<std::string> accessibilityTitle(AccessibilityService &accessibility,
                                              const AccessibilityElement &element) {
  DirectAttributeReader reader(accessibility, element);
  return accessibilityTitle(reader);
}

} // namespace vesk::automation
