#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "core/JsonFwd.h"
#include "platform/settings/UserDefaults.h"
#include "platform/settings/UserDefaultsValues.h"

namespace vesk::platform {

// Settings kept in memory only, for tests and the simulated desktop.
class MemoryUserDefaults final : public UserDefaults {
public:
  MemoryUserDefaults();
  ~MemoryUserDefaults() override;
  std::optional<json::Value> value(std::string_view key) const override;
  void setValue(std::string_view key, const json::Value &value) override;
  void removeValue(std::string_view key) override;

private:
  mutable std::mutex mutex_;
  UserDefaultsValues values_;
};

} // namespace vesk::platform
