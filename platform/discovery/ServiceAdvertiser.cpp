/*
 * Derives the next name to try after a collision by counting up a trailing number or adding the
 * first one.
 */
#include "platform/discovery/ServiceAdvertiser.h"

#include <charconv>

namespace vesk::platform {

std::string alternativeServiceName(const std::string &name) {
  auto mark = name.rfind(" #");
  if (mark != std::string::npos && mark + 2 < name.size()) {
    unsigned long number = 0;
    const char *first = name.data() + mark + 2;
    const char *last = name.data() + name.size();
    auto [end, error] = std::from_chars(first, last, number);
    // Only a plain number counts up: "Name #02" becomes "Name #02 #2", and "Name #1000000" becomes
    // "Name #1000000 #2".
    if (error == std::errc() && end == last && *first != '0' && number < 1'000'000)
      return name.substr(0, mark) + " #" + std::to_string(number + 1);
  }
  return name + " #2";
}

} // namespace vesk::platform
