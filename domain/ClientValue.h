#pragma once

// A JSON-like value that clients use for settings, behaviour states, action
// values and presentation hints. Unlike other enumerations with values it is
// written as the plain JSON value it holds, so a number read from 1 is
// written back as 1 and true is never a number.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/JsonFwd.h"

namespace vesk::domain {

class ClientValue {
public:
  using Array = std::vector<ClientValue>;
  using Object = std::map<std::string, ClientValue>;
  struct Null {
    friend bool operator==(Null, Null) { return true; }
  };
  // In the order the cases are declared: bool, number, string, array,
  // object, null.
  using Storage = std::variant<bool, double, std::string, Array, Object, Null>;

  ClientValue() : storage_(Null{}) {}
  // Defined in the source file: copying a value visits every case, arrays and
  // objects of values within, and some ninety units hold one.
  ClientValue(const ClientValue &other);
  ClientValue(ClientValue &&other) noexcept(std::is_nothrow_move_constructible_v<Storage>);
  ClientValue &operator=(const ClientValue &other);
  ClientValue &operator=(ClientValue &&other) noexcept(std::is_nothrow_move_assignable_v<Storage>);
  ~ClientValue();

  static ClientValue boolean(bool value) { return ClientValue(Storage(value)); }
  static ClientValue number(double value) { return ClientValue(Storage(value)); }
  static ClientValue string(std::string value) {
    return ClientValue(Storage(std::in_place_type<std::string>, std::move(value)));
  }
  static ClientValue array(Array value) { return ClientValue(Storage(std::move(value))); }
  static ClientValue object(Object value) { return ClientValue(Storage(std::move(value))); }
  static ClientValue null() { return ClientValue(); }

  bool isNull() const { return std::holds_alternative<Null>(storage_); }
  const bool *asBool() const { return std::get_if<bool>(&storage_); }
  const double *asNumber() const { return std::get_if<double>(&storage_); }
  const std::string *asString() const { return std::get_if<std::string>(&storage_); }
  const Array *asArray() const { return std::get_if<Array>(&storage_); }
  const Object *asObject() const { return std::get_if<Object>(&storage_); }
  const Storage &storage() const { return storage_; }
  // For an owner that moves members out rather than copying them.
  Array *asMutableArray() { return std::get_if<Array>(&storage_); }
  Object *asMutableObject() { return std::get_if<Object>(&storage_); }

  // Structural; numbers compare as floating-point numbers.
  friend bool operator==(const ClientValue &a, const ClientValue &b);

private:
  explicit ClientValue(Storage storage) : storage_(std::move(storage)) {}
  Storage storage_;
};
VESK_JSON_CODABLE(ClientValue);

using ClientValueMap = std::map<std::string, ClientValue>;

// Equality of JSON values as the agents' own protocols define it: the same
// case only (1 is unlike "1", {} unlike []); objects by key set and values,
// arrays by position; strings under canonical equivalence, so a composed and
// a decomposed spelling are equal; numbers numerically (0 equals -0).
// `operator==` stays the byte-wise comparison that records use.
bool jsonValuesEqual(const ClientValue &a, const ClientValue &b);

// The text unchanged when it holds anything besides white space and
// newlines; nothing otherwise.
std::optional<std::string> nonBlankString(std::string_view text);

} // namespace vesk::domain
