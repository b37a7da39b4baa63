#include "platform/secrets/CredentialDocument.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/Base64.h"
#include "core/JsonCoding.h"

namespace vesk::platform {

namespace {

constexpr int documentVersion = 1;

// An item is four values, a removal three: an element holding thousands is
// no key of ours, and its tree would cost some 30 times its text.
constexpr std::size_t maximumCredentialElementValues = 4096;

// One item as stored: keys sorted, the secret in Base64.
struct CredentialItem {
  std::string account;
  core::Data secret;
  std::string service;
};
VESK_JSON_CODABLE(CredentialItem);
VESK_JSON_FIELDS(CredentialItem, account, secret, service)

// The document as it is written; it is read token by token, below.
struct StoredDocument {
  std::vector<CredentialItem> items;
  std::optional<json::Value> removals;
  std::int64_t version = documentVersion;
};
void encodeJson(json::Value &out, const StoredDocument &value) {
  json::ObjectWriter(out).field("items", value.items).field("removals", value.removals).field("version", value.version);
}

std::string counted(std::size_t number, std::string_view one, std::string_view many) {
  return groupedCount(number) + " " + std::string(number == 1 ? one : many);
}

// A stretch [begin, end) of the document, and how deep brackets nest in it
// (an object of strings nests one deep).
struct CredentialSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t depth = 0;
  // Of a list's element: it held what JSON never holds where it stands
  // (or was held by one that did), so it is never read, only said; `held`,
  // it is all what another held, whose own damage was said.
  bool outOfStep = false;
  bool held = false;
  bool empty() const { return begin == end; }
};

// Why a stretch of the document was left out, and where: never its text.
struct CredentialFault {
  std::size_t at = 0;
  std::string why;
};

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isJsonStructural(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
}

// One token of the document: a string, a bracket, a comma, a colon, or a
// word (a literal, a number, or bytes JSON never holds outside a string).
struct CredentialToken {
  enum class Kind { string, open, close, comma, colon, word, end };
  Kind kind = Kind::end;
  std::size_t begin = 0;
  std::size_t end = 0;
  // For a bracket, which one.
  char bracket = 0;
  // For a string: it closed where a string may close, and holds no control
  // character nor an escape JSON does not know.
  bool sound = true;

  bool is(Kind wanted) const { return kind == wanted; }
  bool isBracket(char wanted) const { return (kind == Kind::open || kind == Kind::close) && bracket == wanted; }
};

// The one reading of the document's bytes: every road through the
// document (its fields, its lists, what follows a stretch out of step)
// walks these tokens, so that no two readers can disagree on where a
// string or a list ends.
//
// A string closes at a quote followed (past blanks) by what may follow a
// value or a name: a colon, a comma, a closing bracket or the text's end.
// A quote followed by anything else opens the next string instead: the
// string before it lost its closing quote (or gained a quote), and is
// handed on unsound, ending before that quote; where its bytes end in
// what follows a value (a comma, a colon or a closing bracket, with
// blanks and brackets after it), those are read as the tokens they were
// before the quote went missing, and so are the opening brackets they
// end in (a quote too many before them). So a quote too few or too many
// throws the reading out of step only up to the next string's opening
// quote, never to the text's end. Each byte is looked at once, and those after a quote
// or at the end of a string left open at most twice more.
class CredentialLexer {
public:
  CredentialLexer(std::string_view text, std::size_t from, std::size_t &scanned)
      : text_(text), at_(from), scanned_(scanned) {}

  // The token `ahead` tokens on, read once however often it is looked at.
  const CredentialToken &peek(std::size_t ahead = 0) {
    while (ahead_.size() <= ahead)
      lexOne();
    return ahead_[ahead];
  }

  CredentialToken next() {
    peek();
    CredentialToken token = ahead_.front();
    ahead_.pop_front();
    return token;
  }

  std::string_view text(const CredentialToken &token) const {
    return text_.substr(token.begin, token.end - token.begin);
  }

private:
  void push(CredentialToken::Kind kind, std::size_t begin, std::size_t end, char bracket = 0, bool sound = true) {
    ahead_.push_back(CredentialToken{kind, begin, end, bracket, sound});
  }

  void pushStructural(std::size_t at) {
    using Kind = CredentialToken::Kind;
    const char c = text_[at];
    const Kind kind = c == ',' ? Kind::comma : c == ':' ? Kind::colon : (c == '{' || c == '[') ? Kind::open : Kind::close;
    push(kind, at, at + 1, kind == Kind::open || kind == Kind::close ? c : 0);
  }

  void lexOne() {
    while (at_ < text_.size() && isJsonBlank(text_[at_])) {
      ++at_;
      ++scanned_;
    }
    if (at_ >= text_.size())
      return push(CredentialToken::Kind::end, text_.size(), text_.size());
    const char c = text_[at_];
    if (isJsonStructural(c)) {
      ++scanned_;
      pushStructural(at_++);
      return;
    }
    if (c == '"')
      return lexString();
    const std::size_t begin = at_;
    while (at_ < text_.size() && !isJsonBlank(text_[at_]) && !isJsonStructural(text_[at_]) && text_[at_] != '"') {
      ++at_;
      ++scanned_;
    }
    push(CredentialToken::Kind::word, begin, at_);
  }

