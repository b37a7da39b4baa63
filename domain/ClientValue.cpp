/*
 * Holds ClientValue's special members, its two kinds of equality and its JSON coding. Operator==
 * compares storage as it stands, while jsonValuesEqual walks arrays and objects recursively and
 * treats canonically equivalent strings and keys as the same. Coding recurses as well, through
 * json::write and json::read for the nested values.
 */
#include "domain/ClientValue.h"

#include "core/JsonCoding.h"
#include "core/Unicode.h"

namespace vesk::domain {

ClientValue::ClientValue(const ClientValue &) = default;
// Whether a move may throw follows Storage. It matters to std::vector, which on growth copies
// copyable elements whose move could throw.
ClientValue::ClientValue(ClientValue &&) noexcept(std::is_nothrow_move_constructible_v<Storage>) =
    default;
ClientValue &ClientValue::operator=(const ClientValue &) = default;
ClientValue &ClientValue::operator=(ClientValue &&) noexcept(
    std::is_nothrow_move_assignable_v<Storage>) = default;
ClientValue::~ClientValue() = default;

bool operator==(const ClientValue &a, const ClientValue &b) { return a.storage_ == b.storage_; }

bool jsonValuesEqual(const ClientValue &a, const ClientValue &b) {
  // Past this test both hold the same alternative, so b's accessors below are dereferenced without
  // a check. It also keeps true from equalling the number 1.
  if (a.storage().index() != b.storage().index())
    return false;
  if (const auto *text = a.asString())
    return core::unicode::canonicallyEquivalent(*text, *b.asString());
  if (const auto *number = a.asNumber())
    return *number == *b.asNumber();
  if (const auto *flag = a.asBool())
    return *flag == *b.asBool();
  if (const auto *array = a.asArray()) {
    const auto &other = *b.asArray();
    if (array->size() != other.size())
      return false;
    for (std::size_t i = 0; i < array->size(); ++i)
      if (!jsonValuesEqual((*array)[i], other[i]))
        return false;
    return true;
  }
  if (const auto *object = a.asObject()) {
    const auto &other = *b.asObject();
    if (object->size() != other.size())
      return false;
    // Both maps are ordered by key, so equal key sets usually line up
    // pairwise; keys spelled in different normal forms need the slow path.
    bool sameSpelling = true;
    auto left = object->begin();
    auto right = other.begin();
    // Testing only `left` for the end is enough, since the sizes were found equal above.
    for (; left != object->end(); ++left, ++right) {
      if (left->first != right->first) {
        sameSpelling = false;
        break;
      }
      if (!jsonValuesEqual(left->second, right->second))
        return false;
    }
    if (sameSpelling)
      return true;
    // Rekeys an object by composed spelling, so that "é" as one code point and as e plus a
    // combining accent meet under one key. The pointers refer to members of the original objects,
    // which outlive these maps. emplace keeps the first of two keys that compose alike, leaving
    // the map smaller than its object; the size test below then answers false.
    auto composed = [](const ClientValue::Object &members) {
      std::map<std::string, const ClientValue *> keyed;
      for (const auto &[key, member] : members)
        keyed.emplace(core::unicode::canonicalComposition(key), &member);
      return keyed;
    };
    auto leftKeyed = composed(*object);
    auto rightKeyed = composed(other);
    if (leftKeyed.size() != object->size() || rightKeyed.size() != other.size() ||
        leftKeyed.size() != rightKeyed.size())
      return false;
    // With equal sizes and unique keys, finding each left key on the right proves that the key
    // sets match. Members compared before the spellings parted are compared again here.
    for (const auto &[key, member] : leftKeyed) {
      auto match = rightKeyed.find(key);
      if (match == rightKeyed.end() || !jsonValuesEqual(*member, *match->second))
        return false;
    }
    return true;
  }
  return true; // both null
}

// Trimming only decides whether anything is left; the text returned keeps its surrounding space,
// so " a " comes back as " a ".
std::optional<std::string> nonBlankString(std::string_view text) {
  if (core::unicode::trimmed(text).empty())
    return std::nullopt;
  return std::string(text);
}

void encodeJson(json::Value &out, const ClientValue &value) {
  std::visit(
      [&out](const auto &held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, ClientValue::Null>)
          out = nullptr;
        else
          json::write(out, held);
      },
      value.storage());
}

// The forms are tried in a fixed order, so true is always a boolean and
// every JSON number, 3 included, is a floating-point number.
void decodeJson(const json::Value &in, ClientValue &value) {
  if (in.is_null()) {
    value = ClientValue::null();
  } else if (in.is_boolean()) {
    value = ClientValue::boolean(in.get<bool>());
  } else if (in.is_number()) {
    // An integer becomes the nearest double, so 3 turns into 3.0 and whole numbers beyond 2^53 may
    // be rounded.
    value = ClientValue::number(in.get<double>());
  } else if (in.is_string()) {
    value = ClientValue::string(in.get<std::string>());
  } else if (in.is_array()) {
    // The elements are decoded into a local by recursion, and `value` changes only once the whole
    // array has been read.
    ClientValue::Array array;
    json::read(in, array);
    value = ClientValue::array(std::move(array));
  } else {
    ClientValue::Object object;
    json::read(in, object);
    value = ClientValue::object(std::move(object));
  }
}

} // namespace vesk::domain
