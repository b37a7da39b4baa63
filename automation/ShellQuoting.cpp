/*
 * Copies the text in one pass between two quotes, replacing only the single quotes inside it.
 */
#include "automation/ShellQuoting.h"

namespace vesk::automation {

std::string shellSingleQuoted(std::string_view text) {
  std::string quoted;
  // Exact when `text` has no quote; each quote adds three more bytes.
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

} // namespace vesk::automation