  void lexString() {
    const std::size_t open = at_;
    ++scanned_;
    bool sound = true;
    // Where the run of blanks, brackets, commas and colons the string's
    // bytes end in begins, if that run opens with what follows a value.
    std::optional<std::size_t> tail;
    std::size_t at = open + 1;
    for (; at < text_.size(); ++at) {
      ++scanned_;
      const char c = text_[at];
      if (c == '\\') {
        tail.reset();
        if (at + 1 < text_.size()) {
          ++at;
          ++scanned_;
          if (std::string_view("\"\\/bfnrtu").find(text_[at]) == std::string_view::npos)
            sound = false;
        }
        continue;
      }
      if (c == '"') {
        std::size_t after = at + 1;
        while (after < text_.size() && isJsonBlank(text_[after])) {
          ++after;
          ++scanned_;
        }
        if (after == text_.size() || std::string_view(":,]}").find(text_[after]) != std::string_view::npos) {
          push(CredentialToken::Kind::string, open, at + 1, 0, sound);
          at_ = after;
          return;
        }
        break;
      }
      if (static_cast<unsigned char>(c) < 0x20)
        sound = false;
      if (isJsonBlank(c) || c == '{' || c == '[') {
        // Part of a run already begun; never its start.
      } else if (c == '}' || c == ']' || c == ',' || c == ':') {
        if (!tail)
          tail = at;
      } else {
        tail.reset();
      }
    }
    // Left open: it ends before the quote that opens what follows, or at
    // the text's end. Where a quote too many opened it, the brackets just
    // before that quote were what they look like (`"items"x[{"account"`).
    const std::size_t stop = at;
    if (!tail && stop < text_.size()) {
      std::size_t run = stop;
      while (run > open + 1 && (isJsonBlank(text_[run - 1]) || text_[run - 1] == '{' || text_[run - 1] == '['))
        --run;
      scanned_ += stop - run;
      if (run < stop)
        tail = run;
    }
    const std::size_t end = tail.value_or(stop);
    push(CredentialToken::Kind::string, open, end, 0, false);
    for (std::size_t structural = end; structural < stop; ++structural) {
      ++scanned_;
      if (isJsonStructural(text_[structural]))
        pushStructural(structural);
    }
    at_ = stop;
  }

  std::string_view text_;
  std::size_t at_;
  std::size_t &scanned_;
  std::deque<CredentialToken> ahead_;
};

// The kind of the JSON library's parse error, from its fixed wording before
// the first "; " (after which "last read:" quotes the text; it is never
// shown).
std::string parseFaultKind(std::string_view message) {
  message = message.substr(0, message.find("; "));
  if (message.find("UTF-8") != std::string_view::npos)
    return "invalid UTF-8";
  if (message.find("control character") != std::string_view::npos)
    return "a control character inside a string";
  if (message.find("missing closing quote") != std::string_view::npos ||
      message.find("unexpected end of input") != std::string_view::npos)
    return "it ends before its value does";
  if (message.find("\\u") != std::string_view::npos || message.find("surrogate") != std::string_view::npos ||
      message.find("backslash") != std::string_view::npos)
    return "an invalid escape in a string";
  return "it is not JSON";
}

// Builds nothing: finds where and why a stretch that did not parse fails.
class JsonFaultLocator {
public:
  explicit JsonFaultLocator(std::size_t offset) : offset_(offset) {}
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::Value::number_integer_t) { return true; }
  bool number_unsigned(json::Value::number_unsigned_t) { return true; }
  bool number_float(json::Value::number_float_t, const json::Value::string_t &) { return true; }
  bool string(json::Value::string_t &) { return true; }
  bool binary(json::Value::binary_t &) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::Value::string_t &) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string &, const Exception &error) {
    // `position` counts the bytes read, the failing one included.
    fault = CredentialFault{offset_ + (position > 0 ? position - 1 : 0), parseFaultKind(error.what())};
    return false;
  }
  std::optional<CredentialFault> fault;

private:
  std::size_t offset_;
};

// Where and why the stretch is no JSON; none when it is. Builds nothing.
std::optional<CredentialFault> locateJsonFault(std::string_view text, CredentialSpan span) {
  const std::string_view piece = text.substr(span.begin, span.end - span.begin);
  JsonFaultLocator locator(span.begin);
  json::Value::sax_parse(piece.begin(), piece.end(), &locator);
  return std::move(locator.fault);
}

// One element as a tree, parsed alone: refused when it nests deeper than
// the bound (counted from the document, whose own brackets around it are
// `outerDepth`) before it is parsed, or when it holds too many values.
core::Expected<json::Value, CredentialFault> parseJsonElement(std::string_view text, CredentialSpan span,
                                                              std::size_t outerDepth) {
  if (span.empty())
    return core::Unexpected(CredentialFault{span.begin, "it is empty"});
  if (outerDepth + span.depth > maximumCredentialNesting)
    return core::Unexpected(
        CredentialFault{span.begin, "nested deeper than " + std::to_string(maximumCredentialNesting)});
  const std::string_view piece = text.substr(span.begin, span.end - span.begin);
  // Looked over before it is built: a key file of a million elements that
  // are no JSON costs a million quick looks, not a million exceptions.
  if (auto fault = locateJsonFault(text, span))
    return core::Unexpected(std::move(*fault));
  auto parsed = json::parse(piece, maximumCredentialElementValues);
  if (parsed)
    return std::move(*parsed);
  if (parsed.error().detail == json::tooManyValuesDetail)
    return core::Unexpected(
        CredentialFault{span.begin, "more than " + groupedCount(maximumCredentialElementValues) + " values"});
  return core::Unexpected(CredentialFault{span.begin, "it is not JSON"});
}

// How many of one kind were left out, and where the first was and why.
struct CredentialTally {
  std::size_t count = 0;
  CredentialFault first;

  void note(CredentialFault fault) {
    if (count++ == 0)
      first = std::move(fault);
  }
  // The same, making the words only for the first.
  void note(std::size_t at, std::string_view why) {
    if (count++ == 0)
      first = CredentialFault{at, std::string(why)};
  }
  void said(std::vector<std::string> &parts, std::string_view one, std::string_view many) const {
    if (count == 0)
      return;
    std::string part = counted(count, one, many) + (count == 1 ? " (at" : " (the first at") + " byte offset " +
                       std::to_string(first.at);
    part += first.why.empty() ? ")" : ": " + first.why + ")";
    parts.push_back(std::move(part));
  }
};

// Why a parsed value is not an item's shape (an object of three strings),
// from what it holds; none when it is one. Asked before the value is
// decoded, whose refusal is an exception: a key file of a million
// elements that are no items costs a million quick looks.
std::optional<std::string> whyNotAnItemShape(const json::Value &value) {
  if (!value.is_object())
    return "it is not an object";
  for (const char *field : {"account", "secret", "service"}) {
    auto found = value.find(field);
    if (found == value.end() || found->is_null())
      return std::string("it has no ") + field;
    if (!found->is_string())
      return std::string("its ") + field + " is not a string";
  }
  return std::nullopt;
}

// The shortest element that may be a removal (an item is longer): an
// object of two strings.
constexpr std::size_t shortestElementBytes = std::string_view(R"({"account":"","service":""})").size();

