#include "wire/WireDocument.h"

#include <cstdint>
#include <iterator>
#include <string>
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

private:
  // Runs when a new byte is due: at an opening quote, finds the literal's
  // end and decides whether to lift it out.
  void prepare() {
    if (pendingQuote_ || at_ == document_.size() || at_ < insideUntil_ || document_[at_] != '"')
      return;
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

void appendUtf8(std::string &out, std::uint32_t codePoint) {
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
bool decodeLiteral(std::string_view raw, std::string &out) {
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

// Builds the tree like the library's own parser, moving each string out of
// the lexer instead of copying it, and putting lifted literals back in
// their places. Nesting is refused past the kit's limit, because coding
// walks the tree recursively.
class TreeBuilder {
public:
  static constexpr std::size_t maximumDepth = 512;

  TreeBuilder(json::Value &root, std::vector<LongLiteral> &longLiterals)
      : root_(root), longLiterals_(longLiterals) {}

  bool null() { return place(nullptr); }
  bool boolean(bool value) { return place(value); }
  bool number_integer(std::int64_t value) { return place(value); }
  bool number_unsigned(std::uint64_t value) { return place(value); }
  bool number_float(double value, const std::string &) { return place(value); }
  bool string(std::string &value) {
    if (!restoreLiteral(value))
      return false;
    return place(std::move(value));
  }
  bool binary(json::Value::binary_t &value) { return place(json::Value::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(json::Value::object()); }
  bool start_array(std::size_t) { return open(json::Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string &name) {
    if (!restoreLiteral(name))
      return false;
    // A repeated key keeps its last value, as with the library's parser.
    member_ = &(*open_.back())[std::move(name)];
    return true;
  }

  bool parse_error(std::size_t, const std::string &, const nlohmann::json::exception &error) {
    failure_ = error.what();
    return false;
  }

  const std::string &failure() const { return failure_; }

private:
  // Strings arrive in document order; the lifted ones come as "" and are
  // decoded here from their raw bytes.
  bool restoreLiteral(std::string &value) {
    std::size_t ordinal = strings_++;
    if (nextLong_ < longLiterals_.size() && longLiterals_[nextLong_].ordinal == ordinal) {
      if (!decodeLiteral(longLiterals_[nextLong_++].raw, value)) {
        failure_ = "A string holds an invalid escape, control character or UTF-8 sequence";
        return false;
      }
    }
    return true;
  }

  bool place(json::Value &&value) {
    if (open_.empty()) {
      root_ = std::move(value);
      last_ = &root_;
    } else if (json::Value &container = *open_.back(); container.is_array()) {
      container.push_back(std::move(value));
      last_ = &container.back();
    } else {
      *member_ = std::move(value);
      last_ = member_;
    }
    return true;
  }

  bool open(json::Value &&container) {
    if (open_.size() >= maximumDepth) {
      failure_ = "The document is nested too deeply";
      return false;
    }
    place(std::move(container));
    open_.push_back(last_);
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  json::Value &root_;
  std::vector<LongLiteral> &longLiterals_;
  std::vector<json::Value *> open_;
  json::Value *member_ = nullptr;
  json::Value *last_ = nullptr;
  std::size_t strings_ = 0;
  std::size_t nextLong_ = 0;
  std::string failure_;
};

} // namespace

core::Expected<json::Value, json::CodingError> parseWireDocument(std::string_view document,
                                                                 std::size_t longStringLength) {
  LiteralSkimmer skimmer(document, longStringLength);
  json::Value root;
  TreeBuilder builder(root, skimmer.longLiterals());
  if (!json::Value::sax_parse(SkimmedIterator(&skimmer), SkimmedIterator(), &builder))
    return core::Unexpected(json::CodingError(json::CodingFailure::invalidJSON, builder.failure()));
  return root;
}

} // namespace vesk::wire
