/*
 * Converts a host advertisement to and from DNS-SD TXT data. Going out, txtDictionary() turns the
 * fields into strings and txtRecord() packs those into length-prefixed bytes. Coming in,
 * fromTXTDictionary() takes a dictionary that is already split, so nothing here parses raw bytes.
 * Reading is lenient: only the id is required, and a missing or malformed number gives way to a
 * default instead of rejecting the record.
 */
#include "link/BonjourHostAdvertisement.h"

#include <limits>
#include <string_view>

#include "wire/ControllerProtocolVersion.h"

namespace vesk::link {

namespace {

// A TXT string's length is one byte.
constexpr std::size_t maximumEntryLength = 255;

// An optional sign and one or more decimal digits, nothing else, within the
// signed 64-bit range.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty())
    return std::nullopt;
  // Accumulated towards the sign so that the most negative value fits.
  std::int64_t value = 0;
  // "-12" runs 0, -1, -12. A digit that would leave the range ends the parse with no value, never
  // a wrapped one.
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value))
      return std::nullopt;
    if (negative ? __builtin_sub_overflow(value, digit, &value)
                 : __builtin_add_overflow(value, digit, &value))
      return std::nullopt;
  }
  return value;
}

// The pointer refers into `txt`, so it holds only while that entry exists.
const std::string *find(const TXTDictionary &txt, const std::string &key) {
  auto it = txt.find(key);
  return it == txt.end() ? nullptr : &it->second;
}

// Missing and malformed are treated alike: "7x" yields the fallback, not 7.
std::int64_t integerOr(const TXTDictionary &txt, const std::string &key, std::int64_t fallback) {
  const std::string *text = find(txt, key);
  if (!text)
    return fallback;
  return parseDecimal(*text).value_or(fallback);
}

} // namespace

TXTDictionary BonjourHostAdvertisement::txtDictionary() const {
  TXTDictionary txt{
      {"id", hostID},
      {"major", std::to_string(protocolMajor)},
      {"minor", std::to_string(protocolMinor)},
      {"minMajor", std::to_string(protocolSupport.minimumMajor)},
      {"maxMajor", std::to_string(protocolSupport.maximumMajor)},
      {"pairing", isPairingAvailable ? "1" : "0"},
  };
  if (softwareVersion) {
    txt.emplace("version", softwareVersion->version);
    txt.emplace("build", softwareVersion->build);
  }
  return txt;
}

std::vector<std::uint8_t> BonjourHostAdvertisement::txtRecord() const {
  std::vector<std::uint8_t> bytes;
  for (const auto &[key, value] : txtDictionary()) {
    std::size_t length = key.size() + 1 + value.size();
    // Without this check the cast below would wrap, 256 becoming 0, and a reader would lose its
    // place in the record. It also applies to "id": a host id over 252 bytes drops out.
    if (length > maximumEntryLength)
      continue;
    bytes.push_back(static_cast<std::uint8_t>(length));
    bytes.insert(bytes.end(), key.begin(), key.end());
    bytes.push_back('=');
    bytes.insert(bytes.end(), value.begin(), value.end());
  }
  return bytes;
}

std::optional<BonjourHostAdvertisement>
BonjourHostAdvertisement::fromTXTDictionary(const TXTDictionary &txt) {
  const std::string *id = find(txt, "id");
  if (!id || id->empty())
    return std::nullopt;
  BonjourHostAdvertisement advertisement;
  advertisement.hostID = *id;
  advertisement.protocolMajor = integerOr(txt, "major", wire::ControllerProtocolVersion::major);
  advertisement.protocolMinor = integerOr(txt, "minor", 0);
  // Needs protocolMajor set first: a record with major 3 and no range is read as 3 to 3.
  advertisement.protocolSupport.minimumMajor =
      integerOr(txt, "minMajor", advertisement.protocolMajor);
  advertisement.protocolSupport.maximumMajor =
      integerOr(txt, "maxMajor", advertisement.protocolMajor);
  const std::string *pairing = find(txt, "pairing");
  advertisement.isPairingAvailable = pairing && *pairing == "1";
  const std::string *version = find(txt, "version");
  // An empty version counts as none, and then "build" is ignored too.
  if (version && !version->empty()) {
    const std::string *build = find(txt, "build");
    advertisement.softwareVersion =
        domain::ControllerSoftwareVersion{*version, build ? *build : std::string()};
  }
  return advertisement;
}

} // namespace vesk::link
