/*
 * Checks a JSON text in one pass over its bytes and afterwards lets callers walk those same bytes
 * without a tree. Checker enforces the grammar, valid UTF-8 and the limits on depth, values and
 * number length, and yields the root's address or a failure with its offset. WireKey and
 * WireCursor repeat none of these checks: they search for the next quote or bracket and expect to
 * find it, so they must be given text that checkWireDocument has accepted. Addresses and raw
 * strings point into the caller's text, which has to outlive them.
 */
#include "wire/WireReader.h"

#include <array>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/Hex.h"
#include "core/JsonCoding.h"
#include "wire/WireDocument.h"

namespace vesk::wire {

namespace {

using Byte = unsigned char;

bool isWhitespace(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(Byte c) { return c >= '0' && c <= '9'; }

// Four hex digits at `p` (at least four bytes before `end`), or -1.
long hexQuad(const Byte *p, const Byte *end) {
  if (end - p < 4)
    return -1;
  long value = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = core::hexDigitValue(static_cast<char>(p[i]));
    if (digit < 0)
      return -1;
    // For 20AC the value runs 2, 32, 522, 8364.
    value = value * 16 + digit;
  }
  return value;
}

// The length of the well-formed UTF-8 sequence at `p` (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8SequenceLength(const Byte *p, const Byte *end) {
  // The distance to the end is tested first, so a sequence cut off by the end of the text is
  // refused without reading past it. The narrower ranges passed below for the second byte are what
  // keep out the forbidden forms.
  auto continuation = [&](std::ptrdiff_t i, Byte low = 0x80, Byte high = 0xBF) {
    return i < end - p && p[i] >= low && p[i] <= high;
  };
  Byte lead = p[0];
  if (lead >= 0xC2 && lead <= 0xDF)
    return continuation(1) ? 2 : 0;
  // E0 80 80 would spell a value below 0x800 in three bytes, so the second byte starts at A0. F0
  // starts at 90 for the same reason.
  if (lead == 0xE0)
    return continuation(1, 0xA0) && continuation(2) ? 3 : 0;
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
    return continuation(1) && continuation(2) ? 3 : 0;
  // ED A0 80 would be the surrogate U+D800, so the second byte ends at 9F.
  if (lead == 0xED)
    return continuation(1, 0x80, 0x9F) && continuation(2) ? 3 : 0;
  if (lead == 0xF0)
    return continuation(1, 0x90) && continuation(2) && continuation(3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3)
    return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
  // F4 8F BF BF is U+10FFFF, the last code point.
  if (lead == 0xF4)
    return continuation(1, 0x80, 0x8F) && continuation(2) && continuation(3) ? 4 : 0;
  // Plain ASCII ends here too, so callers must pass bytes from 0x80 up.
  return 0;
}

// Bytes that need a second look inside a string: the quote, the backslash,
// control characters and every byte of a multi-byte sequence.
constexpr std::array<bool, 256> stringSpecial = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[static_cast<std::size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return table;
}();

// A number's text as the library converts it: with the locale's decimal
// point, as strtod reads it.
double convertFloat(const char *begin, const char *end) {
  char text[maximumWireNumberLength + 1];
  std::size_t length = static_cast<std::size_t>(end - begin);
  std::memcpy(text, begin, length);
  text[length] = '\0';
  const std::lconv *locale = std::localeconv();
  // In a locale with a decimal comma, strtod would stop at the point in 1.5 and return 1, so the
  // text becomes 1,5 first.
  char point = locale && locale->decimal_point && *locale->decimal_point ? *locale->decimal_point : '.';
  if (point != '.')
    if (char *dot = static_cast<char *>(std::memchr(text, '.', length)))
      *dot = point;
  return std::strtod(text, nullptr);
}

// Whether the number's digits fit a 64-bit integer as the library reads
// them; `negative` numbers down to -2^63.
bool integerFits(const char *digits, const char *end, bool negative, std::uint64_t &magnitude) {
  magnitude = 0;
  for (const char *p = digits; p != end; ++p) {
    std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
    // Asks before multiplying whether the next step would overflow. At 1844674407370955161 a digit
    // 5 gives the largest 64-bit value and passes, while for a digit 6 the limit is
    // 1844674407370955160 and the number is refused.
    if (magnitude > (UINT64_MAX - digit) / 10)
      return false;
    magnitude = magnitude * 10 + digit;
  }
  return !negative || magnitude <= (std::uint64_t{1} << 63);
}

// Walks the text without recursion: p_ is the one position, and an array in run() remembers the
// open containers. run() moves p_ and values_ and does not reset them, so a Checker serves for one
// call.
class Checker {
public:
  Checker(std::string_view document, std::size_t maximumValues)
      : begin_(reinterpret_cast<const Byte *>(document.data())), p_(begin_), end_(begin_ + document.size()),
        maximumValues_(maximumValues) {}

