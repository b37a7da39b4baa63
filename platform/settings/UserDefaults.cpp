/*
 * Puts typed getters and setters on top of the virtual value() and setValue(), so that a store
 * only has to deal in JSON values. Reads fetch the value and decode it to the wanted type; writes
 * build a JSON value and hand it on. Nothing is kept here, so locking and persistence are up to
 * the store.
 */
#include "platform/settings/UserDefaults.h"

#include "core/JsonCoding.h"

namespace vesk::platform {

namespace {

// A missing key and a value that does not decode as T both give nullopt, so callers cannot tell
// the two apart.
template <class T>
std::optional<T> typed(const std::optional<json::Value> &value) {
  if (!value)
    return std::nullopt;
  auto decoded = json::fromValue<T>(*value);
  if (!decoded)
    return std::nullopt;
  return std::move(*decoded);
}

// When encoding fails the result is a default-constructed value, and the setters pass that on
// without reporting it.
template <class T>
json::Value encoded(const T &value) {
  auto tree = json::toValue(value);
  return tree ? std::move(*tree) : json::Value();
}

} // namespace

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  return typed<std::string>(value(key));
}
std::optional<bool> UserDefaults::boolean(std::string_view key) const {
  return typed<bool>(value(key));
}
std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
  return typed<std::int64_t>(value(key));
}
std::optional<double> UserDefaults::real(std::string_view key) const {
  return typed<double>(value(key));
}
std::optional<std::vector<std::string>> UserDefaults::stringArray(std::string_view key) const {
  return typed<std::vector<std::string>>(value(key));
}
std::optional<core::Data> UserDefaults::data(std::string_view key) const {
  return typed<core::Data>(value(key));
}

void UserDefaults::setString(std::string_view key, std::string_view value) {
  // The view is copied into a string that the JSON value owns.
  setValue(key, json::Value(std::string(value)));
}
void UserDefaults::setBool(std::string_view key, bool value) { setValue(key, json::Value(value)); }
void UserDefaults::setInteger(std::string_view key, std::int64_t value) {
  setValue(key, json::Value(value));
}
void UserDefaults::setReal(std::string_view key, double value) { setValue(key, encoded(value)); }
void UserDefaults::setStringArray(std::string_view key, const std::vector<std::string> &value) {
  setValue(key, encoded(value));
}
void UserDefaults::setData(std::string_view key, const core::Data &value) {
  setValue(key, encoded(value));
}

} // namespace vesk::platform
