#pragma once

// The link's own JSON reader, in two steps. checkWireDocument walks a whole
// document once, accepting exactly what the JSON library's parser accepts
// (RFC 8259, well-formed UTF-8, an optional byte order mark, and a NUL
// byte after the root value ending the document) and holding it
// to the link's bounds as it goes; it allocates nothing. A WireCursor then
// reads the checked text in place: the envelope reader takes the members it
// wants straight into its records, and builds a JSON value only for a part
// that needs the coding kit. Its functions assume checked text and check
// nothing again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/JsonFwd.h"

namespace vesk::wire {

struct WireMemberFilter;

enum class WireCheckFailure { none, syntax, tooDeep, tooManyValues, numberTooLong };

struct WireCheck {
  WireCheckFailure failure = WireCheckFailure::none;
  std::size_t offset = 0; // where the failure was found
  const char *root = nullptr; // the root value's first byte, when accepted

  explicit operator bool() const { return failure == WireCheckFailure::none; }
};

// The most containers open at once, as the coding kit allows (it walks
// trees recursively).
inline constexpr std::size_t maximumWireDepth = 512;

// Every scalar, array, object and object member counts one towards
// `maximumValues`; a number may be at most maximumWireNumberLength bytes.
WireCheck checkWireDocument(std::string_view document, std::size_t maximumValues);

// A member's key as written, decoded only when it holds an escape.
class WireKey {
public:
  explicit WireKey(std::string_view raw);
  bool is(std::string_view name) const;
  std::string decoded() const;

private:
  std::string_view raw_;
  bool escaped_;
};

class WireCursor {
public:
  enum class Kind { null, boolean, number, string, array, object };

  // `end` is the end of the checked document.
  explicit WireCursor(const char *end) : end_(end) {}

  // The kind of the value starting at `at`.
  static Kind kind(const char *at);
  // Past the value starting at `at`.
  const char *skip(const char *at) const;
  // The bytes between the quotes of the string at `at`.
  std::string_view rawString(const char *at) const;
  // A string's text with its escapes decoded, at its exact size.
  static std::string decodeString(std::string_view raw);
  // null, a boolean or a number, as the JSON library's parser makes it;
  // for any other kind an empty value of that kind.
  json::Value scalar(const char *at) const;
  // The value at `at` as a tree; the members of an object that `filter`
  // does not name are skipped unbuilt. Returns past the value.
  const char *build(const char *at, json::Value &out, const WireMemberFilter *filter = nullptr) const;

  // Calls `visit(WireKey, const char *value)` for each member of the object
  // at `at`, in document order.
  template <class Visit>
  void forEachMember(const char *at, Visit &&visit) const {
    const char *p = whitespace(at + 1);
    if (*p == '}')
      return;
    for (;;) {
      std::string_view key = rawString(p);
      p = whitespace(key.data() + key.size() + 1);
      p = whitespace(p + 1); // the colon
      visit(WireKey(key), p);
      p = whitespace(skip(p));
      if (*p == '}')
        return;
      p = whitespace(p + 1); // the comma
    }
  }

  // Calls `visit(const char *value)` for each element of the array at `at`.
  template <class Visit>
  void forEachElement(const char *at, Visit &&visit) const {
    const char *p = whitespace(at + 1);
    if (*p == ']')
      return;
    for (;;) {
      visit(p);
      p = whitespace(skip(p));
      if (*p == ']')
        return;
      p = whitespace(p + 1);
    }
  }

private:
  const char *whitespace(const char *p) const {
    while (p != end_ && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
      ++p;
    return p;
  }
  const char *numberEnd(const char *at) const;

  const char *end_;
};

} // namespace vesk::wire
