#include "wire/WireDocument.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/Hex.h"
#include "core/JsonCoding.h"

namespace vesk::wire {

namespace {

// A long literal lifted out of the document: its raw bytes between the
// quotes, and which string of the document (keys included) it is.
struct LongLiteral {
  std::size_t ordinal;
  std::string_view raw;
};

// Hands the document to the library's lexer one byte at a time, except that
// each long string literal is handed over as "" and set aside. The lexer
// still sees every token in place, so what it accepts or refuses elsewhere
// is unchanged.
class LiteralSkimmer {
public:
  LiteralSkimmer(std::string_view document, std::size_t longStringLength)
      : document_(document), longStringLength_(longStringLength) {
    prepare();
  }

  bool atEnd() const { return !pendingQuote_ && at_ == document_.size(); }
  char current() const { return pendingQuote_ ? '"' : document_[at_]; }

  void advance() {
    if (pendingQuote_)
      pendingQuote_ = false;
    else
      ++at_;
    prepare();
  }

  std::vector<LongLiteral> &longLiterals() { return longLiterals_; }
  // Whether the document was cut short at a number past the bound.
  bool numberTooLong() const { return numberTooLong_; }

private:
  // Runs when a new byte is due: at an opening quote, finds the literal's
  // end and decides whether to lift it out.
  void prepare() {
    if (pendingQuote_ || at_ == document_.size() || at_ < insideUntil_)
      return;
    std::uint8_t kind = byteKinds[static_cast<unsigned char>(document_[at_])];
    // Counted byte by byte, without a branch: the bytes a number may hold.
    // In a valid document a number is followed by none of them, so a run
    // past the bound is a number past it.
    numberRun_ = (numberRun_ + 1) * (kind & numberByte);
    if (numberRun_ > maximumWireNumberLength) [[unlikely]] {
      numberTooLong_ = true;
      at_ = document_.size(); // the lexer meets the end; the caller refuses
      return;
    }
    if ((kind & (quote | whitespace)) == 0)
      return; // most bytes: one look-up
    if (kind & whitespace) {
      // The lexer keeps every byte between two scalars (for its error
      // messages), so a run of white space is handed over as its last byte:
      // it still separates tokens, and costs one byte of the lexer's memory.
      while (at_ + 1 < document_.size() && isWhitespace(document_[at_ + 1]))
        ++at_;
      return;
    }
    std::size_t closing = closingQuote(at_ + 1);
    std::size_t ordinal = literals_++;
    if (closing == std::string_view::npos) {
      insideUntil_ = document_.size(); // unterminated: the lexer reports it
      return;
    }
    insideUntil_ = closing + 1;
    std::size_t length = closing - at_ - 1;
    if (length < longStringLength_)
      return; // short: passed on as it is
    longLiterals_.push_back({ordinal, document_.substr(at_ + 1, length)});
    // The lexer is handed a quote made up here, then the closing quote.
    at_ = closing;
    pendingQuote_ = true;
  }

  static bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  // What prepare() needs to know of a byte, as bits.
  static constexpr std::uint8_t numberByte = 1, quote = 2, whitespace = 4;
  static constexpr std::array<std::uint8_t, 256> byteKinds = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned char c : {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '-', '+', '.', 'e', 'E'})
      table[c] = numberByte;
    table['"'] = quote;
    for (unsigned char c : {' ', '\t', '\n', '\r'})
      table[c] = whitespace;
    return table;
  }();

  // The first quote from `from` on that no backslash escapes, or npos.
  std::size_t closingQuote(std::size_t from) const {
    for (std::size_t at = from; at < document_.size(); ++at) {
      if (document_[at] == '\\')
        ++at;
      else if (document_[at] == '"')
        return at;
    }
    return std::string_view::npos;
  }

  std::string_view document_;
  std::size_t longStringLength_;
  std::size_t at_ = 0;
  std::size_t insideUntil_ = 0; // the end of the short literal being passed on
  std::size_t literals_ = 0;
  bool pendingQuote_ = false;
  bool numberTooLong_ = false;
  std::size_t numberRun_ = 0; // number bytes handed over in a row
  std::vector<LongLiteral> longLiterals_;
};

class SkimmedIterator {
public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char *;
  using reference = char;

  SkimmedIterator() = default;
  explicit SkimmedIterator(LiteralSkimmer *skimmer) : skimmer_(skimmer) {}