const std::string *stringAt(const json::Value &object, const char *key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get_ptr<const std::string *>() : nullptr;
}

std::string joinedParts(const std::vector<std::string> &parts) {
  std::string text;
  for (const auto &part : parts)
    text += (text.empty() ? "" : "; ") + part;
  return text;
}

// Whether a name as it stands (its bytes between its quotes) is `wanted`
// damaged: one byte deleted, inserted or replaced, or a run of brackets
// inserted.
bool isDamaged(std::string_view raw, std::string_view wanted) {
  if (raw == wanted || raw.size() + 1 < wanted.size())
    return false;
  if (raw.size() <= wanted.size() + 1) {
    std::size_t head = 0;
    while (head < raw.size() && head < wanted.size() && raw[head] == wanted[head])
      ++head;
    std::size_t tail = 0;
    while (tail < raw.size() - head && tail < wanted.size() - head &&
           raw[raw.size() - 1 - tail] == wanted[wanted.size() - 1 - tail])
      ++tail;
    if (raw.size() - head - tail <= 1 && wanted.size() - head - tail <= 1)
      return true;
  }
  std::string name;
  for (char c : raw)
    if (c != '{' && c != '[')
      name += c;
  return name == wanted;
}

// The brackets open, innermost last: one byte each, so that a file of
// millions left open costs as many bytes and never a bound that damage
// could pass. Those below the floor (the document's own, a list's, or
// where the elements being read stand) are never closed from above it.
class CredentialBrackets {
public:
  std::size_t size() const { return open_.size(); }
  char back() const { return bracketOf(open_.back()); }
  // The innermost opened as a member's value, just after a colon.
  bool backIsAValue() const { return (open_.back() & valueMark) != 0; }
  void push(char bracket, bool value) {
    open_.push_back(static_cast<char>((bracket == '[' ? listMark : 0) | (value ? valueMark : 0)));
    ++count(bracket);
  }
  void pop() {
    --count(back());
    open_.pop_back();
  }
  void resize(std::size_t size) {
    while (open_.size() > size)
      pop();
  }
  std::size_t floor() const { return floors_.back().size; }
  void raiseFloor() { floors_.push_back(Floor{open_.size(), objects_, lists_}); }
  void lowerFloor() { floors_.pop_back(); }
  void lowerFloorTo(std::size_t size) {
    while (floors_.size() > 1 && floors_.back().size > size)
      floors_.pop_back();
  }
  // Whether a `bracket` is open above the floor.
  bool has(char bracket) const {
    return bracket == '{' ? objects_ > floors_.back().objects : lists_ > floors_.back().lists;
  }
private:
  // Each bracket is kept as a byte of two bits: a list's, and a value's.
  static constexpr char listMark = 1;
  static constexpr char valueMark = 2;
  static char bracketOf(char stored) { return (stored & listMark) != 0 ? '[' : '{'; }
  std::size_t &count(char bracket) { return bracket == '{' ? objects_ : lists_; }
  struct Floor {
    std::size_t size = 0;
    std::size_t objects = 0;
    std::size_t lists = 0;
  };
  std::string open_;
  std::size_t objects_ = 0;
  std::size_t lists_ = 0;
  std::vector<Floor> floors_{Floor{}};
};

// The document read token by token, with one stack of the brackets open
// and what JSON expects next in the innermost (a name, a colon, a value,
// a comma or a close). A list's element runs from its first token to the
// comma or bracket that ends it at the list's depth, and is then parsed
// alone. A token JSON does not expect where it stands puts its element out
// of step: it is never read (only said), and what follows it is read by
// the elements' own shape, never by a count of brackets the damage broke:
// - a closing bracket closes the innermost open one, whichever opened it;
// - past damage (or inside an element that is no object), a '{' that
//   opens `{"account":` anywhere but as a member's value (or in a list
//   that is the value of a name standing where an element would) begins a
//   run of elements found by their shape at that depth, as do the
//   elements after one out of step (its brackets may have closed early);
//   a run is the list's only where it runs on, element by element, to the
//   list's end, and is otherwise what the damaged element held: an object
//   an item holds is never a key, since the item's own fields follow it
//   (one run is tried at a time, going on deeper where it meets more
//   damage, so that what the reading keeps stays within the text's size);
// - the list's ']' ends it only where what follows says so (the
//   document's end, its last brace or its next field; after an element
//   out of step, until one reads whole, only the document's own end or
//   field: an account's bytes, its quote lost, may look like anything but
//   a name), and so does a field's name only where it is one of the
//   document's own and stands where no element's may;
// - an element that closed in step is whole: what follows it without a
//   comma begins another.
// A list keeps its kind: nothing after "removals" is ever a key. The
// document's frame is read by shape too: a list whose '[' was lost or
// follows stray bytes is read (a list only where it ends at a ']'), an
// element where a field's name is due continues the list before it, and a
// list whose field's name does not read (or is "items" or "removals" one
// byte or a run of brackets apart) is read by its elements' shape (an
// item has a secret, a removal none), kept where the document holds no
// sound list of that kind.
class CredentialDocumentReader {
public:
  CredentialDocumentReader(std::string_view text, std::size_t open, bool braceLost,
                           std::optional<std::string_view> removalsService)
      : text_(text), removalsService_(removalsService), lexer_(text, braceLost ? open : open + 1, scanned_) {
    frames_.push('{', false);
    frames_.raiseFloor();
    if (braceLost)
      braceLost_ = open;
    // What stands before the document's brace, and the brace, were looked
    // at once.
    scanned_ = braceLost ? open : open + 1;
  }

  // None where the text opens with no brace and holds no element either.
  std::optional<CredentialDocumentRead> read() {
    walkDocument();
    return finish();
  }

private:
  enum class ListKind { items, removals, byShape };
  using Kind = CredentialToken::Kind;
  // What JSON expects next in the innermost bracket.
  enum class Due { name, nameOrClose, colon, value, valueOrClose, separator };

  // The element of a list being read.
  struct Element {
    bool open = false;
    std::size_t begin = 0;
    std::size_t end = 0;
    // The deepest bracket in it, counted from where it stands.
    std::size_t depth = 0;
    // Its last token closed it, back where it stands.
    bool closed = false;
    // It holds what JSON never holds where it stands, or is no object.
    bool outOfStep = false;
    // Where a run it turned out to hold began: its own damage is before.
    std::optional<std::size_t> heldFrom;
  };

