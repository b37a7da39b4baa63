/*
 * Lower-cases an audio file extension and returns it only if it is on the list of allowed ones.
 */
#include "dictation/DictationAudioUpload.h"

#include <algorithm>

namespace vesk::dictation {

namespace {
// Must not be less than the longest listed extension, or that one could never match.
constexpr std::size_t longestExtension = 5;
}

std::optional<std::string> allowedControllerAudioExtension(std::string_view extension) {
  if (extension.empty() || extension.size() > longestExtension)
    return std::nullopt;
  std::string lowered;
  lowered.reserve(extension.size());
  for (char character : extension) {
    if (character >= 'A' && character <= 'Z')
      character = static_cast<char>(character - 'A' + 'a');
    // Only ASCII letters and digits pass, so an extension given with its dot, such as ".wav", is
    // refused.
    bool plain = (character >= 'a' && character <= 'z') || (character >= '0' && character <= '9');
    if (!plain)
      return std::nullopt;
    lowered.push_back(character);
  }
  if (std::find(allowedControllerAudioExtensions.begin(), allowedControllerAudioExtensions.end(), lowered) ==
      allowedControllerAudioExtensions.end())
    return std::nullopt;
  return lowered;
}

} // namespace vesk::dictation