  WireCheck run() {
    // A byte order mark is passed over; a broken one is an error.
    if (p_ != end_ && *p_ == 0xEF) {
      if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF)
        return fail(WireCheckFailure::syntax);
      p_ += 3;
    }
    skipWhitespace();
    const Byte *root = p_;
    std::size_t depth = 0;
    // Per open container: whether it is an object.
    std::array<bool, maximumWireDepth> objects{};
    // Each round reads the start of one value. A container with content comes straight back here
    // for its first child; a finished value goes on to the inner loop, which returns here after a
    // comma. In [1,] the bracket after the comma begins no value and is refused.
    for (;;) {
      // A value.
      skipWhitespace();
      if (p_ == end_)
        return fail(WireCheckFailure::syntax);
      Byte c = *p_;
      if (c == '{' || c == '[') {
        // Tested before the write below, since objects has exactly maximumWireDepth places.
        if (depth >= maximumWireDepth)
          return fail(WireCheckFailure::tooDeep);
        if (!count())
          return fail(WireCheckFailure::tooManyValues);
        ++p_;
        objects[depth++] = c == '{';
        skipWhitespace();
        // An empty container is finished at once and goes on like a scalar; otherwise its closing
        // bracket would be taken for the start of a value or key.
        if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          --depth;
        } else if (c == '{') {
          if (auto failure = member(); failure != WireCheckFailure::none)
            return fail(failure);
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        if (!string())
          return fail(WireCheckFailure::syntax);
        if (!count())
          return fail(WireCheckFailure::tooManyValues);
      } else if (c == '-' || isDigit(c)) {
        if (auto failure = number(); failure != WireCheckFailure::none)
          return fail(failure);
        if (!count())
          return fail(WireCheckFailure::tooManyValues);
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        return fail(WireCheckFailure::syntax);
      } else if (!count()) {
        return fail(WireCheckFailure::tooManyValues);
      }
      // After a value: the container goes on or closes, perhaps several.
      for (;;) {
        skipWhitespace();
        if (depth == 0) {
          // Where a token may begin, the library takes a NUL byte for the
          // end of its input (for text it reads up to a terminator): what
          // follows is never looked at.
          if (p_ != end_ && *p_ != '\0')
            return fail(unexpected());
          WireCheck check;
          check.root = reinterpret_cast<const char *>(root);
          return check;
        }
        if (p_ == end_)
          return fail(WireCheckFailure::syntax);
        bool object = objects[depth - 1];
        if (*p_ == ',') {
          ++p_;
          if (object)
            if (auto failure = member(); failure != WireCheckFailure::none)
              return fail(failure);
          break;
        }
        if (*p_ != (object ? '}' : ']'))
          return fail(unexpected());
        ++p_;
        --depth;
      }
    }
  }

private:
  WireCheck fail(WireCheckFailure failure) const {
    // The offset counts from the first byte of the text, a byte order mark included. It is where
    // reading stopped, which may lie behind the start of the refused token.
    WireCheck check;
    check.failure = failure;
    check.offset = static_cast<std::size_t>(p_ - begin_);
    return check;
  }

  // Where another token stands than the grammar allows: a syntax error,
  // unless that token is a number past the bound (the library reads the
  // whole token before it refuses it).
  WireCheckFailure unexpected() {
    if (p_ != end_ && (*p_ == '-' || isDigit(*p_)) && number() == WireCheckFailure::numberTooLong)
      return WireCheckFailure::numberTooLong;
    return WireCheckFailure::syntax;
  }

