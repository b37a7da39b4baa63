#pragma once

// whisper-cli's transcript made fit to paste: its markers of what it did
// not hear ("[BLANK_AUDIO]", "(silence)") become spaces, every run of white
// space one space, and both ends are trimmed.

#include <string>
#include <string_view>

#include "core/Expected.h"
#include "core/RegularExpression.h"

namespace vesk::dictation {

// Any bracketed run of letters, underscores and spaces; any parenthesised
// phrase that holds blank, silence, inaudible or no speech. Matched without
// regard to case.
inline constexpr std::string_view whisperMarkerPattern =
    R"(\[[A-Z_ ]+\]|\([A-Za-z ]*(?:blank|silence|inaudible|no speech)[A-Za-z ]*\))";

// The cleaned text (empty when nothing was said); fails, giving no text at
// all, when matching runs out of its step budget.
core::Expected<std::string, core::RegularExpressionError> cleanedWhisperTranscript(std::string_view text);

} // namespace vesk::dictation
