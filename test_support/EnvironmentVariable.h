#pragma once

#include <optional>
#include <string>

namespace vesk::testing {

// Sets an environment variable for the life of the object, then puts back
// what it was (or unsets it, when it was not set).
class ScopedEnvironmentVariable {
public:
  ScopedEnvironmentVariable(std::string name, const std::string &value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable &) = delete;
  ScopedEnvironmentVariable &operator=(const ScopedEnvironmentVariable &) = delete;

private:
  std::string name_;
  std::optional<std::string> saved_;
};

} // namespace vesk::testing
