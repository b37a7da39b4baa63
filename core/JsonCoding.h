#pragma once

// The JSON coding kit. Every record of the host codes itself through these
// helpers, so the rules live in one place:
// - keys are sorted (nlohmann's object is an ordered map) and an optional
//   field is left out when absent; a missing key or null reads as absent;
// - a decoder gives no field a default and ignores keys it does not know;
// - enumerations are written as their raw names (core/EnumNames.h);
// - an enumeration with associated values is a std::variant of case structs,
//   each with `static constexpr std::string_view caseName`; it is written as
//   {"caseName": {labelled values}} and read by counting only the keys that
//   name a case;
// - sets are arrays whose repeats collapse; dates are milliseconds since
//   1970 unless an entry point is given another DateForm; UUIDs are
//   upper-case; binary data is strict Base64;
// - integers are range-checked in both directions; a whole double is written
//   without a fraction and a non-finite one refuses to encode.
// Decoding failures carry the key path that failed.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/Base64.h"
#include "core/EnumNames.h"
#include "core/Expected.h"
#include "core/JsonFwd.h"
#include "core/Time.h"
#include "core/Uuid.h"

namespace vesk::json {

// Thrown inside coding functions only; the entry points below turn it into a
// CodingError, so it never leaves a library.
class Failure : public std::exception {
public:
  Failure(CodingFailure kind, std::string reason);
  CodingFailure kind() const { return kind_; }
  const std::string &reason() const { return reason_; }
  void prependKey(std::string_view key);
  void prependIndex(std::size_t index);
  std::string path() const;
  CodingError error() const;
  const char *what() const noexcept override { return reason_.c_str(); }

private:
  CodingFailure kind_;
  std::string reason_;
  std::vector<std::string> reversedPath_;
};

[[noreturn]] void fail(CodingFailure kind, std::string reason);
[[noreturn]] void failTypeMismatch(std::string_view expected, const Value &found);

// Runs `body`; a failure inside gets `key` prepended to its path.
template <class Body>
void atKey(std::string_view key, Body &&body) {
  try {
    body();
  } catch (Failure &failure) {
    failure.prependKey(key);
    throw;
  }
}

// The primitives, one rule each.
void writeDouble(Value &out, double value);
double readDouble(const Value &in);
std::int64_t readSigned(const Value &in, std::int64_t min, std::int64_t max);
std::uint64_t readUnsigned(const Value &in, std::uint64_t max);
bool readBool(const Value &in);
const std::string &readString(const Value &in);
// In the form of the entry point that is coding (DateFormScope).
void writeDate(Value &out, core::Date date);
core::Date readDate(const Value &in);

// Sets the date form of the coding done on this thread while it lives; the
// entry points below make one, so a record's coding functions need not pass
// the form along. Nested scopes restore the outer form.
class DateFormScope {
public:
  explicit DateFormScope(DateForm form);
  ~DateFormScope();
  DateFormScope(const DateFormScope &) = delete;
  DateFormScope &operator=(const DateFormScope &) = delete;

private:
  DateForm previous_;
};
core::Uuid readUuid(const Value &in);
core::Data readData(const Value &in);
// Copies a raw JSON value, turning whole doubles into integers ("1", not "1.0").
Value normalizedNumbers(const Value &value);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class T, class C, class A>
struct IsSet<std::set<T, C, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class T>
concept CaseType = requires {
  { T::caseName } -> std::convertible_to<std::string_view>;
};

template <class T>
void write(Value &out, const T &value);
template <class T>
void read(const Value &in, T &out);

template <class... Cases>
void writeVariant(Value &out, const std::variant<Cases...> &value) {
  static_assert((CaseType<Cases> && ...), "every alternative needs a caseName");
  std::visit(
      [&out](const auto &alternative) {
        using Case = std::decay_t<decltype(alternative)>;
        Value body;
        write(body, alternative);
        out = Value::object();
        out[std::string(Case::caseName)] = std::move(body);
      },
      value);
}

template <class Variant, std::size_t I = 0>
void readCase(const Value &in, std::string_view name, Variant &out) {
  if constexpr (I < std::variant_size_v<Variant>) {
    using Case = std::variant_alternative_t<I, Variant>;
    if (name == Case::caseName) {
      Case alternative{};
      atKey(name, [&] {
        if (!in.is_object())
          failTypeMismatch("an object", in);
        read(in, alternative);
      });
      out = std::move(alternative);
      return;
    }
    readCase<Variant, I + 1>(in, name, out);
  }
}

template <class... Cases>
void readVariant(const Value &in, std::variant<Cases...> &out) {
  if (!in.is_object())
    failTypeMismatch("an object", in);
  std::string_view found;
  int count = 0;
  for (std::string_view name : {std::string_view(Cases::caseName)...}) {
    if (in.contains(name)) {
      found = name;
      ++count;
    }
  }
  if (count != 1)
    fail(CodingFailure::dataCorrupted, "Invalid number of keys found, expected one.");
  readCase(in.find(found).value(), found, out);
}

template <class T>
void write(Value &out, const T &value) {
  if constexpr (std::is_same_v<T, bool>) {
    out = value;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out = static_cast<std::int64_t>(value);
  } else if constexpr (std::is_integral_v<T>) {
    out = static_cast<std::uint64_t>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    writeDouble(out, static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = value;
  } else if constexpr (std::is_same_v<T, Value>) {
    out = normalizedNumbers(value);
  } else if constexpr (std::is_same_v<T, core::Date>) {
    writeDate(out, value);
  } else if constexpr (std::is_same_v<T, core::Uuid>) {
    out = value.string();
  } else if constexpr (std::is_same_v<T, core::Data>) {
    out = core::base64Encode(value.view());
  } else if constexpr (core::NamedEnum<T>) {
    out = std::string(core::enumName(value));
  } else if constexpr (IsOptional<T>::value) {
    if (value)
      write(out, *value);
    else
      out = nullptr;
  } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
    out = Value::array();
    for (const auto &element : value) {
      Value item;
      write(item, element);
      out.push_back(std::move(item));
    }
  } else if constexpr (IsStringMap<T>::value) {
    out = Value::object();
    for (const auto &[key, element] : value)
      write(out[key], element);
  } else if constexpr (IsVariant<T>::value) {
    writeVariant(out, value);
  } else if constexpr (CaseType<T> && std::is_empty_v<T>) {
    out = Value::object();
  } else {
    encodeJson(out, value);
  }
}

template <class T>
void read(const Value &in, T &out) {
  if constexpr (std::is_same_v<T, bool>) {
    out = readBool(in);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out = static_cast<T>(
        readSigned(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  } else if constexpr (std::is_integral_v<T>) {
    out = static_cast<T>(readUnsigned(in, std::numeric_limits<T>::max()));
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<T>(readDouble(in));
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = readString(in);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = in;
  } else if constexpr (std::is_same_v<T, core::Date>) {
    out = readDate(in);
  } else if constexpr (std::is_same_v<T, core::Uuid>) {
    out = readUuid(in);
  } else if constexpr (std::is_same_v<T, core::Data>) {
    out = readData(in);
  } else if constexpr (core::NamedEnum<T>) {
    const std::string &name = readString(in);
    auto parsed = core::enumFromName<T>(name);
    if (!parsed)
      fail(CodingFailure::dataCorrupted, "Cannot initialize from invalid value \"" + name + "\"");
    out = *parsed;
  } else if constexpr (IsOptional<T>::value) {
    if (in.is_null()) {
      out.reset();
    } else {
      typename T::value_type inner{};
      read(in, inner);
      out = std::move(inner);
    }
  } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
    if (!in.is_array())
      failTypeMismatch("an array", in);
    out.clear();
    std::size_t index = 0;
    for (const auto &item : in) {
      typename T::value_type element{};
      try {
        read(item, element);
      } catch (Failure &failure) {
        failure.prependIndex(index);
        throw;
      }
      if constexpr (IsVector<T>::value)
        out.push_back(std::move(element));
      else
        out.insert(std::move(element));
      ++index;
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (!in.is_object())
      failTypeMismatch("an object", in);
    out.clear();
    for (auto entry = in.begin(); entry != in.end(); ++entry) {
      const std::string &key = entry.key();
      const Value &item = entry.value();
      typename T::mapped_type element{};
      atKey(key, [&] { read(item, element); });
      out.emplace(key, std::move(element));
    }
  } else if constexpr (IsVariant<T>::value) {
    readVariant(in, out);
  } else if constexpr (CaseType<T> && std::is_empty_v<T>) {
    if (!in.is_object())
      failTypeMismatch("an object", in);
  } else {
    decodeJson(in, out);
  }
}

// Writes the fields of one record.
class ObjectWriter {
public:
  explicit ObjectWriter(Value &out) : out_(out) { out_ = Value::object(); }

  template <class T>
  ObjectWriter &field(std::string_view key, const T &value) {
    if constexpr (IsOptional<T>::value) {
      if (value)
        atKey(key, [&] { write(out_[std::string(key)], *value); });
    } else {
      atKey(key, [&] { write(out_[std::string(key)], value); });
    }
    return *this;
  }

private:
  Value &out_;
};

// Reads the fields of one record.
class ObjectReader {
public:
  explicit ObjectReader(const Value &in);

  // The value under `key`, or nullptr when the key is missing or null.
  const Value *find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // A required field fails when missing or null; an optional one reads both
  // as absent.
  template <class T>
  const ObjectReader &field(std::string_view key, T &out) const {
    const Value *value = find(key);
    if constexpr (IsOptional<T>::value) {
      if (!value) {
        out.reset();
        return *this;
      }
    } else if (!value) {
      missing(key);
    }
    atKey(key, [&] { read(*value, out); });
    return *this;
  }

  // Reads `key` when present and not null; otherwise `out` keeps its value.
  // Only for fields whose default is named where the record is defined.
  template <class T>
  const ObjectReader &fieldIfPresent(std::string_view key, T &out) const {
    if (const Value *value = find(key))
      atKey(key, [&] { read(*value, out); });
    return *this;
  }

  template <class T>
  T get(std::string_view key) const {
    T out{};
    field(key, out);
    return out;
  }

private:
  [[noreturn]] void missing(std::string_view key) const;
  const Value &in_;
};

// Entry points. Each catches the kit's failures and returns them as values.
core::Expected<Value, CodingError> parse(std::string_view text);
// The same, and refused once the document would build more than
// `maximumValues` values (every scalar, array, object and object member
// counts one), before the rest is built. For documents from other programs
// of unbounded size: a tree costs far more than its text (a member is a
// node of some 80 bytes, an empty object a map of its own), so "[{},{},...]"
// would build some 30 times its size.
core::Expected<Value, CodingError> parse(std::string_view text, std::size_t maximumValues);
// The detail of the refusal past `maximumValues`.
inline constexpr std::string_view tooManyValuesDetail = "The document holds more values than allowed";
// The detail of the refusal of a document nested deeper than the coder
// walks: JSON, but not read.
inline constexpr std::string_view tooDeeplyNestedDetail = "The document is nested too deeply";
core::Expected<std::string, CodingError> serialize(const Value &value, Style style);

template <class T>
core::Expected<Value, CodingError> toValue(const T &value,
                                          DateForm dates = DateForm::millisecondsSince1970) {
  DateFormScope scope(dates);
  try {
    Value out;
    write(out, value);
    return out;
  } catch (const Failure &failure) {
    return core::Unexpected(failure.error());
  }
}

template <class T>
core::Expected<T, CodingError> fromValue(const Value &value,
                                         DateForm dates = DateForm::millisecondsSince1970) {
  DateFormScope scope(dates);
  try {
    T out{};
    read(value, out);
    return out;
  } catch (const Failure &failure) {
    return core::Unexpected(failure.error());
  }
}

template <class T>
core::Expected<std::string, CodingError> encode(const T &value, Style style,
                                                DateForm dates = DateForm::millisecondsSince1970) {
  auto tree = toValue(value, dates);
  if (!tree)
    return core::Unexpected(std::move(tree).error());
  return serialize(*tree, style);
}

template <class T>
core::Expected<T, CodingError> decode(std::string_view text,
                                      DateForm dates = DateForm::millisecondsSince1970) {
  auto tree = parse(text);
  if (!tree)
    return core::Unexpected(std::move(tree).error());
  return fromValue<T>(*tree, dates);
}

} // namespace vesk::json

#define VESK_JSON_WRITE_FIELD_(member) writer.field(#member, value.member);
#define VESK_JSON_READ_FIELD_(member) reader.field(#member, value.member);

// Defines the coding functions of a record whose keys are its field names.
#define VESK_JSON_FIELDS(Type, ...)                                                                \
  void encodeJson(::vesk::json::Value &out, const Type &value) {                                   \
    ::vesk::json::ObjectWriter writer(out);                                                        \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(VESK_JSON_WRITE_FIELD_, __VA_ARGS__))                 \
  }                                                                                                \
  void decodeJson(const ::vesk::json::Value &in, Type &value) {                                    \
    ::vesk::json::ObjectReader reader(in);                                                         \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(VESK_JSON_READ_FIELD_, __VA_ARGS__))                  \
  }
