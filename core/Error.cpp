#include "core/Error.h"

#include <cstring>

namespace vesk::core {

std::string systemErrorText(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be `buffer`.
  const char *text = strerror_r(code, buffer, sizeof buffer);
  return text;
}

} // namespace vesk::core
