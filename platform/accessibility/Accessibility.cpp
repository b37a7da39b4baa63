/*
 * Unpacks accessibility values out of their variants: an accessor yields its type when the variant
 * holds it and none otherwise, with no exception. The conversions that need more than one look are
 * here, such as numbers read as booleans and lists read as elements.
 */
#include "platform/accessibility/Accessibility.h"

namespace vesk::platform {

// Goes by position in the variant, so the order of its alternatives must match these cases. The
// error type also covers a variant left without a value.
AccessibilityPackedValue::Type AccessibilityPackedValue::type() const {
  switch (value.index()) {
  case 0:
    return Type::point;
  case 1:
    return Type::size;
  case 2:
    return Type::rect;
  case 3:
    return Type::range;
  default:
    return Type::error;
  }
}

std::optional<AccessibilityPoint> AccessibilityPackedValue::point() const {
  if (const auto *point = std::get_if<AccessibilityPoint>(&value))
    return *point;
  return std::nullopt;
}

std::optional<AccessibilitySize> AccessibilityPackedValue::size() const {
  if (const auto *size = std::get_if<AccessibilitySize>(&value))
    return *size;
  return std::nullopt;
}

AccessibilityValue AccessibilityValue::elements(const std::vector<AccessibilityElement> &elements) {
  List list;
  list.reserve(elements.size());
  for (const auto &element : elements)
    list.emplace_back(element);
  return AccessibilityValue(std::move(list));
}

std::optional<bool> AccessibilityValue::boolean() const {
  if (const bool *flag = std::get_if<bool>(&value))
    return *flag;
  if (const double *number = std::get_if<double>(&value)) {
    if (*number == 0)
      return false;
    if (*number == 1)
      return true;
  }
  return std::nullopt;
}

std::optional<std::vector<AccessibilityElement>> AccessibilityValue::elementList() const {
  const List *entries = list();
  if (!entries)
    return std::nullopt;
  std::vector<AccessibilityElement> elements;
  elements.reserve(entries->size());
  for (const auto &entry : *entries) {
    const AccessibilityElement *element = entry.element();
    // One entry of another type makes the whole result none, while an empty list gives an empty
    // vector.
    if (!element)
      return std::nullopt;
    elements.push_back(*element);
  }
  return elements;
}

bool AccessibilityValue::isReadError() const {
  const AccessibilityPackedValue *packedValue = packed();
  return packedValue && packedValue->type() == AccessibilityPackedValue::Type::error;
}

bool operator==(const AccessibilityValue &a, const AccessibilityValue &b) {
  // Variants compare their alternative first, so true and the number 1 differ here although
  // boolean() reads both as true.
  return a.value == b.value;
}

} // namespace vesk::platform
