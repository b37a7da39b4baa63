/*
 * Answers locale questions from ICU's default and from the identifier's text.
 */
#include "platform/speech/SpeechRecognition.h"

#include "core/Unicode.h"

namespace vesk::platform {

std::string currentLocaleIdentifier() { return core::unicode::currentLocaleIdentifier(); }

bool isEnglishLocale(std::string_view localeIdentifier) {
  if (!localeIdentifier.starts_with("en"))
    return false;
  // The size test runs first, so index 2 is read only when it exists.
  return localeIdentifier.size() == 2 || localeIdentifier[2] == '_' || localeIdentifier[2] == '-';
}

} // namespace vesk::platform
