#pragma once

// The shell's single-quoted form of a text, for the scripts and commands
// the host writes for other programs' shells (hook scripts, registered hook
// commands).

#include <string>
#include <string_view>

namespace vesk::automation {

// A single quote, `text` with every single quote in it written as the four
// characters '\'' (close the quoting, an escaped quote, open it again), and
// a closing single quote: one word for a POSIX shell, every byte literal,
// whatever `text` holds (except NUL, which no shell word can carry).
std::string shellSingleQuoted(std::string_view text);

} // namespace vesk::automation