  // Keys count as well as values: {"a":[1]} makes four, for the object, the key, the array and the
  // number. Exactly maximumValues_ is still accepted.
  bool count() { return ++values_ <= maximumValues_; }

  void skipWhitespace() {
    while (p_ != end_ && isWhitespace(*p_))
      ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  // A member's key and colon; its value follows.
  WireCheckFailure member() {
    skipWhitespace();
    if (p_ == end_ || *p_ != '"' || !string())
      return WireCheckFailure::syntax;
    if (!count())
      return WireCheckFailure::tooManyValues;
    skipWhitespace();
    if (p_ == end_ || *p_ != ':')
      return WireCheckFailure::syntax;
    ++p_;
    return WireCheckFailure::none;
  }

  // From the opening quote past the closing one.
  bool string() {
    ++p_;
    for (;;) {
      while (p_ != end_ && !stringSpecial[*p_])
        ++p_;
      if (p_ == end_)
        return false;
      Byte c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        std::size_t length = utf8SequenceLength(p_, end_);
        if (length == 0)
          return false;
        p_ += length;
      } else if (c == '\\') {
        if (++p_ == end_)
          return false;
        switch (*p_++) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          long unit = hexQuad(p_, end_);
          if (unit < 0)
            return false;
          p_ += 4;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u')
              return false;
            // A failed hexQuad returns -1, which is also below 0xDC00, so the range test covers
            // bad digits too.
            long low = hexQuad(p_ + 2, end_);
            if (low < 0xDC00 || low > 0xDFFF)
              return false;
            p_ += 6;
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
          }
          break;
        }
        default:
          return false;
        }
      } else {
        return false; // a control character must be escaped
      }
    }
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, at most the bound long,
  // and finite as the library converts it.
  WireCheckFailure number() {
    const Byte *start = p_;
    auto tooLong = [&] { return static_cast<std::size_t>(p_ - start) > maximumWireNumberLength; };
    auto digits = [&] {
      const Byte *first = p_;
      while (p_ != end_ && isDigit(*p_))
        ++p_;
      return p_ != first;
    };
    if (*p_ == '-')
      ++p_;
    if (p_ == end_ || !isDigit(*p_))
      return tooLong() ? WireCheckFailure::numberTooLong : WireCheckFailure::syntax;
    // After a leading zero no more integer digits are read: in 012 the 12 stays behind and run()
    // refuses it as a token out of place.
    if (*p_ == '0')
      ++p_;
    else
      digits();
    // Includes a minus sign, so the test against 300 can only convert a little early. The largest
    // double has 309 integer digits, so shorter numbers without an exponent cannot overflow.
    std::size_t integerDigits = static_cast<std::size_t>(p_ - start);
    bool fraction = false;
    bool exponent = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      fraction = true;
      if (!digits())
        return tooLong() ? WireCheckFailure::numberTooLong : WireCheckFailure::syntax;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      exponent = true;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-'))
        ++p_;
      if (!digits())
        return tooLong() ? WireCheckFailure::numberTooLong : WireCheckFailure::syntax;
    }
    // Must precede the conversion, whose buffer has no room for more than the bound.
    if (tooLong())
      return WireCheckFailure::numberTooLong;
    // Only an exponent, or more digits than a double's range has, can
    // overflow; the library refuses a number that does.
    if ((exponent || integerDigits > 300 || (fraction && p_ - start > 300)) &&
        !std::isfinite(convertFloat(reinterpret_cast<const char *>(start), reinterpret_cast<const char *>(p_))))
      return WireCheckFailure::syntax;
    return WireCheckFailure::none;
  }

  // Declared ahead of p_ and end_, which are initialised from it: members are set up in the order
  // of declaration.
  const Byte *begin_;
  const Byte *p_;
  const Byte *end_;
  std::size_t maximumValues_;
  std::size_t values_ = 0;
};