  // Elements of a run only counted, the first kept for what is said.
  struct CountedElements {
    std::size_t count = 0;
    CredentialSpan first;
    void add(CredentialSpan span) {
      if (count++ == 0)
        first = span;
    }
  };

  // Where a list's elements are being read: the list's own depth, or, past
  // damage, one run of elements found by their shape (at the depth of the
  // deepest damage it met).
  struct Level {
    std::size_t base = 0;
    std::size_t begin = 0;
    Element element;
    // Its elements read whole, kept until the run is the list's: those
    // that may be an item or a removal as spans, the rest only counted
    // (the first kept, for what is said), so that what is kept costs no
    // more than the text.
    std::vector<CredentialSpan> found;
    CountedElements outOfStep;
    CountedElements tooShort;
    // Where its last token ended, and its deepest bracket (from the
    // document's).
    std::size_t end = 0;
    std::size_t deepest = 0;
    // The last element finished was out of step.
    bool afterDamage = false;
  };

  bool isName(std::size_t ahead) {
    return lexer_.peek(ahead).is(Kind::string) && lexer_.peek(ahead + 1).is(Kind::colon);
  }

  // The name a string token gives, unquoted; none when it does not read.
  std::optional<std::string> nameOf(const CredentialToken &token) {
    if (!token.sound)
      return std::nullopt;
    const auto quoted = lexer_.text(token);
    if (quoted.find('\\') == std::string_view::npos)
      return std::string(quoted.substr(1, quoted.size() - 2));
    scanned_ += quoted.size();
    auto parsed = json::parse(quoted, 1);
    if (!parsed || !parsed->is_string())
      return std::nullopt;
    return parsed->get<std::string>();
  }

  // true, false, null or what may be a number.
  static bool isLiteral(std::string_view word) {
    if (word == "true" || word == "false" || word == "null")
      return true;
    return std::all_of(word.begin(), word.end(), [](char c) {
      return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    });
  }

  // The name of one of the document's own fields, `ahead` tokens on.
  bool namesADocumentField(std::size_t ahead) {
    if (!isName(ahead))
      return false;
    const auto quoted = lexer_.text(lexer_.peek(ahead));
    return quoted == "\"items\"" || quoted == "\"removals\"" || quoted == "\"version\"";
  }

  bool namesAnElementField(std::size_t ahead) {
    if (!isName(ahead))
      return false;
    const auto quoted = lexer_.text(lexer_.peek(ahead));
    return quoted == "\"account\"" || quoted == "\"secret\"" || quoted == "\"service\"";
  }

  // An element's own shape, `ahead` tokens on: `{"account":`.
  bool opensAnElement(std::size_t ahead) {
    return lexer_.peek(ahead).isBracket('{') && isName(ahead + 1) &&
           lexer_.text(lexer_.peek(ahead + 1)) == "\"account\"";
  }

  bool nameDue() const { return frames_.back() == '{' && (due_ == Due::name || due_ == Due::nameOrClose); }
  bool valueDue() const { return due_ == Due::value || due_ == Due::valueOrClose; }

  // Takes one token into the brackets open; whether JSON expects it where
  // it stands. A close never reaches below the floor.
  bool step(const CredentialToken &token) {
    const bool name = nameDue();
    const bool value = valueDue();
    const bool afterColon = afterColon_;
    // A member's colon: after a name, wherever it stands.
    afterColon_ = token.is(Kind::colon) && afterString_;
    afterString_ = token.is(Kind::string);
    switch (token.kind) {
    case Kind::string:
      due_ = name ? Due::colon : Due::separator;
      return token.sound && (name || value);
    case Kind::word:
      due_ = Due::separator;
      return value && isLiteral(lexer_.text(token));
    case Kind::colon: {
      const bool expected = due_ == Due::colon;
      due_ = Due::value;
      return expected;
    }
    case Kind::comma: {
      const bool expected = due_ == Due::separator;
      due_ = frames_.back() == '{' ? Due::name : Due::value;
      return expected;
    }
    case Kind::open:
      frames_.push(token.bracket, afterColon);
      due_ = token.bracket == '{' ? Due::nameOrClose : Due::valueOrClose;
      return value;
    case Kind::close: {
      const char opening = token.bracket == '}' ? '{' : '[';
      bool expected = false;
      if (frames_.size() > frames_.floor()) {
        expected = frames_.back() == opening &&
                   (due_ == Due::separator || due_ == (opening == '{' ? Due::nameOrClose : Due::valueOrClose));
        // Closes the innermost, whichever bracket opened it: where one was
        // lost, what follows is found by its shape.
        frames_.pop();
      }
      due_ = Due::separator;
      return expected;
    }
    case Kind::end:
      break;
    }
    return true;
  }

  void walkDocument() {
    for (;;) {
      const CredentialToken &token = lexer_.peek();
      if (token.is(Kind::end)) {
        if (!closed_)
          cut_ = text_.size();
        return;
      }
      if (token.isBracket('}')) {
        lexer_.next();
        closed_ = true;
        stretchBefore_ = false;
        if (lexer_.peek().is(Kind::end))
          return;
        // Closed early, out of step (a brace too many): the fields after it
        // are read on.
        if (!trailing_)
          trailing_ = lexer_.peek().begin;
        continue;
      }
      if (token.is(Kind::comma)) {
        lexer_.next();
        stretchBefore_ = false;
        continue;
      }
      if (opensAnElement(0)) {
        // An element where a field's name is due: the list before it ended
        // early (at an account's bytes, its quote lost), or lost its '['.
        list(lastList_.value_or(ListKind::byShape), true);
        continue;
      }
      if (token.is(Kind::open) && isName(1)) {
        // A bracket where a field's name is due: a byte too many.
        if (!trailing_)
          unreadableFields_.note(token.begin, "a stray bracket");
        lexer_.next();
        continue;
      }
      if (isName(0)) {
        const CredentialToken name = lexer_.next();
        lexer_.next();
        if (auto named = nameOf(name))
          field(name, *named);
        else
          fieldThatDoesNotRead(name.begin, "its name is not a string");
        continue;
      }
      fieldThatDoesNotRead(token.begin, token.is(Kind::string) ? "no \":\" after its name" : "it has no name");
    }
  }

