#include "core/Error.h"

#include <cstring>

namespace vesk::core {

namespace {

// "Media keys", "Windows" and "Links" are plurals; "Brightness" and
// "Input" are not: the subject's last word ends in a single "s".
bool isPluralSubject(std::string_view subject) {
  const auto space = subject.rfind(' ');
  const auto lastWord = space == std::string_view::npos ? subject : subject.substr(space + 1);
  return lastWord.size() > 1 && lastWord.back() == 's' && lastWord[lastWord.size() - 2] != 's';
}

} // namespace

std::string notAvailableSentence(std::string_view service, std::string_view reason) {
  std::string sentence(service);
  sentence += isPluralSubject(service) ? " are not available" : " is not available";
  if (!reason.empty()) {
    sentence += ": ";
    sentence += reason;
  }
  return sentence;
}

std::string systemErrorText(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be `buffer`.
  const char *text = strerror_r(code, buffer, sizeof buffer);
  return text;
}

} // namespace vesk::core
