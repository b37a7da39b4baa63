/*
 * Guards one set of values with a mutex, so that each read, set or removal is a single step, and
 * leaves the values alone when a set brings what the key already holds.
 */
#include "platform/settings/MemoryUserDefaults.h"

#include "core/JsonCoding.h"

namespace vesk::platform {

MemoryUserDefaults::MemoryUserDefaults() = default;
MemoryUserDefaults::~MemoryUserDefaults() = default;

std::optional<json::Value> MemoryUserDefaults::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return values_.find(key);
}

void MemoryUserDefaults::setValue(std::string_view key, const json::Value &value) {
  std::lock_guard lock(mutex_);
  if (!values_.holds(key, value))
    values_.set(key, value);
}

void MemoryUserDefaults::removeValue(std::string_view key) {
  std::lock_guard lock(mutex_);
  values_.remove(key);
}

} // namespace vesk::platform
