#pragma once

// Assertions shared by the domain's tests: a value written as an exact JSON
// text and read back from it, and a text that must not decode.

#include <gtest/gtest.h>

#include <string>
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/JsonCoding.h"

namespace vesk::domain::testing {

// `value` encodes to exactly `text` (plain style, sorted keys) and `text`
// decodes to `value`.
template <class T>
::testing::AssertionResult codesAs(const T &value, std::string_view text) {
  auto encoded = json::encode(value, json::Style::plain);
  if (!encoded)
    return ::testing::AssertionFailure() << "encoding failed: " << encoded.error().message();
  if (*encoded != text)
    return ::testing::AssertionFailure() << "encoded " << *encoded << ", expected " << text;
  auto decoded = json::decode<T>(text);
  if (!decoded)
    return ::testing::AssertionFailure() << "decoding failed: " << decoded.error().message();
  if (!(*decoded == value))
    return ::testing::AssertionFailure() << text << " decoded to another value";
  return ::testing::AssertionSuccess();
}

// `value` survives encoding and decoding unchanged.
template <class T>
::testing::AssertionResult roundTrips(const T &value) {
  auto encoded = json::encode(value, json::Style::wire);
  if (!encoded)
    return ::testing::AssertionFailure() << "encoding failed: " << encoded.error().message();
  auto decoded = json::decode<T>(*encoded);
  if (!decoded)
    return ::testing::AssertionFailure()
           << "decoding " << *encoded << " failed: " << decoded.error().message();
  if (!(*decoded == value))
    return ::testing::AssertionFailure() << *encoded << " decoded to another value";
  return ::testing::AssertionSuccess();
}

// `text` does not decode as T, and the error mentions `fragment`.
template <class T>
::testing::AssertionResult refuses(std::string_view text, std::string_view fragment = {}) {
  auto decoded = json::decode<T>(text);
  if (decoded)
    return ::testing::AssertionFailure() << text << " decoded";
  std::string message = decoded.error().message();
  if (message.find(fragment) == std::string::npos)
    return ::testing::AssertionFailure()
           << "error \"" << message << "\" lacks \"" << fragment << "\"";
  return ::testing::AssertionSuccess();
}

inline constexpr std::string_view invalidKeyCount = "Invalid number of keys found, expected one.";
inline constexpr std::uint64_t uint64Max = std::numeric_limits<std::uint64_t>::max();

} // namespace vesk::domain::testing
