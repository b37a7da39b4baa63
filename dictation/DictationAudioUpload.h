#pragma once

// The audio file extensions a controller may upload a recording with. The
// extension names the temporary file the engine decodes, so anything else
// (a path piece, a long or unknown suffix) is refused before the audio is
// looked at.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::dictation {

inline constexpr std::array<std::string_view, 3> allowedControllerAudioExtensions = {"m4a", "wav", "caf"};

// The extension lower-cased (ASCII only) when it is one of the allowed
// ones, else none.
std::optional<std::string> allowedControllerAudioExtension(std::string_view extension);

} // namespace vesk::dictation
