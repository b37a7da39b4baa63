/*
 * Turns one line of Claude Desktop's log into a typed statement by searching it for fixed markers.
 * The classifier tries its rules in a fixed order, and each rule cuts the line after its marker
 * and checks the pieces. A rule that finds its marker but not the expected pieces gives nothing,
 * and the next one is tried. The helpers pass views into the caller's line; only the results own
 * their text, so they may outlive it.
 */
#include "clients/claude/ClaudeMainLog.h"

#include <utility>

#include "core/Unicode.h"

namespace vesk::clients {

namespace {

// The scalar at `at` and its length in bytes; a byte that starts no valid
// sequence counts as one U+FFFD of one byte, as the decoder would read it.
std::pair<char32_t, std::size_t> scalarAt(std::string_view text, std::size_t at) {
  // char may be signed, and without the cast a byte such as 0xC3 would be negative and pass as
  // ASCII.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80)
    return {lead, 1};
  std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  // Bytes 0x80 to 0xC1 have length 0, being continuation bytes or leads of overlong forms. The
  // second test keeps the loop below from reading past a sequence cut off by the end of the text.
  if (length == 0 || at + length > text.size())
    return {U'\uFFFD', 1};
  // The shift leaves the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  // For C3 A9 that gives 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
  char32_t scalar = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80)
      return {U'\uFFFD', 1};
    scalar = (scalar << 6) | (byte(at + i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are no scalars.
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // The table is indexed by length. E0 80 AF yields 0x2F, below the 0x800 that three bytes must
  // reach, so it is refused as overlong.
  if (scalar < smallest[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
    return {U'\uFFFD', 1};
  return {scalar, length};
}

// The first white-space-separated word of `text`; empty when there is none.
std::string_view firstWord(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto [scalar, length] = scalarAt(text, at);
    if (!core::unicode::isWhitespaceOrNewline(scalar))
      break;
    at += length;
  }
  std::size_t end = at;
  while (end < text.size()) {
    auto [scalar, length] = scalarAt(text, end);
    if (core::unicode::isWhitespaceOrNewline(scalar))
      break;
    end += length;
  }
  // For empty or all-blank text both offsets equal the size, which substr accepts and answers with
  // an empty view.
  return text.substr(at, end - at);
}

// The bare prefix passes too; nothing after it is required.
bool isLocalSessionID(std::string_view word) { return word.starts_with("local_"); }

// The rest of `line` after the first occurrence of `marker`.
std::optional<std::string_view> after(std::string_view marker, std::string_view line) {
  std::size_t found = line.find(marker);
  if (found == std::string_view::npos)
    return std::nullopt;
  // A marker at the very end of the line gives an empty view, which is not the same as no marker
  // at all.
  return line.substr(found + marker.size());
}

} // namespace

std::optional<std::string> localSessionIDAfter(std::string_view marker, std::string_view line) {
  auto rest = after(marker, line);
  if (!rest)
    return std::nullopt;
  std::string_view word = firstWord(*rest);
  if (!isLocalSessionID(word))
    return std::nullopt;
  return std::string(word);
}

std::optional<ClaudePermissionRequestLine> parsePermissionRequestLine(std::string_view line) {
  auto rest = after(claudeMainLogMarkers::permissionRequest, line);
  if (!rest)
    return std::nullopt;
  constexpr std::string_view forText = " for ";
  constexpr std::string_view inSession = " in session ";
  std::size_t forAt = rest->find(forText);
  std::size_t inAt = rest->find(inSession);
  if (forAt == std::string_view::npos || inAt == std::string_view::npos)
    return std::nullopt;
  std::size_t toolAt = forAt + forText.size();
  // The two phrases can share a blank: in "k for in session local_1" the tool would start at 6 but
  // " in session " starts at 5. Without this test the length inAt - toolAt would wrap around to a
  // huge number.
  if (inAt < toolAt)
    return std::nullopt;
  // For "k1 for Bash in session local_7" forAt is 2, toolAt 7 and inAt 11, giving "k1", the four
  // characters "Bash", and "local_7".
  ClaudePermissionRequestLine request{std::string(rest->substr(0, forAt)),
                                      std::string(rest->substr(toolAt, inAt - toolAt)),
                                      std::string(firstWord(rest->substr(inAt + inSession.size())))};
  if (request.requestKey.empty() || request.toolName.empty() || !isLocalSessionID(request.localSessionID))
    return std::nullopt;
  return request;
}

std::optional<ClaudePermissionResponseLine> parsePermissionResponseLine(std::string_view line) {
  auto rest = after(claudeMainLogMarkers::permissionResponse, line);
  if (!rest || rest->empty())
    return std::nullopt;
  std::size_t colon = rest->find(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  // "k1: Allow now" gives "k1" and "allow", as the blank after the colon is skipped and later
  // words are ignored. Lower-casing lets denies() match "Deny" as well.
  ClaudePermissionResponseLine response{std::string(rest->substr(0, colon)),
                                        core::unicode::lowercased(firstWord(rest->substr(colon + 1)))};
  if (response.requestKey.empty() || response.decision.empty())
    return std::nullopt;
  return response;
}

ClaudeMainLogLine classifyClaudeMainLogLine(std::string_view line) {
  using Activity = ClaudeMainLogSessionActivity;
  namespace markers = claudeMainLogMarkers;
  auto id = localSessionIDAfter(markers::startingLocalSession, line);
  if (!id)
    id = localSessionIDAfter(markers::sendingMessage, line);
  if (id)
    return ClaudeMainLogSessionLine{Activity::started, std::move(*id)};
  // The assignment is intended. `id` is empty at this point, and each failed rule leaves it empty
  // for the next.
  if ((id = localSessionIDAfter(markers::interruptingSession, line)))
    return ClaudeMainLogSessionLine{Activity::interrupted, std::move(*id)};
  if ((id = localSessionIDAfter(markers::queryCompleted, line)))
    return ClaudeMainLogSessionLine{Activity::queryCompleted, std::move(*id)};
  if (auto request = parsePermissionRequestLine(line))
    return std::move(*request);
  if (auto response = parsePermissionResponseLine(line))
    return std::move(*response);
  return std::monostate{};
}

} // namespace vesk::clients
