#include "core/Task.h"

#include <stdexcept>

namespace vesk::core {

std::string_view describe(TaskFailure kind) {
  switch (kind) {
  case TaskFailure::cancelled:
    return "The task was cancelled";
  case TaskFailure::failed:
    return "The task ended with an exception";
  case TaskFailure::abandoned:
    return "The awaited operation ended without an answer";
  }
  return "The task failed";
}

namespace detail {

std::string exceptionText(std::exception_ptr exception) {
  try {
    std::rethrow_exception(std::move(exception));
  } catch (const std::exception &error) {
    return error.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

} // namespace detail

} // namespace vesk::core
