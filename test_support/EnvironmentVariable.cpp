/*
 * Overwrites a variable after saving its old value; an empty optional means it was unset.
 */
#include "test_support/EnvironmentVariable.h"

#include <cstdlib>
#include <utility>

namespace vesk::testing {

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::string &value)
    : name_(std::move(name)) {
  // Copied before setenv, which may invalidate the pointer getenv returned.
  if (const char *old = std::getenv(name_.c_str()))
    saved_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  if (saved_)
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

} // namespace vesk::testing
