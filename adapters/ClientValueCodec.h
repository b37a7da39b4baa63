#pragma once

// Moves a record into the untyped ClientValue and back, as every record on
// the adapter protocol travels: through the JSON kit with the protocol's
// dates (seconds since 2001), meeting as a JSON value, never as text.
// Numbers pass through ClientValue as doubles, so an integer field reads a
// whole double and is exact up to 2^53; a fraction or a number out of range
// fails, as do a missing key, a wrong type, a bad UUID and bad Base64.
//
// For source files: it brings the heavy core/JsonCoding.h.

#include "core/Expected.h"
#include "core/JsonCoding.h"
#include "domain/ClientValue.h"

namespace vesk::adapters {

struct ClientValueCodec {
  ClientValueCodec() = delete;

  template <class Record>
  static core::Expected<domain::ClientValue, json::CodingError> encode(const Record &record) {
    auto tree = json::toValue(record, json::DateForm::secondsSince2001);
    if (!tree)
      return core::Unexpected(std::move(tree).error());
    return json::fromValue<domain::ClientValue>(*tree);
  }

  template <class Record>
  static core::Expected<Record, json::CodingError> decode(const domain::ClientValue &value) {
    auto tree = json::toValue(value);
    if (!tree)
      return core::Unexpected(std::move(tree).error());
    return json::fromValue<Record>(*tree, json::DateForm::secondsSince2001);
  }
};

} // namespace vesk::adapters
