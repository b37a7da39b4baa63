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
// before the quote went missing. So a quote too few or too many throws the
// reading out of step only up to the next string's opening quote, never
// to the text's end. Each byte is looked at once, and those after a quote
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
    // the text's end.
    const std::size_t stop = at;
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

// The shortest element that can be an item: an object of three strings.
constexpr std::size_t shortestItemBytes = std::string_view(R"({"account":"","secret":"","service":""})").size();

// The document read token by token, with one stack of the brackets open
// (kept up to maximumCredentialNesting, past which they are only
// counted). A list's element runs from its first token to the comma or
// bracket that ends it at the list's depth, and is then parsed alone.
// What JSON never holds where it stands is read past, never trusted to end
// more than it can:
// - a '{' where an element's own member name is due: the element never
//   closed, and the list's next element begins there (an item whose
//   closing brace was lost costs no item after it; deeper, in an object
//   the element holds, it is the element's, so that an item-shaped object
//   an item holds is never read as one);
// - a closing bracket that does not match the innermost open one closes
//   the nearest one it matches inside the element (a list left open in an
//   item closes with the item), else the innermost;
// - a closing bracket of the list or of the document inside a list ends
//   the list only where what follows says the list is over (the document's
//   end, the document's next field), else it closes the element's
//   innermost bracket, or between elements is a stray byte;
// - a field's name at the list's depth ends the list only when it names
//   one of the document's own fields;
// - an element that closed, followed by an opening bracket with no comma
//   between, is followed by another element.
// The list keeps the kind it was: an item-shaped object is read as an item
// only in "items", a removal only in "removals", and an object inside an
// element is never read as one, but for one case: where the list turns out
// never to have closed at its own ']' (a list in it took that bracket), the
// objects that a list standing where an element would (not a field's value)
// held directly were the list's.
class CredentialDocumentReader {
public:
  CredentialDocumentReader(std::string_view text, std::size_t open, std::optional<std::string_view> removalsService)
      : text_(text), removalsService_(removalsService), lexer_(text, open + 1, scanned_) {
    frames_.push_back(Frame{'{', open, true, false, false});
  }

  CredentialDocumentRead read() {
    walkDocument();
    return finish();
  }

private:
  enum class ListKind { items, removals };
  using Kind = CredentialToken::Kind;

  struct Frame {
    char bracket = '{';
    std::size_t open = 0;
    // In an object: a member's name is due (just after its '{' or a
    // comma), or its value (just after a colon).
    bool nameDue = false;
    bool valueDue = false;
    bool commaLast = false;
  };

  // The element of a list being read.
  struct Element {
    bool open = false;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t depth = 0;
    // Its outermost list, where it stands as an element would (not as a
    // field's value after a colon): what that list holds directly may be
    // the list's own elements.
    bool holdsElements = false;
    bool colonLast = false;
    // Its last token closed it, back at the list's depth.
    bool closed = false;
    // It holds what JSON never holds where it stands.
    bool outOfStep = false;
  };

  std::size_t depth() const { return frames_.size() + overflow_; }

  void push(const CredentialToken &token) {
    if (depth() >= maximumCredentialNesting) {
      ++overflow_;
      return;
    }
    frames_.push_back(Frame{token.bracket, token.begin, token.bracket == '{', false, false});
  }

  // The nearest open bracket at or above `lowest` that `close` closes.
  std::optional<std::size_t> matching(char close, std::size_t lowest) const {
    const char open = close == '}' ? '{' : '[';
    for (std::size_t index = frames_.size(); index > lowest; --index)
      if (frames_[index - 1].bracket == open)
        return index - 1;
    return std::nullopt;
  }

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

  bool namesADocumentField(const CredentialToken &token) {
    const auto quoted = lexer_.text(token);
    return quoted == "\"items\"" || quoted == "\"removals\"" || quoted == "\"version\"";
  }

