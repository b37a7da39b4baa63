/*
 * Turns each marker into a space before white space is collapsed, so the words around it stay
 * apart; an error from the pattern or the matching is returned instead of text.
 */
#include "dictation/engines/WhisperTranscript.h"

#include "core/Unicode.h"

namespace vesk::dictation {

static_assert(whisperMarkerPattern.size() == 74);

core::Expected<std::string, core::RegularExpressionError> cleanedWhisperTranscript(std::string_view text) {
  static const auto markers = core::RegularExpression::make(whisperMarkerPattern, {.caseInsensitive = true});
  if (!markers)
    return core::Unexpected(markers.error());
  auto spaced = markers->replacingAll(text, " ");
  if (!spaced)
    return core::Unexpected(std::move(spaced).error());
  return core::unicode::collapsedWhitespace(*spaced);
}

} // namespace vesk::dictation
