#pragma once

// Raw-value names of enumerations without associated values. Beside each
// enumeration `E`, declare
//   constexpr auto enumNames(E) { return std::array{EnumName<E>{E::a, "a"}, ...}; }
// and argument-dependent lookup finds it here and in the JSON coding kit.

#include <optional>
#include <string_view>
#include <type_traits>

namespace vesk::core {

template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) { enumNames(e); };

template <NamedEnum E>
constexpr std::string_view enumName(E value) {
  for (const auto &entry : enumNames(E{}))
    if (entry.value == value)
      return entry.name;
  return {};
}

template <NamedEnum E>
constexpr std::optional<E> enumFromName(std::string_view name) {
  for (const auto &entry : enumNames(E{}))
    if (entry.name == name)
      return entry.value;
  return std::nullopt;
}

} // namespace vesk::core