  // A stretch at the document's depth that does not read: passed over up
  // to the next field, or read as a list where a list's elements follow.
  void fieldThatDoesNotRead(std::size_t at, std::string_view why) {
    // Past a brace that closed the document early, the text after it is
    // said once, as such.
    if (!trailing_)
      unreadableFields_.note(at, why);
    const auto skipped = skipValue(true);
    stretchBefore_ = false;
    // Elements with their list's '[' are a list whose name was damaged;
    // without, more of the list before it.
    if (skipped.listFollows)
      return list(skipped.bracketLost ? lastList_.value_or(ListKind::byShape) : ListKind::byShape, skipped.bracketLost);
    // It ran on to a name: what it left out may have been that name's.
    stretchBefore_ = isName(0);
  }

  void field(const CredentialToken &name, const std::string &named) {
    // Its bytes as they stand (an escape a byte made is no character).
    const auto raw = lexer_.text(name).substr(1, lexer_.text(name).size() - 2);
    const bool damagedName = stretchBefore_ || isDamaged(raw, "items") || isDamaged(raw, "removals");
    stretchBefore_ = false;
    if (named == "version") {
      version(skipValue(false).span);
    } else if (named == "items" || named == "removals" || damagedName) {
      const ListKind kind =
          named == "items" ? ListKind::items : named == "removals" ? ListKind::removals : ListKind::byShape;
      if (kind == ListKind::removals && lexer_.peek().is(Kind::word) && lexer_.text(lexer_.peek()) == "null" &&
          (lexer_.peek(1).is(Kind::comma) || lexer_.peek(1).isBracket('}') || lexer_.peek(1).is(Kind::end))) {
        lexer_.next();
        return;
      }
      // A value that does not open with '[' is read as a list that lost it
      // (bytes before it, or in its place), one only where it ends at a ']'.
      listName_ = name.begin;
      return list(kind, !lexer_.peek().isBracket('['), true);
    } else {
      skipValue(false);
      unknownFields_.note(name.begin, "");
    }
  }

  struct Skipped {
    CredentialSpan span;
    // A list's elements follow (its '[' lost where `bracketLost`).
    bool listFollows = false;
    bool bracketLost = false;
  };

  // One value at the document's depth, read past up to the comma or brace
  // after it (or, its comma lost, the next field's name). `byShape`, where
  // it has no name that reads: up to where a list's elements begin.
  Skipped skipValue(bool byShape) {
    Skipped skipped;
    CredentialSpan &span = skipped.span;
    span = CredentialSpan{lexer_.peek().begin, lexer_.peek().begin, 0};
    bool any = false;
    // Once it is no JSON (a string left open, a word no literal, a bracket
    // that closes what it did not open), it may have run on over the fields
    // after it: it ends at the next of the document's own.
    bool outOfStep = false;
    due_ = Due::value;
    afterColon_ = afterString_ = false;
    for (;;) {
      const CredentialToken &token = lexer_.peek();
      if (token.is(Kind::end))
        break;
      if (outOfStep && namesADocumentField(0)) {
        frames_.resize(1);
        break;
      }
      if (byShape && ((token.isBracket('[') && opensAnElement(1)) || (opensAnElement(0) && !afterColon_))) {
        frames_.resize(1);
        skipped.listFollows = true;
        skipped.bracketLost = !token.isBracket('[');
        break;
      }
      const bool atDocumentDepth = frames_.size() == 1;
      if (atDocumentDepth && (token.is(Kind::comma) || token.isBracket('}') || (any && isName(0))))
        break;
      if (!atDocumentDepth && token.isBracket('}') && !frames_.has('{') && lexer_.peek(1).is(Kind::end)) {
        // The document's own brace: what was open in the value never closed.
        frames_.resize(1);
        break;
      }
      const CredentialToken taken = lexer_.next();
      any = true;
      if (!step(taken))
        outOfStep = true;
      span.end = taken.end;
      span.depth = std::max(span.depth, frames_.size() - 1);
    }
    due_ = Due::separator;
    return skipped;
  }

  // A list of `kind`, from its '[' (or where it would stand) to where it
  // ends.
  void list(ListKind kind, bool bracketLost, bool named = false) {
    if (named && kind == ListKind::items)
      sawItems_ = true;
    if (named && kind == ListKind::removals)
      sawRemovals_ = true;
    listValue_ = lexer_.peek().begin;
    if (!bracketLost)
      lexer_.next();
    frames_.push('[', false);
    frames_.raiseFloor();
    due_ = Due::valueOrClose;
    afterColon_ = afterString_ = false;
    kind_ = kind;
    lastList_ = kind;
    bracketLost_ = bracketLost;
    levels_.assign(1, levelHere());
    for (;;) {
      const CredentialToken &token = lexer_.peek();
      if (token.is(Kind::end))
        return endList(false);
      Level &level = levels_.back();
      Element &element = level.element;
      // In a run found by shape: up to the list's end, what stands between
      // its commas is its elements, never a name.
      const bool inRun = levels_.size() > 1;
      if (frames_.size() == level.base) {
        if (token.is(Kind::comma)) {
          if (inRun && isName(1)) {
            rejectRun();
            continue;
          }
          lexer_.next();
          const bool damaged = element.open && element.outOfStep;
          finishElement();
          due_ = Due::value;
          // Its brackets may have closed early: what follows may be what
          // it held, so it is tried as a run.
          if (damaged && !inRun && lexer_.peek().isBracket('{'))
            startRun();
          continue;
        }
        // After an element out of step, until one reads whole (an account's
        // bytes, its quote lost, may look like anything), only the
        // document's own end or field says so.
        const bool afterDamage = element.open ? element.outOfStep : level.afterDamage;
        const ListEnd where = inRun         ? ListEnd::afterARun
                              : afterDamage ? ListEnd::afterAnOpenElement
                                            : ListEnd::atItsDepth;
        if (token.isBracket(']') && listEndsAfter(where)) {
          lexer_.next();
          return endList(true);
        }
        if ((token.isBracket('}') && lexer_.peek(1).is(Kind::end)) || namesADocumentField(0))
          return endList(false);
        if (inRun && element.open) {
          rejectRun();
          continue;
        }
        if (element.open && element.closed && !element.outOfStep)
          finishElement();
      } else if ((element.outOfStep || !nameDue()) && namesADocumentField(0)) {
        // The document's own field where no element's may stand: an
        // element out of step took the list's ']'.
        return endList(false);
      } else if (token.is(Kind::close) && !frames_.has(token.bracket == '}' ? '{' : '[')) {
        if (token.bracket == ']' && listEndsAfter(ListEnd::afterAnOpenElement)) {
          lexer_.next();
          return endList(true);
        }
        if (token.bracket == '}' && lexer_.peek(1).is(Kind::end))
          return endList(false);
      }
      // Anywhere but as a member's value, or in a list that is the value of
      // a name standing where an element would (another field's): where
      // the element is out of step, or no bracket may stand.
      if (element.open && opensAnElement(0) && !afterColon_ &&
          !(frames_.size() == level.base + 1 && frames_.back() == '[' && frames_.backIsAValue()) &&
          (element.outOfStep || !valueDue())) {
        startRun();
        continue;
      }
      take(level);
    }
  }

