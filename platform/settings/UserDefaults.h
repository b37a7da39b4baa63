#pragma once

// User defaults: the host's settings by dotted key. The real store
// (FileUserDefaults) is one JSON document, read tolerantly and written whole
// and atomically on every change; the in-memory store (MemoryUserDefaults)
// serves tests and the simulated desktop.
//
// Threads: no locks: the host uses a store on the main executor only; nothing
// calls back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Base64.h"
#include "core/JsonFwd.h"

namespace vesk::platform {

class UserDefaults {
public:
  virtual ~UserDefaults() = default;

  virtual std::optional<json::Value> value(std::string_view key) const = 0;
  virtual void setValue(std::string_view key, const json::Value &value) = 0;
  virtual void removeValue(std::string_view key) = 0;

  // Typed access: a value of another type reads as absent.
  std::optional<std::string> string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<double> real(std::string_view key) const;
  std::optional<std::vector<std::string>> stringArray(std::string_view key) const;
  std::optional<core::Data> data(std::string_view key) const;

  void setString(std::string_view key, std::string_view value);
  void setBool(std::string_view key, bool value);
  void setInteger(std::string_view key, std::int64_t value);
  void setReal(std::string_view key, double value);
  void setStringArray(std::string_view key, const std::vector<std::string> &value);
  void setData(std::string_view key, const core::Data &value);
};

} // namespace vesk::platform
