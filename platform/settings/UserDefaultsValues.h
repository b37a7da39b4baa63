#pragma once

// The values of a defaults store by key, with no lock of its own: each store
// keeps one under its lock, so that what a set, a removal and a rollback do
// to the values is the same in memory and on file.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/JsonFwd.h"

namespace vesk::platform {

class UserDefaultsValues {
public:
  UserDefaultsValues();
  ~UserDefaultsValues();

  std::optional<json::Value> find(std::string_view key) const;
  // Whether `key` holds exactly `value`: the same JSON types throughout, so
  // an integer 1 is not the real 1.0 (the typed readers tell them apart).
  // A set of such a value changes nothing, and a store writes nothing for it.
  bool holds(std::string_view key, const json::Value &value) const;
  // Returns the value this one replaced, for `restore`.
  std::optional<json::Value> set(std::string_view key, const json::Value &value);
  // Undoes a `set`: puts back the value it replaced, or removes the key when
  // it replaced nothing.
  void restore(std::string_view key, std::optional<json::Value> previous);
  // Whether there was a value to remove.
  bool remove(std::string_view key);

  // Every value as one JSON object.
  json::Value document() const;
  // Adds every member of a JSON object; anything else adds nothing.
  void addMembers(const json::Value &document);

private:
  std::map<std::string, json::Value, std::less<>> values_;
};

} // namespace vesk::platform