// For U+20AC the three parts are 2, 2 and 0x2C, which give E2 82 AC. Text needs just push_back
// here, so the same code can write a string or measure one.
template <class Text>
void appendUtf8(Text &out, std::uint32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

// Counts what it is given, to size a string exactly before it is written.
struct CountedText {
  std::size_t size = 0;
  void push_back(char) { ++size; }
  void append(const char *, std::size_t length) { size += length; }
};

// Decodes a checked string's raw bytes.
template <class Text>
void decodeChecked(std::string_view raw, Text &out) {
  // Relies on the check: a backslash has its full escape behind it and hexQuad cannot fail, so
  // neither is tested again.
  const char *p = raw.data();
  const char *end = p + raw.size();
  while (p != end) {
    const char *escape = static_cast<const char *>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (!escape) {
      out.append(p, static_cast<std::size_t>(end - p));
      return;
    }
    out.append(p, static_cast<std::size_t>(escape - p));
    p = escape + 1;
    char escaped = *p++;
    switch (escaped) {
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u': {
      auto unit = static_cast<std::uint32_t>(hexQuad(reinterpret_cast<const Byte *>(p), reinterpret_cast<const Byte *>(end)));
      p += 4;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        auto low = static_cast<std::uint32_t>(
            hexQuad(reinterpret_cast<const Byte *>(p + 2), reinterpret_cast<const Byte *>(end)));
        p += 6;
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      appendUtf8(out, unit);
      break;
    }
    default: // '"', '\\' and '/' stand for themselves
      out.push_back(escaped);
      break;
    }
  }
}

} // namespace

WireCheck checkWireDocument(std::string_view document, std::size_t maximumValues) {
  return Checker(document, maximumValues).run();
}

WireKey::WireKey(std::string_view raw) : raw_(raw), escaped_(raw.find('\\') != std::string_view::npos) {}

bool WireKey::is(std::string_view name) const {
  if (!escaped_)
    return raw_ == name;
  // An escape takes at least two bytes for one.
  return raw_.size() > name.size() && decoded() == name;
}

std::string WireKey::decoded() const { return escaped_ ? WireCursor::decodeString(raw_) : std::string(raw_); }

// The first byte settles the kind in checked text. The position has to be that of the value
// itself; white space before it would be taken for a number.
WireCursor::Kind WireCursor::kind(const char *at) {
  switch (*at) {
  case 'n':
    return Kind::null;
  case 't':
  case 'f':
    return Kind::boolean;
  case '"':
    return Kind::string;
  case '[':
    return Kind::array;
  case '{':
    return Kind::object;
  default:
    return Kind::number;
  }
}

// Takes a run of characters that can occur in a number without looking at their order. That is
// enough, since what follows a number in checked text is none of them. The end test matters for a
// number that closes the document.
const char *WireCursor::numberEnd(const char *at) const {
  while (at != end_ && (isDigit(static_cast<Byte>(*at)) || *at == '-' || *at == '+' || *at == '.' || *at == 'e' ||
                        *at == 'E'))
    ++at;
  return at;
}

std::string_view WireCursor::rawString(const char *at) const {
  const char *p = at + 1;
  for (;;) {
    const char *quote = static_cast<const char *>(std::memchr(p, '"', static_cast<std::size_t>(end_ - p)));
    // Escaped when an odd number of backslashes stands before it.
    std::size_t backslashes = 0;
    // Stops at the first byte of the text. In a\" one backslash stands before the quote, so the
    // search goes on; in a\\" there are two, which spell a backslash, and the string ends.
    for (const char *q = quote; q != at + 1 && q[-1] == '\\'; --q)
      ++backslashes;
    if (backslashes % 2 == 0)
      return {at + 1, static_cast<std::size_t>(quote - at - 1)};
    p = quote + 1;
  }
}

const char *WireCursor::skip(const char *at) const {
  switch (*at) {
  case '"': {
    std::string_view raw = rawString(at);
    return raw.data() + raw.size() + 1;
  }
  case '{':
  case '[': {
    // One counter does for both bracket types, because the check has matched them. Strings are
    // jumped over whole, as they may contain brackets.
    std::size_t depth = 0;
    const char *p = at;
    for (;;) {
      char c = *p;
      if (c == '"') {
        std::string_view raw = rawString(p);
        p = raw.data() + raw.size() + 1;
        continue;
      }
      if (c == '{' || c == '[')
        ++depth;
      else if ((c == '}' || c == ']') && --depth == 0)
        return p + 1;
      ++p;
    }
  }
  case 't':
  case 'n':
    return at + 4;
  case 'f':
    return at + 5;
  default:
    return numberEnd(at);
  }
}

