/*
 * Keeps JSON values in a map by key and makes a set reversible. The value that set returns is what
 * restore takes, so the two work as a pair, and several sets must be undone newest first. A stored
 * JSON null is a value like others; an absent key is an empty optional.
 */
#include "platform/settings/UserDefaultsValues.h"

#include <utility>

#include "core/JsonCoding.h"

namespace vesk::platform {

namespace {

// The library's equality converts between its number types (1 == 1.0), so
// it cannot say whether a set changes what the typed readers see. Signed and
// unsigned integers are one kind here: a document read back holds every
// positive integer as unsigned, and both are written alike.
bool identical(const json::Value &left, const json::Value &right) {
  if (left.is_number_integer() && right.is_number_integer())
    return left == right;
  if (left.type() != right.type())
    return false;
  // Equal sizes plus finding each left key on the right mean the key sets match. Recursion keeps
  // the strict types at depth: {"a":[1]} differs from {"a":[1.0]}.
  if (left.is_object()) {
    if (left.size() != right.size())
      return false;
    for (auto item = left.begin(); item != left.end(); ++item) {
      auto other = right.find(item.key());
      if (other == right.end() || !identical(item.value(), *other))
        return false;
    }
    return true;
  }
  if (left.is_array()) {
    if (left.size() != right.size())
      return false;
    for (std::size_t index = 0; index < left.size(); ++index)
      if (!identical(left[index], right[index]))
        return false;
    return true;
  }
  // Only scalars of one type get here, where the library's equality converts nothing.
  return left == right;
}

} // namespace

UserDefaultsValues::UserDefaultsValues() = default;
UserDefaultsValues::~UserDefaultsValues() = default;

std::optional<json::Value> UserDefaultsValues::find(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end())
    return std::nullopt;
  return it->second;
}

bool UserDefaultsValues::holds(std::string_view key, const json::Value &value) const {
  auto it = values_.find(key);
  return it != values_.end() && identical(it->second, value);
}

std::optional<json::Value> UserDefaultsValues::set(std::string_view key, const json::Value &value) {
  std::optional<json::Value> previous;
  auto [it, inserted] = values_.try_emplace(std::string(key));
  // An existing key gives up its old value; a new one leaves previous empty, which tells restore
  // to erase.
  if (!inserted)
    previous = std::move(it->second);
  it->second = value;
  return previous;
}

void UserDefaultsValues::restore(std::string_view key, std::optional<json::Value> previous) {
  auto it = values_.find(key);
  if (previous) {
    if (it == values_.end())
      values_.emplace(std::string(key), std::move(*previous));
    else
      it->second = std::move(*previous);
  } else if (it != values_.end()) {
    values_.erase(it);
  }
}

// The removed value is not returned, so a caller that may roll back must take it with find first.
bool UserDefaultsValues::remove(std::string_view key) {
  auto it = values_.find(key);
  if (it == values_.end())
    return false;
  values_.erase(it);
  return true;
}

json::Value UserDefaultsValues::document() const {
  json::Value document = json::Value::object();
  for (const auto &[key, item] : values_)
    document[key] = item;
  return document;
}

// Merges: a key already held is overwritten, and keys not in the document stay.
void UserDefaultsValues::addMembers(const json::Value &document) {
  if (!document.is_object())
    return;
  for (const auto &[key, item] : document.items())
    values_[key] = item;
}

} // namespace vesk::platform
