/*
 * Converts between JSON trees and typed values, and between trees and text. The read and write
 * functions report a mismatch by throwing Failure, which gathers the path to the offending value
 * and can be turned into a CodingError; parse() and serialize() catch the library's exceptions and
 * return errors as values instead. Numbers have one rule throughout: a whole double that fits 64
 * bits is written as an integer, and the readers accept either form. The form of dates is state of
 * the current thread, set by DateFormScope.
 */
#include "core/JsonCoding.h"

#include <cmath>

namespace vesk::json {

namespace {

// Deeper documents are refused before parsing: nested values are walked
// recursively when they are coded and dumped, and the stack must hold.
constexpr int maximumDepth = 512;

// Counts open brackets outside strings, so the text "[[[" inside quotes adds nothing. 512 levels
// pass and the 513th is refused. Malformed text is left to the parser, which rejects a stray
// closing bracket where it stands.
bool exceedsDepth(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maximumDepth)
        return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string_view kindOf(const Value &value) {
  switch (value.type()) {
  case Value::value_t::null:
    return "null";
  case Value::value_t::boolean:
    return "a boolean";
  case Value::value_t::string:
    return "a string";
  case Value::value_t::array:
    return "an array";
  case Value::value_t::object:
    return "an object";
  case Value::value_t::number_integer:
  case Value::value_t::number_unsigned:
  case Value::value_t::number_float:
    return "a number";
  default:
    return "an unsupported value";
  }
}

std::string numberText(const Value &value) { return value.dump(); }

// 2^63 and 2^64 as doubles; a double at or above them does not fit.
constexpr double twoTo63 = 9223372036854775808.0;
constexpr double twoTo64 = 18446744073709551616.0;

} // namespace

std::string_view describe(CodingFailure failure) {
  switch (failure) {
  case CodingFailure::invalidJSON:
    return "The data is not valid JSON";
  case CodingFailure::typeMismatch:
    return "The value has the wrong type";
  case CodingFailure::valueNotFound:
    return "The value is missing";
  case CodingFailure::keyNotFound:
    return "The key is missing";
  case CodingFailure::dataCorrupted:
    return "The data is corrupted";
  case CodingFailure::invalidValue:
    return "The value cannot be encoded";
  }
  // Reached by a value that no case names, such as an integer cast to the enumeration.
  return "The data is invalid";
}

Failure::Failure(CodingFailure kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

// Segments are added from the innermost outwards, which makes each prepend a cheap push_back;
// path() then walks them backwards.
void Failure::prependKey(std::string_view key) { reversedPath_.emplace_back(key); }

void Failure::prependIndex(std::size_t index) {
  reversedPath_.push_back("[" + std::to_string(index) + "]");
}

// Segments pushed as "id", "[2]", "items" read "items[2].id": a dot goes before a key but not
// before an index.
std::string Failure::path() const {
  std::string text;
  for (auto it = reversedPath_.rbegin(); it != reversedPath_.rend(); ++it) {
    if (!text.empty() && (*it)[0] != '[')
      text += '.';
    text += *it;
  }
  return text;
}

CodingError Failure::error() const {
  std::string where = path();
  return CodingError(kind_, where.empty() ? reason_ : where + ": " + reason_);
}

// Never returns. The readers depend on that: after a failed check they go straight on to use the
// value.
void fail(CodingFailure kind, std::string reason) { throw Failure(kind, std::move(reason)); }

// Null counts as a missing value, not as a wrong type, whatever was expected.
void failTypeMismatch(std::string_view expected, const Value &found) {
  if (found.is_null())
    fail(CodingFailure::valueNotFound,
         "Expected " + std::string(expected) + " but found null instead");
  fail(CodingFailure::typeMismatch,
       "Expected " + std::string(expected) + " but found " + std::string(kindOf(found)) +
           " instead");
}

// Writes 3.0 as 3 and 1e19, which is too large for a signed integer, as an unsigned one; 0.5 and
// 1e300 stay doubles. The range is tested before each cast because casting a double that does not
// fit is undefined. Negative zero becomes plain 0.
void writeDouble(Value &out, double value) {
  if (!std::isfinite(value))
    fail(CodingFailure::invalidValue, "Unable to encode a non-finite number");
  if (value == std::trunc(value)) {
    if (value >= -twoTo63 && value < twoTo63) {
      out = static_cast<std::int64_t>(value);
      return;
    }
    if (value >= 0 && value < twoTo64) {
      out = static_cast<std::uint64_t>(value);
      return;
    }
  }
  out = value;
}

// Takes integers too, since writeDouble() stores whole numbers that way. Integers beyond 2^53 may
// be rounded.
double readDouble(const Value &in) {
  if (!in.is_number())
    failTypeMismatch("a number", in);
  return in.get<double>();
}

// Accepts each stored form of a whole number within min and max: 3 and 3.0 both read as 3, while
// 3.5 is corrupted data and "3" a type mismatch.
std::int64_t readSigned(const Value &in, std::int64_t min, std::int64_t max) {
  std::int64_t result = 0;
  bool fits = false;
  // The library's is_number_integer() is true for unsigned values as well, so they are excluded
  // here and tested against INT64_MAX below.
  if (in.is_number_integer() && !in.is_number_unsigned()) {
    result = in.get<std::int64_t>();
    fits = true;
  } else if (in.is_number_unsigned()) {
    auto value = in.get<std::uint64_t>();
    fits = value <= static_cast<std::uint64_t>(INT64_MAX);
    result = static_cast<std::int64_t>(value);
  } else if (in.is_number_float()) {
    double value = in.get<double>();
    // The lower bound is inclusive because -2^63 fits; the upper is exclusive because 2^63 does
    // not, and INT64_MAX has no exact double.
    fits = value == std::trunc(value) && value >= -twoTo63 && value < twoTo63;
    if (fits)
      result = static_cast<std::int64_t>(value);
  } else {
    failTypeMismatch("an integer", in);
  }
  if (!fits || result < min || result > max)
    fail(CodingFailure::dataCorrupted,
         "Number " + numberText(in) + " does not fit in the integer type");
  return result;
}

std::uint64_t readUnsigned(const Value &in, std::uint64_t max) {
  std::uint64_t result = 0;
  bool fits = false;
  // Tested before is_number_integer(), which would match these values too and read them as signed.
  if (in.is_number_unsigned()) {
    result = in.get<std::uint64_t>();
    fits = true;
  } else if (in.is_number_integer()) {
    auto value = in.get<std::int64_t>();
    fits = value >= 0;
    // For -1 this wraps to the largest 64-bit value, but fits is already false, so the result is
    // never returned.
    result = static_cast<std::uint64_t>(value);
  } else if (in.is_number_float()) {
    double value = in.get<double>();
    fits = value == std::trunc(value) && value >= 0 && value < twoTo64;
    if (fits)
      result = static_cast<std::uint64_t>(value);
  } else {
    failTypeMismatch("an unsigned integer", in);
  }
  if (!fits || result > max)
    fail(CodingFailure::dataCorrupted,
         "Number " + numberText(in) + " does not fit in the unsigned integer type");
  return result;
}

bool readBool(const Value &in) {
  if (!in.is_boolean())
    failTypeMismatch("a boolean", in);
  return in.get<bool>();
}

// The reference points into the value passed in, so it holds only while that value lives
// unchanged.
const std::string &readString(const Value &in) {
  if (!in.is_string())
    failTypeMismatch("a string", in);
  return in.get_ref<const std::string &>();
}

namespace {

// One setting per thread, so a scope opened on one thread does not alter dates coded on another.
thread_local DateForm currentDateForm = DateForm::millisecondsSince1970;

} // namespace

// Remembers the form it replaces, so scopes nest as long as they close in reverse order on the
// thread that opened them.
DateFormScope::DateFormScope(DateForm form) : previous_(currentDateForm) { currentDateForm = form; }

DateFormScope::~DateFormScope() { currentDateForm = previous_; }

// The number carries no mark of its form, so reading must happen under the same form as writing.
void writeDate(Value &out, core::Date date) {
  if (currentDateForm == DateForm::secondsSince2001)
    writeDouble(out, core::secondsSinceReferenceDate(date));
  else
    writeDouble(out, core::millisecondsSince1970(date));
}

core::Date readDate(const Value &in) {
  if (currentDateForm == DateForm::secondsSince2001)
    return core::dateFromSecondsSinceReferenceDate(readDouble(in));
  return core::dateFromMillisecondsSince1970(readDouble(in));
}

// A value that is not a string fails as a type mismatch in readString(); a string that does not
// parse is corrupted data.
core::Uuid readUuid(const Value &in) {
  const std::string &text = readString(in);
  auto uuid = core::Uuid::parse(text);
  if (!uuid)
    fail(CodingFailure::dataCorrupted, "Attempted to decode UUID from invalid UUID string");
  return *uuid;
}

core::Data readData(const Value &in) {
  auto bytes = core::base64Decode(readString(in));
  if (!bytes)
    fail(CodingFailure::dataCorrupted, "Encountered Data is not valid Base64");
  return core::Data(std::move(*bytes));
}

// Returns a rebuilt copy in which floats follow the rule of writeDouble(), so 2.0 becomes 2 at any
// depth. Other scalars are copied as they are.
Value normalizedNumbers(const Value &value) {
  switch (value.type()) {
  case Value::value_t::number_float: {
    Value out;
    double number = value.get<double>();
    // JSON has no non-finite numbers and writeDouble() would throw on one, so it becomes null
    // here.
    if (std::isfinite(number))
      writeDouble(out, number);
    else
      out = nullptr;
    return out;
  }
  case Value::value_t::array: {
    Value out = Value::array();
    for (const auto &item : value)
      out.push_back(normalizedNumbers(item));
    return out;
  }
  case Value::value_t::object: {
    Value out = Value::object();
    for (const auto &[key, item] : value.items())
      out[key] = normalizedNumbers(item);
    return out;
  }
  default:
    return value;
  }
}

ObjectReader::ObjectReader(const Value &in) : in_(in) {
  if (!in.is_object())
    failTypeMismatch("an object", in);
}

// An absent key and a null member both give nullptr; missing() tells them apart when the caller
// needs the value.
const Value *ObjectReader::find(std::string_view key) const {
  auto it = in_.find(key);
  if (it == in_.end() || it->is_null())
    return nullptr;
  return &*it;
}

// Builds the Failure itself instead of calling fail(), so that the key joins the path before the
// throw. An absent "id" reads: id: No value associated with key "id".
void ObjectReader::missing(std::string_view key) const {
  Failure failure(in_.contains(key) ? CodingFailure::valueNotFound : CodingFailure::keyNotFound,
                  in_.contains(key) ? "Expected a value but found null instead"
                                    : "No value associated with key \"" + std::string(key) + "\"");
  failure.prependKey(key);
  throw failure;
}

core::Expected<Value, CodingError> parse(std::string_view text) {
  if (exceedsDepth(text))
    return core::Unexpected(CodingError(CodingFailure::invalidJSON, std::string(tooDeeplyNestedDetail)));
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception &error) {
    return core::Unexpected(CodingError(CodingFailure::invalidJSON, error.what()));
  }
}

namespace {

// Unrelated to the library's exceptions, so parse() can tell a reached limit from malformed text.
struct TooManyValues {};

// Builds the tree as the library's own parser does, counting each value
// before it is built. (The library's callback parser cannot serve: it looks
// through a container's elements after each value it closes, so a long
// array of objects costs time quadratic in its length.) Only the innermost
// open container ever grows, so the pointers on the stack stay valid.
class CountingBuilder {
public:
  CountingBuilder(Value &root, std::size_t maximumValues) : root_(root), maximumValues_(maximumValues) {}

