#pragma once

// Whether a text is a URI reference by RFC 3986's grammar: a URI with a
// scheme, or a relative reference. What "technique.url" accepts before the
// link opener looks at its scheme.

#include <string_view>

namespace vesk::adapters {

// False for the empty text, and for anything outside the grammar: a space
// or another character that must be percent-encoded, a "%" not followed by
// two hexadecimal digits, a second "#", brackets outside an IP literal, a
// colon in the first segment of a relative path, a port that is not digits.
bool isURIReference(std::string_view text);

} // namespace vesk::adapters