std::string WireCursor::decodeString(std::string_view raw) {
  std::string text;
  if (raw.find('\\') == std::string_view::npos) {
    text.assign(raw);
    return text;
  }
  // Measures first and writes second, so that the space is reserved once at the exact size.
  CountedText counted;
  decodeChecked(raw, counted);
  text.reserve(counted.size);
  decodeChecked(raw, text);
  return text;
}

// Texts and containers come back empty but of the right type; their contents are the work of
// build(). Null, booleans and numbers come back complete.
json::Value WireCursor::scalar(const char *at) const {
  switch (kind(at)) {
  case Kind::null:
    return nullptr;
  case Kind::boolean:
    return *at == 't';
  case Kind::string:
    return std::string();
  case Kind::array:
    return json::Value::array();
  case Kind::object:
    return json::Value::object();
  case Kind::number:
    break;
  }
  const char *end = numberEnd(at);
  std::string_view text(at, static_cast<std::size_t>(end - at));
  // Digits alone become an integer when they fit: unsigned for plain numbers, signed for negative
  // ones, so -0 becomes 0. 18446744073709551616 does not fit and goes on to the double below, like
  // 1.0 or 1e3.
  if (text.find_first_of(".eE") == std::string_view::npos) {
    bool negative = text.front() == '-';
    std::uint64_t magnitude = 0;
    if (integerFits(at + (negative ? 1 : 0), end, negative, magnitude)) {
      if (!negative)
        return magnitude;
      // 2^63 has no positive signed form to negate, so INT64_MIN is given directly.
      return magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
  }
  return convertFloat(at, end);
}

// Stores the value in out and returns the position just past it. Each nesting level is one call
// deeper, so the depth limit of the check also bounds the recursion here. The filter concerns
// objects alone: the elements of an array are built whole.
const char *WireCursor::build(const char *at, json::Value &out, const WireMemberFilter *filter) const {
  switch (kind(at)) {
  case Kind::string: {
    std::string_view raw = rawString(at);
    out = decodeString(raw);
    return raw.data() + raw.size() + 1;
  }
  case Kind::array: {
    out = json::Value::array();
    const char *p = whitespace(at + 1);
    if (*p == ']')
      return p + 1;
    for (;;) {
      json::Value element;
      p = whitespace(build(p, element));
      out.push_back(std::move(element));
      if (*p == ']')
        return p + 1;
      p = whitespace(p + 1);
    }
  }
  case Kind::object: {
    out = json::Value::object();
    const char *p = whitespace(at + 1);
    if (*p == '}')
      return p + 1;
    for (;;) {
      std::string_view raw = rawString(p);
      WireKey key(raw);
      p = whitespace(raw.data() + raw.size() + 1);
      p = whitespace(p + 1);
      std::size_t index = 0;
      if (filter) {
        // The index ends on the matching key, or on keys.size() if none matches, which the next
        // test reads as not wanted.
        while (index < filter->keys.size() && !key.is(filter->keys[index]))
          ++index;
      }
      if (filter && index == filter->keys.size()) {
        p = skip(p);
      } else {
        // The nested list runs parallel to keys and may be shorter. Without a filter there, or
        // when the value is no object, the member is built whole.
        const WireMemberFilter *nested =
            filter && index < filter->nested.size() && kind(p) == Kind::object ? filter->nested[index] : nullptr;
        // A repeated key keeps its last value, as with the library's parser.
        json::Value value;
        p = build(p, value, nested);
        out[key.decoded()] = std::move(value);
      }
      p = whitespace(p);
      if (*p == '}')
        return p + 1;
      p = whitespace(p + 1);
    }
  }
  default:
    out = scalar(at);
    return skip(at);
  }
}

} // namespace vesk::wire