  char operator*() const { return skimmer_->current(); }
  SkimmedIterator &operator++() {
    skimmer_->advance();
    return *this;
  }
  SkimmedIterator operator++(int) {
    SkimmedIterator before = *this;
    ++*this;
    return before;
  }
  // Only ever compared with the end, which has no skimmer.
  friend bool operator==(const SkimmedIterator &a, const SkimmedIterator &b) {
    return a.isEnd() == b.isEnd();
  }

private:
  bool isEnd() const { return !skimmer_ || skimmer_->atEnd(); }
  LiteralSkimmer *skimmer_ = nullptr;
};

// Where a skipped literal's text goes: it is checked, never kept.
struct DiscardedText {
  void push_back(char) {}
  void append(std::string_view) {}
  void clear() {}
  void reserve(std::size_t) {}
};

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

// Four hex digits at `raw[at]`, or -1.
long hexQuad(std::string_view raw, std::size_t at) {
  if (raw.size() - at < 4)
    return -1;
  long value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    int digit = core::hexDigitValue(raw[at + i]);
    if (digit < 0)
      return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The length of the well-formed UTF-8 sequence at `raw[at]` (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8SequenceLength(std::string_view raw, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(raw[at + i]); };
  auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return at + i < raw.size() && byte(i) >= low && byte(i) <= high;
  };
  unsigned char lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF)
    return continuation(1) ? 2 : 0;
  if (lead == 0xE0)
    return continuation(1, 0xA0) && continuation(2) ? 3 : 0;
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
    return continuation(1) && continuation(2) ? 3 : 0;
  if (lead == 0xED)
    return continuation(1, 0x80, 0x9F) && continuation(2) ? 3 : 0;
  if (lead == 0xF0)
    return continuation(1, 0x90) && continuation(2) && continuation(3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3)
    return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
  if (lead == 0xF4)
    return continuation(1, 0x80, 0x8F) && continuation(2) && continuation(3) ? 4 : 0;
  return 0;
}

// Decodes the raw bytes of a string literal by the rules the lexer applies.
template <class Text>
bool decodeLiteral(std::string_view raw, Text &out) {
  out.clear();
  out.reserve(raw.size());
  std::size_t at = 0;
  while (at < raw.size()) {
    unsigned char c = static_cast<unsigned char>(raw[at]);
    if (c >= 0x20 && c < 0x80 && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++at;
    } else if (c >= 0x80) {
      std::size_t length = utf8SequenceLength(raw, at);
      if (length == 0)
        return false;
      out.append(raw.substr(at, length));
      at += length;
    } else if (c != '\\') {
      return false; // a control character must be escaped
    } else {
      if (++at == raw.size())
        return false;
      char escaped = raw[at++];
      switch (escaped) {
      case '"':
      case '\\':
      case '/':
        out.push_back(escaped);
        break;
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
        long unit = hexQuad(raw, at);
        if (unit < 0)
          return false;
        at += 4;
        auto codePoint = static_cast<std::uint32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (raw.size() - at < 6 || raw[at] != '\\' || raw[at + 1] != 'u')
            return false;
          long low = hexQuad(raw, at + 2);
          if (low < 0xDC00 || low > 0xDFFF)
            return false;
          at += 6;
          codePoint = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                      (static_cast<std::uint32_t>(low) - 0xDC00);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          return false;
        }
        appendUtf8(out, codePoint);
        break;
      }
      default:
        return false;
      }
    }
  }
  return true;
}

// Builds the tree like the library's own parser, copying each string out
// of the lexer at its own size, and moving lifted literals into their
// places. Nesting is refused past the kit's limit, because coding
// walks the tree recursively; values (and members) are refused past the
// options' count, and members the filter does not name are skipped unbuilt
// (but counted).
class TreeBuilder {
public:
  static constexpr std::size_t maximumDepth = 512;

