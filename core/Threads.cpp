/*
 * Turns the system's refusal of a thread into a value with a readable message, and leaves other
 * errors to the caller.
 */
#include "core/Threads.h"

#include "core/Error.h"

namespace vesk::core {

std::string ThreadRefused::message() const {
  std::string text = "the system refused a new thread (" + systemErrorText(code) + ")";
  if (code == EAGAIN)
    text += "; too many processes for this user?";
  return text;
}

std::optional<ThreadRefused> threadRefusalOf(const std::system_error &error) {
  const int code = error.code().value();
  const auto &category = error.code().category();
  // The same errno value can arrive under either category; in a foreign category an equal number
  // means something else.
  if ((category == std::generic_category() || category == std::system_category()) &&
      (code == EAGAIN || code == ENOMEM))
    return ThreadRefused{code};
  return std::nullopt;
}

} // namespace vesk::core
