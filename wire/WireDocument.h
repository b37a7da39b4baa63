#pragma once

// Reads one document into a JSON tree with the link's own reader
// (wire/WireReader.h): the same result as the JSON library's parser, with
// the coding kit's nesting limit of 512, and every string decoded straight
// from the document into text of its exact size.
//
// A tree costs far more than its text: a value is 16 bytes in its parent
// before anything of its own, an empty object is a map of its own, and an
// object member is a tree node of 80 bytes, so a frame of small values
// ("[{},{},...]", 3 bytes a value) would build 30 times its size. The whole
// document is checked before anything is built, and may hold at most
// `maximumWireDocumentValues` values; a reader that knows which members it
// will look at can have the others skipped without building them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/Expected.h"
#include "core/JsonFwd.h"

namespace vesk::wire {

// Every scalar, array, object and object member counts one, skipped or
// built. The largest documents a controller or host really sends are a
// catalogue or a client-state snapshot of a few thousand values, and an
// asset or a recording, which is one long Base64 string; this is some 20
// times the largest of them. Beyond the text it copies, each costs at most
// some 90 bytes of tree (a member's node; an empty object's map; a string
// and its slot), so the bound holds that part under 20 MB, and a frame of
// the largest size peaks under three times its size, receive buffer
// included.
inline constexpr std::size_t maximumWireDocumentValues = 200'000;

// The longest number a document may hold, in bytes: it is converted from
// a copy on the stack, and no writer of this link writes a number past
// some 25 bytes.
inline constexpr std::size_t maximumWireNumberLength = 1024;

// The members a reader keeps of an object; any other member is skipped and
// nothing of its value is built (it is still checked as JSON, and it and
// its values still count towards the bound). `nested[i]`,
// when given and not null, filters the members of the object under
// `keys[i]` in turn; otherwise that value is kept whole.
struct WireMemberFilter {
  std::span<const std::string_view> keys;
  std::span<const WireMemberFilter *const> nested = {};
};

struct WireDocumentOptions {
  std::size_t maximumValues = maximumWireDocumentValues;
  // Applied to the root when it is an object; nothing is skipped without it.
  const WireMemberFilter *rootMembers = nullptr;
};

// The details of the errors that refuse a document past `maximumValues`,
// one holding a number past `maximumWireNumberLength`, and one nested past
// the kit's limit.
inline constexpr std::string_view tooManyValuesDetail = "The document holds more values than the link allows";
inline constexpr std::string_view tooLongNumberDetail = "The document holds a number longer than the link allows";
inline constexpr std::string_view tooDeepDetail = "The document is nested too deeply";

core::Expected<json::Value, json::CodingError>
parseWireDocument(std::string_view document, const WireDocumentOptions &options = {});

// How many documents this process refused for passing a bound (too many
// values, a number too long). The first refusal is also reported once to
// the diagnostics, coded "wire.document.bound" (never the document itself:
// it may hold a pairing code or a key).
std::uint64_t refusedWireDocumentCount();

struct WireCheck;
// The error for a document checkWireDocument refused, counting a refusal
// for a bound.
json::CodingError wireDocumentError(const WireCheck &check);

} // namespace vesk::wire