  TreeBuilder(json::Value &root, std::vector<LongLiteral> &longLiterals,
              const WireDocumentOptions &options)
      : root_(root), longLiterals_(longLiterals), maximumValues_(options.maximumValues),
        rootMembers_(options.rootMembers) {
    // An envelope nests four or five deep: one allocation instead of three.
    open_.reserve(8);
  }

  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(std::int64_t value) { return scalar(value); }
  bool number_unsigned(std::uint64_t value) { return scalar(value); }
  bool number_float(double value, const std::string &) { return scalar(value); }
  bool string(std::string &value) {
    if (skipping()) {
      endSkippedScalar();
      return count() && checkLiteral();
    }
    bool lifted = nextStringIsLifted();
    if (!restoreLiteral(value))
      return false;
    // A lifted literal was decoded into text of its own size and moves into
    // the tree. The lexer's text is copied instead: its capacity grew by
    // doubling, and moved it would make the tree hold up to twice each
    // string (and the lexer grow a new one for the next).
    return place(lifted ? json::Value(std::move(value)) : json::Value(std::as_const(value)));
  }
  bool binary(json::Value::binary_t &value) { return scalar(json::Value::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(json::Value::object()); }
  bool start_array(std::size_t) { return open(json::Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string &name) {
    // A member costs a tree node of its own (some 90 bytes) besides its
    // value, so it counts as a value too.
    if (!count())
      return false;
    if (skip_ > 1)
      return checkLiteral();
    OpenContainer &object = open_.back();
    if (object.members && liftedKeyCannotMatch(*object.members)) {
      skip_ = 1;
      return checkLiteral();
    }
    bool lifted = nextStringIsLifted();
    if (!restoreLiteral(name))
      return false;
    if (const WireMemberFilter *filter = object.members) {
      std::size_t index = findKey(filter->keys, name, object.nextKey);
      if (index == filter->keys.size()) {
        skip_ = 1;
        return true;
      }
      object.nextKey = index + 1;
      nestedMembers_ = index < filter->nested.size() ? filter->nested[index] : nullptr;
    }
    // A repeated key keeps its last value, as with the library's parser.
    // Copied unless lifted, as a string value is.
    member_ = lifted ? &(*object.value)[std::move(name)] : &(*object.value)[std::as_const(name)];
    return true;
  }

  bool parse_error(std::size_t, const std::string &, const nlohmann::json::exception &error) {
    failure_ = error.what();
    return false;
  }

  const std::string &failure() const { return failure_; }
  bool refusedForItsValues() const { return tooManyValues_; }

private:
  struct OpenContainer {
    json::Value *value;
    const WireMemberFilter *members; // for an object whose members are filtered
    std::size_t nextKey = 0;         // where the search for the next key starts
  };

  // The index of `name` among `keys`, or their count. Writers sort their
  // keys, as the filters list them, so the search starts after the last
  // match and usually ends at once.
  static std::size_t findKey(std::span<const std::string_view> keys, std::string_view name,
                             std::size_t from) {
    auto same = [name](std::string_view key) {
      return key.size() == name.size() && std::memcmp(key.data(), name.data(), key.size()) == 0;
    };
    for (std::size_t index = from; index < keys.size(); ++index)
      if (same(keys[index]))
        return index;
    for (std::size_t index = 0; index < from && index < keys.size(); ++index)
      if (same(keys[index]))
        return index;
    return keys.size();
  }

  bool skipping() const { return skip_ > 0; }
  void endSkippedScalar() {
    if (skip_ == 1)
      skip_ = 0;
  }

  template <class V>
  bool scalar(V &&value) {
    if (skipping()) {
      endSkippedScalar();
      return count();
    }
    return place(json::Value(std::forward<V>(value)));
  }

  // Strings arrive in document order; the lifted ones come as "" and are
  // decoded here from their raw bytes.
  bool restoreLiteral(std::string &value) {
    std::size_t ordinal = strings_++;
    if (nextLong_ < longLiterals_.size() && longLiterals_[nextLong_].ordinal == ordinal) {
      if (!decodeLiteral(longLiterals_[nextLong_++].raw, value))
        return invalidLiteral();
    }
    return true;
  }

  // Whether the next string is a lifted literal too long to decode to any
  // kept name (a decoded byte takes at most six raw ones, as in "\u0041"):
  // such a key is checked, never decoded, so a long unknown key costs
  // nothing either.
  bool nextStringIsLifted() const {
    return nextLong_ < longLiterals_.size() && longLiterals_[nextLong_].ordinal == strings_;
  }

  bool liftedKeyCannotMatch(const WireMemberFilter &filter) const {
    if (!nextStringIsLifted())
      return false;
    std::size_t longest = 0;
    for (std::string_view key : filter.keys)
      longest = std::max(longest, key.size());
    return longLiterals_[nextLong_].raw.size() > 6 * longest;
  }

  // A skipped string is still held to the rules, but its text is not kept.
  bool checkLiteral() {
    std::size_t ordinal = strings_++;
    if (nextLong_ < longLiterals_.size() && longLiterals_[nextLong_].ordinal == ordinal) {
      DiscardedText discarded;
      if (!decodeLiteral(longLiterals_[nextLong_++].raw, discarded))
        return invalidLiteral();
    }
    return true;
  }

  bool invalidLiteral() {
    failure_ = "A string holds an invalid escape, control character or UTF-8 sequence";
    return false;
  }

  // Skipped values count too: the library's lexer keeps every structural
  // byte between two scalars, so a long run of "{}," costs memory even
  // when nothing of it is built.
  bool count() {
    if (++values_ <= maximumValues_)
      return true;
    failure_ = std::string(tooManyValuesDetail);
    tooManyValues_ = true;
    return false;
  }

  bool place(json::Value &&value) {
    if (!count())
      return false;
    if (open_.empty()) {
      root_ = std::move(value);
      last_ = &root_;
    } else if (json::Value &container = *open_.back().value; container.is_array()) {
      container.push_back(std::move(value));
      last_ = &container.back();
    } else {
      *member_ = std::move(value);
      last_ = member_;
    }
    return true;
  }

  bool open(json::Value &&container) {
    if (open_.size() + (skip_ > 0 ? skip_ - 1 : 0) >= maximumDepth) {
      failure_ = "The document is nested too deeply";
      return false;
    }
    if (skipping()) {
      ++skip_;
      return count();
    }
    // Which filter applies: the options' at the root, the parent filter's
    // choice for a member, none inside arrays.
    const WireMemberFilter *members = nullptr;
    if (container.is_object()) {
      if (open_.empty())
        members = rootMembers_;
      else if (open_.back().members)
        members = nestedMembers_;
    }
    if (!place(std::move(container)))
      return false;
    open_.push_back({last_, members, 0});
    return true;
  }

  bool close() {
    if (skip_ == 0)
      open_.pop_back();
    else if (--skip_ == 1)
      skip_ = 0; // the skipped value ends here
    return true;
  }

  json::Value &root_;
  std::vector<LongLiteral> &longLiterals_;
  std::size_t maximumValues_;
  const WireMemberFilter *rootMembers_;
  std::vector<OpenContainer> open_;
  json::Value *member_ = nullptr;
  json::Value *last_ = nullptr;
  const WireMemberFilter *nestedMembers_ = nullptr; // for the member whose key came last
  std::size_t strings_ = 0;
  std::size_t nextLong_ = 0;
  std::size_t values_ = 0;
  // 0 when building; 1 when the next value belongs to a skipped member;
  // 1 + n inside n containers of a skipped value.
  std::size_t skip_ = 0;
  bool tooManyValues_ = false;
  std::string failure_;
};

std::atomic<std::uint64_t> refusedDocuments{0};

// Counted here; the connection that met the refusal reports it (the wire
// layer has no diagnostics of its own).
void recordRefusal() { refusedDocuments.fetch_add(1); }

} // namespace

core::Expected<json::Value, json::CodingError> parseWireDocument(std::string_view document,
                                                                 const WireDocumentOptions &options) {
  LiteralSkimmer skimmer(document, options.longStringLength);
  json::Value root;
  TreeBuilder builder(root, skimmer.longLiterals(), options);
  bool parsed = json::Value::sax_parse(SkimmedIterator(&skimmer), SkimmedIterator(), &builder);
  // Checked first: what the lexer saw of a cut document may have parsed.
  if (skimmer.numberTooLong()) {
    recordRefusal();
    return core::Unexpected(
        json::CodingError(json::CodingFailure::invalidJSON, std::string(tooLongNumberDetail)));
  }
  if (!parsed) {
    if (builder.refusedForItsValues())
      recordRefusal();
    return core::Unexpected(json::CodingError(json::CodingFailure::invalidJSON, builder.failure()));
  }
  return root;
}

core::Expected<json::Value, json::CodingError> parseWireDocument(std::string_view document,
                                                                 std::size_t longStringLength) {
  WireDocumentOptions options;
  options.longStringLength = longStringLength;
  return parseWireDocument(document, options);
}

std::uint64_t refusedWireDocumentCount() { return refusedDocuments.load(); }

} // namespace vesk::wire
