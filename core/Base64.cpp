/*
 * Converts bytes to padded Base64 text and back, three bytes to four characters at a time. Both
 * directions rest on one alphabet: the encoder indexes it, and the decoder uses a reverse table
 * built from it at compile time. Decoding gives up with nullopt at the first character that does
 * not belong.
 */
#include "core/Base64.h"

#include <array>

namespace vesk::core {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> makeReverse() {
  std::array<int, 256> table{};
  // Zero is the digit of 'A', so characters outside the alphabet need a negative mark.
  for (auto &entry : table)
    entry = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto reverse = makeReverse();

} // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours' bits.
    unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(value >> 18) & 63]);
    out.push_back(alphabet[(value >> 12) & 63]);
    out.push_back(alphabet[(value >> 6) & 63]);
    out.push_back(alphabet[value & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, with the missing bits zero: "M" (77) gives digits 19 and 16, so
    // "TQ==".
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2)
      value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(value >> 18) & 63]);
    out.push_back(alphabet[(value >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(value >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int padding = 0;
    // Padding counts only at the end of the last group; any other '=' has no digit in the table
    // and is refused.
    if (last && text[i + 3] == '=')
      padding = text[i + 2] == '=' ? 2 : 1;
    unsigned value = 0;
    for (int j = 0; j < 4; ++j) {
      int digit = 0;
      if (j < 4 - padding) {
        digit = reverse[static_cast<unsigned char>(text[i + static_cast<std::size_t>(j)])];
        if (digit < 0)
          return std::nullopt;
      }
      value = (value << 6) | static_cast<unsigned>(digit);
    }
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    if (padding < 2)
      out.push_back(static_cast<std::uint8_t>(value >> 8));
    if (padding < 1)
      out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

} // namespace vesk::core
