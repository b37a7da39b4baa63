#pragma once

// The light half of the JSON coding kit, for headers: the value type, the
// error, and the declarations that make a record codable. Only source files
// include the heavy core/JsonCoding.h.

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "core/Error.h"

namespace vesk::json {

using Value = nlohmann::json;

enum class CodingFailure {
  invalidJSON,
  typeMismatch,
  valueNotFound,
  keyNotFound,
  dataCorrupted,
  invalidValue,
};

std::string_view describe(CodingFailure failure);

// The detail names the key path that failed ("payload.body.sequence") and why.
using CodingError = core::Error<CodingFailure>;

// The textual forms: the controller link writes "/" as "\/", the journal
// and stored documents leave it alone. All sort keys. `pretty` is `plain`
// with a line feed and two spaces of indent per level before each member
// and element, for files people edit; empty arrays and objects stay "[]"
// and "{}". `prettyEscaped` is `pretty` with "/" written as "\/", the form
// in which the host writes Claude Code's settings.
enum class Style { wire, plain, pretty, prettyEscaped };

// How dates are written and read: milliseconds since 1970 (the controller
// link, the journal, stored documents), or seconds since
// 2001-01-01T00:00:00Z with fractions (the external adapters' protocol).
// Chosen per call at the entry points; everything else codes alike.
enum class DateForm { millisecondsSince1970, secondsSince2001 };

} // namespace vesk::json

// Declares the coding functions of a record; the source file defines them,
// usually with VESK_JSON_FIELDS from core/JsonCoding.h.
#define VESK_JSON_CODABLE(Type)                                                                    \
  void encodeJson(::vesk::json::Value &out, const Type &value);                                    \
  void decodeJson(const ::vesk::json::Value &in, Type &value)