  void take(Level &level) {
    const CredentialToken taken = lexer_.next();
    Element &element = level.element;
    if (!element.open) {
      // Where an element begins, a value is due, whatever stood before.
      element.open = true;
      element.begin = taken.begin;
      element.outOfStep = !taken.isBracket('{');
      due_ = Due::value;
      afterColon_ = afterString_ = false;
    }
    const std::size_t before = frames_.size();
    if (!step(taken))
      element.outOfStep = true;
    element.end = level.end = taken.end;
    element.closed = taken.is(Kind::close) && before > level.base && frames_.size() == level.base;
    element.depth = std::max(element.depth, frames_.size() - level.base);
    level.deepest = std::max(level.deepest, frames_.size());
  }

  // An element's span as it is read: where it turned out to hold a run,
  // only its own part before it is looked at.
  static CredentialSpan spanOf(const Element &element) {
    if (!element.heldFrom)
      return CredentialSpan{element.begin, element.end, element.depth, element.outOfStep, false};
    if (*element.heldFrom > element.begin)
      return CredentialSpan{element.begin, *element.heldFrom, element.depth, true, false};
    return CredentialSpan{element.begin, element.end, element.depth, true, true};
  }

  // The element being read is whole: read at the list's depth, kept in a
  // run until the run is the list's.
  void finishElement() {
    Level &level = levels_.back();
    if (level.element.open) {
      const CredentialSpan span = spanOf(level.element);
      level.afterDamage = span.outOfStep;
      if (levels_.size() == 1 && !bracketLost_) {
        element(span);
      } else if (span.outOfStep) {
        level.outOfStep.add(span);
      } else if (span.end - span.begin < shortestElementBytes) {
        level.tooShort.add(span);
      } else {
        level.found.push_back(span);
      }
    }
    level.element = Element{};
  }

  // Where the next token stands, at the brackets' depth.
  Level levelHere() {
    Level level;
    level.base = frames_.size();
    level.begin = lexer_.peek().begin;
    return level;
  }

  // Past damage, an element's shape: the elements that follow are tried
  // as a run at this depth (a run already tried goes on from here).
  void startRun() {
    if (levels_.size() == 1) {
      levels_.push_back(levelHere());
      frames_.raiseFloor();
      return;
    }
    finishElement();
    Level &run = levels_.back();
    frames_.lowerFloor();
    run.base = frames_.size();
    frames_.raiseFloor();
  }

  // The run did not run on to the list's end: it was what the damaged
  // element before it held.
  void rejectRun() {
    const Level run = std::move(levels_.back());
    levels_.pop_back();
    frames_.lowerFloor();
    Level &level = levels_.back();
    Element &element = level.element;
    if (!element.open) {
      element.open = true;
      element.begin = run.begin;
    }
    if (!element.heldFrom)
      element.heldFrom = run.begin;
    element.end = level.end = run.end;
    element.depth = std::max(element.depth, run.deepest - level.base);
    element.outOfStep = true;
    element.closed = false;
    level.deepest = std::max(level.deepest, run.deepest);
  }

  // A run's elements, once it is the list's.
  void readKept(const Level &level) {
    for (const auto &span : level.found)
      element(span);
    readCounted(level.outOfStep);
    readCounted(level.tooShort);
  }

  // The first read, and so said; the rest counted as it was.
  void readCounted(const CountedElements &counted) {
    if (counted.count == 0)
      return;
    element(counted.first);
    for (std::size_t more = 1; more < counted.count; ++more)
      if (kind_ != ListKind::removals)
        unreadableItems_.note(counted.first.begin, "");
      else if (removalsFull())
        continue;
      else if (counted.first.outOfStep)
        unreadableRemovals_.note(counted.first.begin, "");
      else
        ++malformedRemovals_;
  }

  // The list ended (`atBracket`, at a ']' of its own): what a run found
  // is the list's. A list whose '[' was lost is one only where it ends at
  // its ']': else it was an object, no list.
  void endList(bool atBracket) {
    if (bracketLost_ && !atBracket) {
      if (!listName_)
        unreadableFields_.note(listValue_, "an element where a field's name is due");
      else if (kind_ == ListKind::items)
        itemsNotList_.note(listValue_, "");
      else if (kind_ == ListKind::removals)
        removalsNotList_ = true;
      else
        unknownFields_.note(*listName_, "");
      levels_.clear();
    }
    listName_.reset();
    for (const auto &level : levels_) {
      readKept(level);
      if (level.element.open)
        element(spanOf(level.element));
    }
    levels_.clear();
    frames_.lowerFloorTo(1);
    frames_.resize(1);
    due_ = Due::separator;
  }

