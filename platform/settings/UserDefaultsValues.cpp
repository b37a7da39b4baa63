#include "platform/settings/UserDefaultsValues.h"

#include <utility>

#include "core/JsonCoding.h"

namespace vesk::platform {

UserDefaultsValues::UserDefaultsValues() = default;
UserDefaultsValues::~UserDefaultsValues() = default;

std::optional<json::Value> UserDefaultsValues::find(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end())
    return std::nullopt;
  return it->second;
}

std::optional<json::Value> UserDefaultsValues::set(std::string_view key, const json::Value &value) {
  std::optional<json::Value> previous;
  auto [it, inserted] = values_.try_emplace(std::string(key));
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

void UserDefaultsValues::addMembers(const json::Value &document) {
  if (!document.is_object())
    return;
  for (const auto &[key, item] : document.items())
    values_[key] = item;
}

} // namespace vesk::platform