  bool null() { return place(nullptr); }
  bool boolean(bool value) { return place(value); }
  bool number_integer(Value::number_integer_t value) { return place(value); }
  bool number_unsigned(Value::number_unsigned_t value) { return place(value); }
  bool number_float(Value::number_float_t value, const Value::string_t &) { return place(value); }
  bool string(Value::string_t &value) { return place(std::move(value)); }
  bool binary(Value::binary_t &value) { return place(Value::binary(std::move(value))); }
  bool start_object(std::size_t) {
    open_.push_back(build(Value::object()));
    return true;
  }
  bool key(Value::string_t &name) {
    // A key costs one count besides its value, so {"a":1} comes to three: the object, the key and
    // the number.
    count();
    // A repeated key finds the existing member, so the last value wins, though every repetition is
    // counted. The pointer is used by the very next value, before this object can grow again.
    member_ = &(*open_.back())[name];
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(build(Value::array()));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string &, const Exception &error) {
    // Throwing takes the library's own message to the catch in parse(), where returning false
    // would lose it.
    throw error;
  }

private:
  void count() {
    // The limit itself is allowed: with a maximum of 3, [1,2] passes and [1,2,3] is refused at its
    // last number.
    if (++values_ > maximumValues_)
      throw TooManyValues{};
  }
  template <class T>
  bool place(T &&value) {
    build(Value(std::forward<T>(value)));
    return true;
  }
  // Puts the value where the document stands: at the root when nothing is open, at the end of an
  // open array, or in the member that key() just prepared. The returned address lets a new
  // container go onto the stack.
  Value *build(Value value) {
    count();
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value &container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  Value &root_;
  std::size_t maximumValues_;
  std::size_t values_ = 0;
  std::vector<Value *> open_;
  Value *member_ = nullptr;
};

} // namespace

core::Expected<Value, CodingError> parse(std::string_view text, std::size_t maximumValues) {
  if (exceedsDepth(text))
    return core::Unexpected(CodingError(CodingFailure::invalidJSON, std::string(tooDeeplyNestedDetail)));
  Value root;
  CountingBuilder builder(root, maximumValues);
  try {
    // The returned flag is not needed, since the builder's callbacks return true or throw.
    Value::sax_parse(text.begin(), text.end(), &builder);
  } catch (const TooManyValues &) {
    return core::Unexpected(CodingError(CodingFailure::invalidJSON, std::string(tooManyValuesDetail)));
  } catch (const nlohmann::json::exception &error) {
    return core::Unexpected(CodingError(CodingFailure::invalidJSON, error.what()));
  }
  return root;
}

// Wire and compact text go on one line, as an indent of -1 asks for no line breaks. Non-ASCII
// characters stay as UTF-8, and the strict handler throws on malformed UTF-8 instead of replacing
// it.
core::Expected<std::string, CodingError> serialize(const Value &value, Style style) {
  std::string text;
  try {
    bool indented = style == Style::pretty || style == Style::prettyEscaped;
    text = value.dump(indented ? 2 : -1, ' ', false,
                      nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception &) {
    return core::Unexpected(CodingError(CodingFailure::invalidValue, "A string is not valid UTF-8"));
  }
  // These styles write "a/b" as "a\/b", which JSON parsers read back as the same string.
  bool escapesSlashes = style == Style::wire || style == Style::prettyEscaped;
  if (escapesSlashes && text.find('/') != std::string::npos) {
    // Outside strings JSON has no "/", and no UTF-8 sequence contains the
    // byte, so every one of them is a string's slash.
    std::string escaped;
    // Leaves room for one slash in sixteen bytes; with more, the string simply grows.
    escaped.reserve(text.size() + text.size() / 16);
    for (char c : text) {
      if (c == '/')
        escaped += "\\/";
      else
        escaped += c;
    }
    text = std::move(escaped);
  }
  return text;
}

} // namespace vesk::json