  // Whether the ']' about to be read ends the list: the document's end,
  // its closing brace or a field that is no element's follows (with a
  // comma, or with the comma lost or stray bytes before it). After a run
  // found by shape, only the document's last brace; after an element out
  // of step or left open (an account's bytes, its quote lost, may look
  // like anything but a name), only the document's end, its last brace or
  // one of its own fields.
  enum class ListEnd { atItsDepth, afterARun, afterAnOpenElement };
  bool listEndsAfter(ListEnd where) {
    const CredentialToken &after = lexer_.peek(1);
    if (after.is(Kind::end) || namesADocumentField(1))
      return true;
    if (after.isBracket('}'))
      return where == ListEnd::atItsDepth || lexer_.peek(2).is(Kind::end);
    if (after.is(Kind::comma)) {
      if (isName(2))
        return where == ListEnd::afterAnOpenElement ? namesADocumentField(2) : !namesAnElementField(2);
      // Not where an element follows, the ']' a byte too many between two.
      return lexer_.peek(2).is(Kind::end) ||
             (where == ListEnd::atItsDepth && !opensAnElement(2) &&
              !(lexer_.peek(2).isBracket('[') && opensAnElement(3)));
    }
    return where == ListEnd::atItsDepth &&
           (namesADocumentField(2) || (lexer_.peek(2).is(Kind::comma) && namesADocumentField(3)));
  }

  void element(CredentialSpan span) {
    if (span.outOfStep)
      return unreadableElement(span);
    switch (kind_) {
    case ListKind::items:
      return item(span);
    case ListKind::removals:
      return removal(span, read_.document.removals);
    case ListKind::byShape:
      return shapedElement(span);
    }
  }

  // An element out of step: only looked over for why, never built, and
  // once one of its kind was said, only counted.
  void unreadableElement(CredentialSpan element) {
    CredentialTally &tally = kind_ == ListKind::removals ? unreadableRemovals_ : unreadableItems_;
    if (kind_ == ListKind::removals && removalsFull())
      return;
    if (tally.count > 0 || element.held)
      return tally.note(element.begin, "it stands among what an element that does not read held");
    scanned_ += element.end - element.begin;
    if (element.empty())
      return tally.note(element.begin, "it is empty");
    if (2 + element.depth > maximumCredentialNesting)
      return tally.note(element.begin, "nested deeper than " + std::to_string(maximumCredentialNesting));
    if (auto fault = locateJsonFault(text_, element))
      return tally.note(std::move(*fault));
    tally.note(element.begin, text_[element.begin] == '{' ? "it stands among what an element that does not read held"
                                                           : "it is not an object");
  }

  // What is no object is no item: only looked over, never built (a key
  // file may hold a million such elements), and once one was said, only
  // counted (only the first's fault is said), as is an object too short
  // to be one. True where it is an object to parse.
  bool looksLikeAnObject(CredentialSpan element) {
    if (unreadableItems_.count > 0 && element.end - element.begin < shortestElementBytes) {
      unreadableItems_.note(element.begin, "");
      return false;
    }
    if (element.empty() || text_[element.begin] == '{' || 2 + element.depth > maximumCredentialNesting)
      return true;
    if (unreadableItems_.count > 0)
      unreadableItems_.note(element.begin, "");
    else if (auto fault = locateJsonFault(text_, element))
      unreadableItems_.note(std::move(*fault));
    else
      unreadableItems_.note(element.begin, "it is not an object");
    return false;
  }

  void item(CredentialSpan element) {
    scanned_ += element.end - element.begin;
    if (!looksLikeAnObject(element))
      return;
    auto value = parseJsonElement(text_, element, 2);
    if (!value)
      return unreadableItems_.note(std::move(value).error());
    if (auto why = whyNotAnItemShape(*value))
      return unreadableItems_.note(element.begin, *why);
    if (!readItem(*value, element, read_.document.items))
      unreadableItems_.note(element.begin, "its secret is not Base64");
  }

  // An element of a list whose name was damaged: an item where it has a
  // secret, else a removal, each kept aside until the document is read.
  void shapedElement(CredentialSpan element) {
    scanned_ += element.end - element.begin;
    if (!looksLikeAnObject(element))
      return;
    auto value = parseJsonElement(text_, element, 2);
    if (!value)
      return unreadableItems_.note(std::move(value).error());
    if (!value->is_object() || !value->contains("secret"))
      return removalsFull() ? void() : removal(element, *value, shapedRemovals_);
    if (auto why = whyNotAnItemShape(*value))
      return unreadableItems_.note(element.begin, *why);
    if (!readItem(*value, element, shapedItems_))
      unreadableItems_.note(element.begin, "its secret is not Base64");
  }

  // Keeps an item's key; false when its secret is not Base64.
  bool readItem(const json::Value &value, CredentialSpan element, std::map<CredentialKey, SecretBytes> &items) {
    auto item = json::fromValue<CredentialItem>(value);
    if (!item)
      return false;
    // Its three fields read, so any further key is one this host does not know.
    if (value.size() > 3)
      itemsWithUnknownFields_.note(element.begin, "");
    CredentialKey key{std::move(item->service), std::move(item->account)};
    // The later one stands, as it always did.
    if (items.contains(key))
      repeatedItems_.note(element.begin, "");
    items[std::move(key)] = std::move(item->secret.bytes);
    return true;
  }

  void removal(CredentialSpan element, std::set<CredentialKey> &removals) {
    if (removalsFull())
      return;
    scanned_ += element.end - element.begin;
    // Too short to be one: once one was said, only counted.
    if (malformedRemovals_ > 0 && element.end - element.begin < shortestElementBytes) {
      ++malformedRemovals_;
      return;
    }
    auto value = parseJsonElement(text_, element, 2);
    if (!value)
      return unreadableRemovals_.note(std::move(value).error());
    removal(element, *value, removals);
  }

  void removal(CredentialSpan element, const json::Value &value, std::set<CredentialKey> &removals) {
    const std::string *account = value.is_object() ? stringAt(value, "account") : nullptr;
    const std::string *service = value.is_object() ? stringAt(value, "service") : nullptr;
    if (!account || !service) {
      ++malformedRemovals_;
      return;
    }
    // An object holding a secret is an item, never a removal: a key read as
    // a removal would be deleted from the keyring.
    if (value.contains("secret"))
      return unreadableRemovals_.note(element.begin, "it holds a secret");
    if (removalsService_ && *service != *removalsService_) {
      ++otherService_;
      return;
    }
    if (value.size() > 2)
      removalsWithUnknownFields_.note(element.begin, "");
    removals.insert({*service, *account});
  }

