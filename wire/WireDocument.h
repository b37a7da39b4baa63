#pragma once

// Reads one envelope document into a JSON tree. Same result as the JSON
// library's parser (and the kit's nesting limit of 512), but long string
// literals are kept out of the library's lexer, which would hold each of
// them three times over (its raw token, its decoded text, and the tree's
// copy) and grow each by doubling: a frame near the limit is mostly one
// Base64 string, and its parse would need four times the frame. Long
// literals are read straight from the document into text of exact size.

#include <cstddef>
#include <string_view>

#include "core/Expected.h"
#include "core/JsonFwd.h"

namespace vesk::wire {

// String literals of at least this many raw bytes bypass the lexer.
inline constexpr std::size_t longStringLiteralLength = 16 * 1024;

core::Expected<json::Value, json::CodingError>
parseWireDocument(std::string_view document, std::size_t longStringLength = longStringLiteralLength);

} // namespace vesk::wire