  bool namesAnElementField(const CredentialToken &token) {
    const auto quoted = lexer_.text(token);
    return quoted == "\"account\"" || quoted == "\"secret\"" || quoted == "\"service\"";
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

  void fieldThatDoesNotRead(std::size_t at, std::string_view why) {
    // Past a brace that closed the document early, the text after it is
    // said once, as such.
    if (!trailing_)
      unreadableFields_.note(at, why);
    skipValue();
  }

  void field(const CredentialToken &name, const std::string &named) {
    if (named == "items" || named == "removals") {
      const ListKind kind = named == "items" ? ListKind::items : ListKind::removals;
      const CredentialToken &value = lexer_.peek();
      if (value.isBracket('['))
        return list(kind);
      if (kind == ListKind::removals && value.is(Kind::word) && lexer_.text(value) == "null" &&
          (lexer_.peek(1).is(Kind::comma) || lexer_.peek(1).isBracket('}') || lexer_.peek(1).is(Kind::end))) {
        lexer_.next();
        return;
      }
      const auto span = skipValue();
      if (kind == ListKind::items)
        itemsNotList_.note(span.begin, "");
      else
        removalsNotList_ = true;
    } else if (named == "version") {
      version(skipValue());
    } else {
      skipValue();
      unknownFields_.note(name.begin, "");
    }
  }

  // One value at the document's depth, read past up to the comma or brace
  // after it (or, its comma lost, the next field's name).
  CredentialSpan skipValue() {
    CredentialSpan span{lexer_.peek().begin, lexer_.peek().begin, 0};
    bool any = false;
    // Once it is no JSON (a string left open, a word no literal, a bracket
    // that closes what it did not open), it may have run on over the fields
    // after it: it ends at the next "items", read as it would have been.
    bool outOfStep = false;
    for (;;) {
      const CredentialToken &token = lexer_.peek();
      if (token.is(Kind::end))
        break;
      if (outOfStep && token.is(Kind::string) && lexer_.text(token) == "\"items\"" && isName(0)) {
        frames_.resize(1);
        overflow_ = 0;
        break;
      }
      const bool atDocumentDepth = frames_.size() == 1 && overflow_ == 0;
      if (atDocumentDepth && (token.is(Kind::comma) || token.isBracket('}') || (any && isName(0))))
        break;
      if (!atDocumentDepth && token.isBracket('}') && overflow_ == 0 && !matching('}', 1) &&
          lexer_.peek(1).is(Kind::end)) {
        // The document's own brace: what was open in the value never closed.
        frames_.resize(1);
        break;
      }
      const CredentialToken taken = lexer_.next();
      any = true;
      if (taken.is(Kind::open)) {
        push(taken);
      } else if (taken.is(Kind::close)) {
        const char opened = taken.bracket == '}' ? '{' : '[';
        if (overflow_ > 0) {
          --overflow_;
        } else if (frames_.size() > 1 && frames_.back().bracket == opened) {
          frames_.pop_back();
        } else {
          outOfStep = true;
          if (auto index = matching(taken.bracket, 1))
            frames_.resize(*index);
          else if (frames_.size() > 1)
            // Closes the innermost, whichever bracket opened it.
            frames_.pop_back();
        }
      } else if ((taken.is(Kind::string) && !taken.sound) || (taken.is(Kind::word) && !isLiteral(lexer_.text(taken)))) {
        outOfStep = true;
      }
      span.end = taken.end;
      span.depth = std::max(span.depth, depth() - 1);
    }
    return span;
  }

  // A list of `kind`, from its '[' to where it ends.
  void list(ListKind kind) {
    const CredentialToken bracket = lexer_.next();
    frames_.push_back(Frame{'[', bracket.begin, false, false, false});
    Element element;
    // Objects held directly by elements opening with '[': the list's own,
    // should the list turn out never to have closed.
    std::vector<CredentialSpan> held;
    auto finishElement = [&] {
      if (element.open)
        this->element(kind, CredentialSpan{element.begin, element.end, element.depth});
      element = Element{};
    };
    // The list ends here: `closed` at its own ']'.
    auto endList = [&](bool closed) {
      finishElement();
      frames_.resize(1);
      overflow_ = 0;
      if (!closed)
        for (const auto &span : held)
          heldObject(kind, span);
    };
    for (;;) {
      const CredentialToken &token = lexer_.peek();
      if (token.is(Kind::end))
        return endList(false);
      const bool atListDepth = frames_.size() == 2 && overflow_ == 0;
      if (atListDepth) {
        if (token.is(Kind::comma)) {
          lexer_.next();
          finishElement();
          continue;
        }
        if (token.isBracket(']') && listEndsAfter(false)) {
          lexer_.next();
          return endList(true);
        }
        if (token.isBracket('}') && lexer_.peek(1).is(Kind::end))
          return endList(false);
        if (isName(0) && namesADocumentField(token))
          return endList(false);
        // (Not after one closed where a value or a name was due: what
        // follows it was what it held.)
        if (token.is(Kind::open) && element.open && element.closed && !element.outOfStep)
          finishElement();
      } else if (element.outOfStep && isName(0) && namesADocumentField(token)) {
        // Wherever it stands, the document's own field: an element out of
        // step took the list's ']'.
        return endList(false);
      } else if (overflow_ == 0) {
        if (token.isBracket('{') && frames_.size() == 3 && frames_.back().bracket == '{' && frames_.back().nameDue) {
          // The object it stands in never closed: the next element begins.
          finishElement();
          frames_.resize(2);
        } else if (token.is(Kind::close) && frames_.back().bracket != (token.bracket == '}' ? '{' : '[')) {
          element.outOfStep = true;
          if (auto index = matching(token.bracket, 2)) {
            // Closes what it matches; what was opened inside that never closed.
            frames_.resize(*index + 1);
          } else if (token.bracket == ']' && listEndsAfter(true)) {
            lexer_.next();
            return endList(true);
          } else if (token.bracket == '}' && lexer_.peek(1).is(Kind::end)) {
            return endList(false);
          } else {
            // Closes the innermost, whichever bracket opened it.
            frames_.back().bracket = token.bracket == '}' ? '{' : '[';
          }
        }
      }
      const CredentialToken taken = lexer_.next();
      if (!element.open) {
        element.open = true;
        element.begin = taken.begin;
      }
      if (frames_.size() == 2 && overflow_ == 0 && taken.isBracket('['))
        element.holdsElements = !element.colonLast;
      if (frames_.size() == 2)
        element.colonLast = taken.is(Kind::colon);
      element.end = taken.end;
      element.closed = false;
      if ((taken.is(Kind::string) && !taken.sound) || (taken.is(Kind::word) && !isLiteral(lexer_.text(taken))))
        element.outOfStep = true;
      if (taken.is(Kind::open)) {
        push(taken);
      } else if (taken.is(Kind::close) && overflow_ > 0) {
        --overflow_;
      } else if (taken.is(Kind::close) && frames_.size() > 2 &&
                 frames_.back().bracket == (taken.bracket == '}' ? '{' : '[')) {
        // Closed where a value was due, or just after a comma.
        if (frames_.back().valueDue || frames_.back().commaLast)
          element.outOfStep = true;
        if (taken.bracket == '}' && frames_.size() == 4 && frames_[2].bracket == '[' && element.holdsElements)
          held.push_back(CredentialSpan{frames_.back().open, taken.end, element.depth - 1});
        frames_.pop_back();
        element.closed = frames_.size() == 2;
      } else if (taken.is(Kind::close)) {
        // A stray byte of the element.
        element.outOfStep = true;
      }
      if (!taken.is(Kind::open) && frames_.size() > 2 && overflow_ == 0) {
        frames_.back().nameDue = taken.is(Kind::comma) && frames_.back().bracket == '{';
        frames_.back().valueDue = taken.is(Kind::colon) && frames_.back().bracket == '{';
        frames_.back().commaLast = taken.is(Kind::comma);
      }
      element.depth = std::max(element.depth, depth() - 2);
    }
  }

  // Whether the ']' about to be read ends the list: the document's end, its
  // closing brace or its next field follows (a name no item's or removal's
  // field has). Where an element was left open before it, the brace must
  // be the document's last and the field one of the document's own.
  bool listEndsAfter(bool elementLeftOpen) {
    const CredentialToken &after = lexer_.peek(1);
    if (after.is(Kind::end))
      return true;
    if (after.isBracket('}'))
      return !elementLeftOpen || lexer_.peek(2).is(Kind::end);
    if (!after.is(Kind::comma) || !isName(2))
      return false;
    return elementLeftOpen ? namesADocumentField(lexer_.peek(2)) : !namesAnElementField(lexer_.peek(2));
  }

  void element(ListKind kind, CredentialSpan span) {
    if (kind == ListKind::items)
      item(span);
    else
      removal(span);
  }

  // An object an element opening with '[' held, in a list that never
  // closed: read as the list's element where it is one, else passed over
  // unsaid (the element that held it was said).
  void heldObject(ListKind kind, CredentialSpan span) {
    scanned_ += span.end - span.begin;
    if (kind == ListKind::items) {
      if (span.end - span.begin < shortestItemBytes)
        return;
      if (auto value = parseJsonElement(text_, span, 3); value && !whyNotAnItemShape(*value))
        readItem(*value, span);
    } else if (!removalsFull()) {
      if (auto value = parseJsonElement(text_, span, 3); value && value->is_object())
        if (const auto *account = stringAt(*value, "account"), *service = stringAt(*value, "service");
            account && service && !value->contains("secret"))
          keepRemoval(span, *value, *service, *account);
    }
  }

  void item(CredentialSpan element) {
    scanned_ += element.end - element.begin;
    // What is no object is no item: only looked over, never built (a key
    // file may hold a million such elements), and once one was said, only
    // counted (only the first's fault is said).
    if (!element.empty() && text_[element.begin] != '{' && 2 + element.depth <= maximumCredentialNesting) {
      if (unreadableItems_.count > 0)
        unreadableItems_.note(element.begin, "");
      else if (auto fault = locateJsonFault(text_, element))
        unreadableItems_.note(std::move(*fault));
      else
        unreadableItems_.note(element.begin, "it is not an object");
      return;
    }
    auto value = parseJsonElement(text_, element, 2);
    if (!value)
      return unreadableItems_.note(std::move(value).error());
    if (auto why = whyNotAnItemShape(*value))
      return unreadableItems_.note(element.begin, *why);
    if (!readItem(*value, element))
      unreadableItems_.note(element.begin, "its secret is not Base64");
  }

  // Keeps an item's key; false when its secret is not Base64.
  bool readItem(const json::Value &value, CredentialSpan element) {
    auto item = json::fromValue<CredentialItem>(value);
    if (!item)
      return false;
    // Its three fields read, so any further key is one this host does not know.
    if (value.size() > 3)
      itemsWithUnknownFields_.note(element.begin, "");
    CredentialKey key{std::move(item->service), std::move(item->account)};
    // The later one stands, as it always did.
    if (read_.document.items.contains(key))
      repeatedItems_.note(element.begin, "");
    read_.document.items[std::move(key)] = std::move(item->secret.bytes);
    return true;
  }

  void removal(CredentialSpan element) {
    if (removalsFull())
      return;
    scanned_ += element.end - element.begin;
    auto value = parseJsonElement(text_, element, 2);
    if (!value)
      return unreadableRemovals_.note(std::move(value).error());
    const std::string *account = value->is_object() ? stringAt(*value, "account") : nullptr;
    const std::string *service = value->is_object() ? stringAt(*value, "service") : nullptr;
    if (!account || !service) {
      ++malformedRemovals_;
      return;
    }
    // An object holding a secret is an item, never a removal: a key read as
    // a removal would be deleted from the keyring.
    if (value->contains("secret"))
      return unreadableRemovals_.note(element.begin, "it holds a secret");
    keepRemoval(element, *value, *service, *account);
  }

  // A removal past the bound is counted, not read.
  bool removalsFull() {
    if (read_.document.removals.size() < maximumCredentialRemovals)
      return false;
    ++pastBound_;
    return true;
  }

  // A removal read whole: kept when it is of this file's service, counted
  // when of another's.
  void keepRemoval(CredentialSpan element, const json::Value &value, const std::string &service,
                   const std::string &account) {
    if (removalsService_ && service != *removalsService_) {
      ++otherService_;
      return;
    }
    if (value.size() > 2)
      removalsWithUnknownFields_.note(element.begin, "");
    read_.document.removals.insert({service, account});
  }

  void version(CredentialSpan value) {
    scanned_ += value.end - value.begin;
    auto parsed = parseJsonElement(text_, value, 1);
    if (!parsed)
      return unreadableVersion_.note(std::move(parsed).error());
    if (!json::fromValue<std::int64_t>(*parsed))
      unreadableVersion_.note(value.begin, "");
  }

  CredentialDocumentRead finish() {
    std::vector<std::string> parts;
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
    read_.keysLeftOut = cut_ || trailing_ || unreadableFields_.count > 0 || itemsNotList_.count > 0 ||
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
  std::vector<Frame> frames_;
  // Brackets open past maximumCredentialNesting: counted, never kept.
  std::size_t overflow_ = 0;
  CredentialDocumentRead read_;
  bool closed_ = false;
  std::optional<std::size_t> cut_, trailing_;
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
  if (text[open] != '{')
    return core::Unexpected("it is not a JSON object (at byte offset " + std::to_string(open) + ")");
  return CredentialDocumentReader(text, open, removalsService).read();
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