  // A removal past the bound is counted, not read.
  bool removalsFull() {
    if (read_.document.removals.size() + shapedRemovals_.size() < maximumCredentialRemovals)
      return false;
    ++pastBound_;
    return true;
  }

  void version(CredentialSpan value) {
    scanned_ += value.end - value.begin;
    auto parsed = parseJsonElement(text_, value, 1);
    if (!parsed)
      return unreadableVersion_.note(std::move(parsed).error());
    if (!json::fromValue<std::int64_t>(*parsed))
      unreadableVersion_.note(value.begin, "");
  }

  std::optional<CredentialDocumentRead> finish() {
    // A list whose name was damaged stands for the document's own where
    // the document holds no sound one of its kind.
    if (!sawItems_)
      read_.document.items.empty() ? read_.document.items.swap(shapedItems_) : read_.document.items.merge(shapedItems_);
    if (!sawRemovals_)
      read_.document.removals.empty() ? read_.document.removals.swap(shapedRemovals_)
                                      : read_.document.removals.merge(shapedRemovals_);
    if (braceLost_ && read_.document.items.empty() && read_.document.removals.empty())
      return std::nullopt;

    std::vector<std::string> parts;
    if (braceLost_)
      parts.push_back("the text does not open with the document's brace (at byte offset " +
                      std::to_string(*braceLost_) + ")");
    if (cut_)
      parts.push_back("the text ends before the document's closing brace (at byte offset " + std::to_string(*cut_) + ")");
    if (trailing_)
      parts.push_back("text after the document's closing brace (at byte offset " + std::to_string(*trailing_) + ")");
    unreadableFields_.said(parts, "field that does not read", "fields that do not read");
    unknownFields_.said(parts, "field this host does not know", "fields this host does not know");
    itemsNotList_.said(parts, "\"items\" that is not a list", "\"items\" that are not lists");
    unreadableItems_.said(parts, "item that does not read", "items that do not read");
    repeatedItems_.said(parts, "item repeating an earlier item's key", "items repeating an earlier item's key");
    itemsWithUnknownFields_.said(parts, "item with fields this host does not know",
                                 "items with fields this host does not know");
    unreadableVersion_.said(parts, "\"version\" that is not a whole number", "\"version\"s that are not whole numbers");
    read_.ignored = joinedParts(parts);
    read_.keysLeftOut = braceLost_ || cut_ || trailing_ || unreadableFields_.count > 0 || itemsNotList_.count > 0 ||
                        unreadableItems_.count > 0;

    parts.clear();
    if (removalsNotList_)
      parts.push_back("\"removals\" is not a list");
    if (malformedRemovals_ > 0)
      parts.push_back(counted(malformedRemovals_, "entry", "entries") + " without a string account and service");
    if (otherService_ > 0)
      parts.push_back(counted(otherService_, "removal", "removals") + " for another service");
    if (pastBound_ > 0)
      parts.push_back(counted(pastBound_, "removal", "removals") + " past the first " +
                      groupedCount(maximumCredentialRemovals));
    unreadableRemovals_.said(parts, "entry that does not read", "entries that do not read");
    removalsWithUnknownFields_.said(parts, "removal with fields this host does not know",
                                    "removals with fields this host does not know");
    read_.removalsIgnored = joinedParts(parts);
    read_.bytesScanned = scanned_;
    return std::move(read_);
  }

  std::string_view text_;
  std::optional<std::string_view> removalsService_;
  std::size_t scanned_ = 0;
  CredentialLexer lexer_;
  CredentialBrackets frames_;
  Due due_ = Due::nameOrClose;
  // The last token taken was a colon after a string: a member's value is
  // due.
  bool afterColon_ = false;
  bool afterString_ = false;
  ListKind kind_ = ListKind::items;
  std::optional<ListKind> lastList_;
  // The list being read lost its '['; where its value and its name (one
  // that does not read as the document's) begin.
  bool bracketLost_ = false;
  std::size_t listValue_ = 0;
  std::optional<std::size_t> listName_;
  std::vector<Level> levels_;
  // The field before ran on from a stretch that did not read.
  bool stretchBefore_ = false;
  bool sawItems_ = false;
  bool sawRemovals_ = false;
  std::map<CredentialKey, SecretBytes> shapedItems_;
  std::set<CredentialKey> shapedRemovals_;
  CredentialDocumentRead read_;
  bool closed_ = false;
  std::optional<std::size_t> braceLost_, cut_, trailing_;
  CredentialTally unreadableFields_, unknownFields_, itemsNotList_, unreadableItems_, repeatedItems_,
      itemsWithUnknownFields_, unreadableVersion_, unreadableRemovals_, removalsWithUnknownFields_;
  bool removalsNotList_ = false;
  std::size_t malformedRemovals_ = 0, otherService_ = 0, pastBound_ = 0;
};

} // namespace

core::Expected<CredentialDocumentRead, std::string> readCredentialDocument(std::string_view text,
                                                                           std::optional<std::string_view> removalsService) {
  // A byte order mark, as the JSON library allows one.
  std::size_t open = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (open < text.size() && isJsonBlank(text[open]))
    ++open;
  if (open == text.size())
    return core::Unexpected(std::string("it is empty"));
  // Text that does not open with a brace is read as a document that lost
  // it, where it holds an element.
  auto read = CredentialDocumentReader(text, open, text[open] != '{', removalsService).read();
  if (!read)
    return core::Unexpected("it is not a JSON object (at byte offset " + std::to_string(open) + ")");
  return std::move(*read);
}

std::string writeCredentialDocument(const CredentialDocument &document) {
  StoredDocument stored;
  for (const auto &[key, secret] : document.items)
    stored.items.push_back({key.second, core::Data(secret), key.first});
  if (!document.removals.empty()) {
    stored.removals = json::Value::array();
    for (const auto &[service, account] : document.removals)
      stored.removals->push_back(json::Value{{"account", account}, {"service", service}});
  }
  // Strings from our own map are valid UTF-8 only if the callers' were; a
  // refusal here surfaces as a failed write rather than a broken document.
  auto text = json::encode(stored, json::Style::plain);
  return text ? *text : std::string();
}

} // namespace vesk::platform
