#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::core {

// Binary data. Its JSON form is Base64 text.
struct Data {
  std::vector<std::uint8_t> bytes;

  Data() = default;
  explicit Data(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
  static Data fromString(std::string_view text) { return Data({text.begin(), text.end()}); }
  std::string_view view() const {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
  }
  std::size_t size() const { return bytes.size(); }
  bool empty() const { return bytes.empty(); }

  friend auto operator<=>(const Data &, const Data &) = default;
};

std::string base64Encode(std::string_view bytes);
// Strict standard Base64 with padding: no white space, no other alphabet.
// Empty text reads as empty data.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

} // namespace vesk::core
