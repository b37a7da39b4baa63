#include "platform/secrets/CredentialDocument.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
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

// The document as it is written; it is read field by field, below.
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

std::size_t skipJsonBlanks(std::string_view text, std::size_t at, std::size_t end) {
  while (at < end && isJsonBlank(text[at]))
    ++at;
  return at;
}

// Just past the closing quote of the string opening at `at`, or `end`.
std::size_t jsonStringEnd(std::string_view text, std::size_t at, std::size_t end) {
  for (++at; at < end; ++at) {
    if (text[at] == '\\')
      ++at;
    else if (text[at] == '"')
      return at + 1;
  }
  return end;
}

// Hands `each` the elements (or members) of the container opening at
// `open` ('[' or '{'), from `start` (just past `open`, or where a walk cut
// short takes it up again), blanks trimmed, with how deep each nests, up
// to its closing bracket or `end`, for as long as `each` says to go on;
// gives where it closed, none when it ran to `end` or was stopped.
// Nothing is parsed here: strings are skipped whole and brackets counted,
// one byte after another (never recursively), so an element of any shape,
// even one that is no JSON, ends at the next comma outside strings and
// brackets and costs the elements beside it nothing, as long as its
// strings and brackets close; one that leaves any open throws the cut out
// of step, which the reader below makes good.
template <class Each>
std::optional<std::size_t> forEachJsonElement(std::string_view text, std::size_t open, std::size_t start,
                                              std::size_t end, Each &&each) {
  const char close = text[open] == '[' ? ']' : '}';
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool handed = false;
  auto hand = [&](std::size_t stop, bool last) {
    CredentialSpan span{skipJsonBlanks(text, start, stop), stop, deepest};
    while (span.end > span.begin && isJsonBlank(text[span.end - 1]))
      --span.end;
    bool goOn = true;
    // "[]" holds no element; "[1,]" an empty one after its first.
    if (!last || handed || !span.empty())
      goOn = each(span);
    handed = true;
    deepest = 0;
    return goOn;
  };
  for (std::size_t at = start; at < end; ++at) {
    const char c = text[at];
    if (c == '"') {
      at = jsonStringEnd(text, at, end) - 1;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (depth > 0 && (c == ']' || c == '}')) {
      --depth;
    } else if (depth == 0 && c == close) {
      return hand(at, true) ? std::optional(at) : std::nullopt;
    } else if (depth == 0 && c == ',') {
      if (!hand(at, false))
        return std::nullopt;
      start = at + 1;
    }
  }
  hand(end, true);
  return std::nullopt;
}

// Past an element out of step (a string or a bracket left open, a quote
// too many or too few) the cut no longer says where a list's elements
// are. The list is read on from there once, byte by byte, in at most two
// readings at a time that differ in whether a byte is inside a string: the
// one the reading so far gives, and, from each '{' that one sees inside a
// string, a new one taking the '{' as an element's start (a quote too few
// or too many costs the elements after it nothing). A reading that meets
// what JSON never holds where it stands (outside a string a letter other
// than those of true, false and null, a backslash, a byte past ASCII;
// inside one a control character) was out of step, and ends there. Each
// reading counts its brackets: an object that closes at the list's own
// depth is handed on, and what it holds is never handed alone; what an
// object or list that never closes held (an item whose brace was left
// open holds the items after it) is handed on as if at the list's depth,
// and what a closed object that was no element held, only where the list
// itself turns out never to have closed (its ']' taken by a list left
// open in it). The list ends at a ']' of its own depth followed by a field
// or the document's end, at a field's name at its own depth, at the name
// of one of the document's own fields wherever it stands, at the
// document's last '}', or at the text's end. Each byte is read by at most
// two readings, and each object handed on once: the work is linear in the
// text's size. `scanned` counts it, and the reading stops at a budget that
// only text made to cost more reaches.
class ListRecovery {
public:
  enum class End {
    // At the list's own ']'.
    closed,
    // At a field's name where an element was due: the list's ']' was lost.
    field,
    // At the document's closing brace, the list never closed.
    document,
    // At the text's end.
    text,
  };
  struct Result {
    End end = End::text;
    // Where the document's fields go on: the field's name, the closing
    // brace, or the text's end.
    std::size_t resumeAt = 0;
    // Where the reading stopped short of its budget's end, the list left
    // unread from there on.
    std::optional<std::size_t> spentAt;
  };
  // `take` is handed each object at the list's depth of at least
  // `minimumBytes` (the shortest element that can be one), and says
  // whether it took it as an element.
  using Take = std::function<bool(CredentialSpan)>;

  // `scanned` goes no further than `budget`: past it nothing more is read.
  ListRecovery(std::string_view text, std::size_t minimumBytes, std::size_t &scanned, std::size_t budget, Take take)
      : text_(text), minimumBytes_(minimumBytes), scanned_(scanned), budget_(budget), take_(std::move(take)) {}

  Result run(std::size_t from) {
    from_ = from;
    spawn();
    for (std::size_t at = from; at < text_.size(); ++at) {
      if (scanned_ >= budget_) {
        spentAt_ = at;
        break;
      }
      const char c = text_[at];
      if (c == '"' && at > from && text_[at - 1] != '\\' && namesADocumentField(at)) {
        result_ = Result{End::field, at, std::nullopt};
        return finish();
      }
      if (!readingOutside() && (c == '{' || (c == ']' && listEndAfter(at)) || (c == '}' && onlyBlanksAfter(at))))
        spawn();
      for (auto &reading : readings_) {
        if (!reading.alive)
          continue;
        ++scanned_;
        step(reading, at, c);
        if (result_)
          return finish();
      }
    }
    result_ = Result{End::text, text_.size(), std::nullopt};
    return finish();
  }

private:
  enum class Lex { outside, inside, escaped };
  // An object or list that closed inside another, and the objects it
  // held, at any depth, in order: kept until what holds it closes or is
  // found never to.
  struct Closed {
    CredentialSpan span;
    bool object = false;
    std::vector<CredentialSpan> held;
  };
  struct Frame {
    std::size_t open = 0;
    char bracket = '{';
    // How deep what it holds nests.
    std::size_t innerDepth = 0;
    std::vector<Closed> held;
  };
  struct Reading {
    bool alive = false;
    Lex lex = Lex::outside;
    std::vector<Frame> frames;
    // Brackets opened past maximumCredentialNesting: counted, never kept.
    std::size_t overflow = 0;
    // Where the string being read opened, at the list's depth.
    std::optional<std::size_t> nameAt;
  };

  bool readingOutside() const {
    return std::any_of(readings_.begin(), readings_.end(),
                       [](const Reading &reading) { return reading.alive && reading.lex == Lex::outside; });
  }

  void spawn() {
    for (auto &reading : readings_)
      if (!reading.alive) {
        reading = Reading{};
        reading.alive = true;
        return;
      }
  }

  std::size_t skipBlanks(std::size_t at) {
    const std::size_t from = at;
    at = skipJsonBlanks(text_, at, text_.size());
    scanned_ += at - from;
    return at;
  }

  bool onlyBlanksAfter(std::size_t at) { return skipBlanks(at + 1) == text_.size(); }

  // Whether a string opens at `at` and is followed by a colon: a field's
  // name. A field name longer than this is no field of a key file's.
  std::optional<std::size_t> fieldNameAt(std::size_t at) {
    constexpr std::size_t longestName = 256;
    if (at >= text_.size() || text_[at] != '"')
      return std::nullopt;
    const std::size_t bound = std::min(text_.size(), at + longestName);
    const std::size_t end = jsonStringEnd(text_, at, bound);
    scanned_ += end - at;
    if (end == bound && (end == text_.size() || text_[end - 1] != '"'))
      return std::nullopt;
    const std::size_t colon = skipBlanks(end);
    return colon < text_.size() && text_[colon] == ':' ? std::optional(at) : std::nullopt;
  }

  // Whether the string at `at` is the name of one of the document's own
  // fields, followed by a colon: however deep or out of step the readings
  // are there, no element of a list holds one, and what follows is that
  // field's.
  bool namesADocumentField(std::size_t at) {
    for (std::string_view name : {"\"items\"", "\"removals\"", "\"version\""}) {
      if (text_.compare(at, name.size(), name) != 0)
        continue;
      scanned_ += name.size();
      const std::size_t colon = skipBlanks(at + name.size());
      return colon < text_.size() && text_[colon] == ':';
    }
    return false;
  }

  // Where the document goes on when the ']' at `at` ends the list: a field
  // follows, or the document's closing brace, or nothing.
  std::optional<std::size_t> listEndAfter(std::size_t at) {
    const std::size_t next = skipBlanks(at + 1);
    if (next == text_.size() || text_[next] == '}')
      return next;
    if (text_[next] != ',')
      return std::nullopt;
    return fieldNameAt(skipBlanks(next + 1));
  }

  static bool isOutsideByte(char c) {
    switch (c) {
    case ' ': case '\t': case '\n': case '\r': case ',': case ':':
    case '-': case '+': case '.': case 'e': case 'E':
    case 't': case 'r': case 'u': case 'f': case 'a': case 'l': case 's': case 'n':
      return true;
    default:
      return c >= '0' && c <= '9';
    }
  }

  void step(Reading &reading, std::size_t at, char c) {
    switch (reading.lex) {
    case Lex::escaped:
      if (std::string_view("\"\\/bfnrtu").find(c) == std::string_view::npos)
        return end(reading);
      reading.lex = Lex::inside;
      return;
    case Lex::inside:
      if (c == '\\') {
        reading.lex = Lex::escaped;
      } else if (c == '"') {
        reading.lex = Lex::outside;
        // Not the name it starts at: a field that did not read is read
        // past.
        if (auto name = std::exchange(reading.nameAt, std::nullopt); name && *name > from_) {
          const std::size_t colon = skipBlanks(at + 1);
          if (colon < text_.size() && text_[colon] == ':')
            result_ = Result{End::field, *name, std::nullopt};
        }
      } else if (static_cast<unsigned char>(c) < 0x20) {
        end(reading);
      }
      return;
    case Lex::outside:
      break;
    }
    switch (c) {
    case '"':
      reading.lex = Lex::inside;
      if (reading.frames.empty())
        reading.nameAt = at;
      return;
    case '{':
    case '[':
      if (reading.frames.size() + reading.overflow >= maximumCredentialNesting) {
        ++reading.overflow;
        reading.frames.back().innerDepth = maximumCredentialNesting;
        return;
      }
      reading.frames.push_back(Frame{at, c, 0, {}});
      return;
    case '}':
    case ']':
      return close(reading, at, c);
    default:
      if (!isOutsideByte(c))
        end(reading);
      return;
    }
  }

  void close(Reading &reading, std::size_t at, char c) {
    if (reading.overflow > 0) {
      --reading.overflow;
      return;
    }
    const char open = c == '}' ? '{' : '[';
    auto &frames = reading.frames;
    auto match = std::find_if(frames.rbegin(), frames.rend(), [open](const Frame &frame) { return frame.bracket == open; });
    if (match == frames.rend()) {
      // At the list's own depth: what is open never closes.
      giveUp(reading);
      if (c == ']') {
        if (auto resume = listEndAfter(at))
          result_ = Result{End::closed, *resume, std::nullopt};
      } else if (onlyBlanksAfter(at)) {
        result_ = Result{End::document, at, std::nullopt};
      }
      return;
    }
    // What was opened inside it and never closed is held by it.
    const std::size_t index = frames.size() - 1 - static_cast<std::size_t>(match - frames.rbegin());
    for (std::size_t inner = index + 1; inner < frames.size(); ++inner) {
      auto &held = frames[index].held;
      std::move(frames[inner].held.begin(), frames[inner].held.end(), std::back_inserter(held));
      frames[index].innerDepth = std::max(frames[index].innerDepth, frames[inner].innerDepth + 1);
    }
    frames.resize(index + 1);
    Frame frame = std::move(frames.back());
    frames.pop_back();
    Closed closed{CredentialSpan{frame.open, at + 1, frame.innerDepth + 1}, frame.bracket == '{', {}};
    for (auto &inner : frame.held) {
      if (isCandidate(inner))
        closed.held.push_back(inner.span);
      std::move(inner.held.begin(), inner.held.end(), std::back_inserter(closed.held));
    }
    if (frames.empty())
      return offer(std::move(closed));
    frames.back().innerDepth = std::max(frames.back().innerDepth, closed.span.depth);
    if (isCandidate(closed) || !closed.held.empty())
      frames.back().held.push_back(std::move(closed));
  }

  bool isCandidate(const Closed &closed) const {
    return closed.object && closed.span.end - closed.span.begin >= minimumBytes_;
  }

  // The reading's open brackets never close: what they hold stands at the
  // list's depth.
  void giveUp(Reading &reading) {
    for (auto &frame : reading.frames)
      for (auto &held : frame.held)
        offer(std::move(held));
    reading.frames.clear();
    reading.overflow = 0;
  }

  void end(Reading &reading) {
    giveUp(reading);
    reading.alive = false;
  }

  bool hand(CredentialSpan span) {
    if (scanned_ + (span.end - span.begin) > budget_) {
      spentAt_ = std::min(spentAt_.value_or(span.begin), span.begin);
      return false;
    }
    scanned_ += span.end - span.begin;
    return take_(span);
  }

  // An object or list at the list's depth: an element taken keeps what it
  // holds; anything else holds what waits for the list's end.
  void offer(Closed closed) {
    if (isCandidate(closed) && hand(closed.span))
      return;
    std::move(closed.held.begin(), closed.held.end(), std::back_inserter(waiting_));
  }

  Result finish() {
    for (auto &reading : readings_)
      if (reading.alive)
        end(reading);
    // The list never closed at its own ']': a list or object left open in
    // it took that bracket, and what it held directly was the list's.
    if (result_->end != End::closed) {
      std::sort(waiting_.begin(), waiting_.end(),
                [](const CredentialSpan &a, const CredentialSpan &b) { return a.begin < b.begin; });
      std::size_t handedUntil = 0;
      for (const auto &span : waiting_)
        if (span.begin >= handedUntil) {
          hand(span);
          handedUntil = span.end;
        }
    }
    result_->spentAt = spentAt_;
    return *result_;
  }

  std::string_view text_;
  std::size_t from_ = 0;
  std::size_t minimumBytes_;
  std::size_t &scanned_;
  std::size_t budget_;
  std::optional<std::size_t> spentAt_;
  Take take_;
  std::array<Reading, 2> readings_;
  std::vector<CredentialSpan> waiting_;
  std::optional<Result> result_;
};

// Where the text names the field `name` ("name" and a colon), at or past
// `from`: only a member's name is a string followed by a colon, and no
// string holds an unescaped quote, so this is found by bytes even where
// the cut is out of step.
std::optional<std::size_t> fieldNamed(std::string_view text, std::string_view quotedName, std::size_t from,
                                      std::size_t end) {
  text = text.substr(0, end);
  for (auto at = text.find(quotedName, from); at != std::string_view::npos; at = text.find(quotedName, at + 1)) {
    const std::size_t colon = skipJsonBlanks(text, at + quotedName.size(), end);
    if (colon < end && text[colon] == ':')
      return at;
  }
  return std::nullopt;
}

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

// What the reading of lists past a stretch out of step may look at, in
// times the text's size: two readings of each byte, the looks ahead at
// what follows a ']' or a name, and the elements handed on take less in
// any text a key file's writer or a person's editor leaves.
constexpr std::size_t recoveryBudget = 4;

// The shortest element that can be an item, and a removal: an object of
// three strings, and of two.
constexpr std::size_t shortestItemBytes = std::string_view(R"({"account":"","secret":"","service":""})").size();
constexpr std::size_t shortestRemovalBytes = std::string_view(R"({"account":"","service":""})").size();

// The document's fields, read one by one as forEachJsonElement finds them.
class CredentialDocumentReader {
public:
  CredentialDocumentReader(std::string_view text, std::optional<std::string_view> removalsService)
      : text_(text), removalsService_(removalsService) {}

  // One member of the document; false when the walk is to be taken up
  // again at restartAt(), past a stretch out of step, or is over.
  bool field(CredentialSpan span) {
    // A value that is no JSON may have run on past its end, over the
    // fields after it: it ends at the next "items", which is read as it
    // should have been (also after an "items" whose value is none).
    std::optional<std::size_t> itemsNext;
    if (auto named = fieldNamed(text_, "\"items\"", span.begin + 1, span.end)) {
      std::size_t colon = span.end;
      if (!span.empty() && text_[span.begin] == '"')
        colon = skipJsonBlanks(text_, jsonStringEnd(text_, span.begin, span.end), span.end);
      const bool hasValue = colon < span.end && text_[colon] == ':';
      if (!hasValue || !json::Value::accept(text_.substr(colon + 1, span.end - colon - 1))) {
        itemsNext = *named;
        span.end = *named;
        while (span.end > span.begin && (isJsonBlank(text_[span.end - 1]) || text_[span.end - 1] == ','))
          --span.end;
      }
    }
    member(span);
    if (itemsNext && !restartAt_ && !readToTheEnd_)
      restartAt_ = *itemsNext;
    return !restartAt_ && !readToTheEnd_;
  }

  // Where the walk is to be taken up again, once field() stopped it.
  std::optional<std::size_t> restartAt() { return std::exchange(restartAt_, std::nullopt); }

  // Where the document's text ends before its closing brace.
  void noteCut(std::size_t at) { cut_ = at; }
  // Where text follows its closing brace: the brace may have closed the
  // document early, out of step.
  void noteTrailing(std::size_t at) {
    trailing_ = at;
    recover(ListKind::items, at);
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
    unreadLists_.said(parts, "list not read to its end", "lists not read to their end");
    read_.ignored = joinedParts(parts);
    read_.keysLeftOut = cut_ || trailing_ || unreadableFields_.count > 0 || itemsNotList_.count > 0 ||
                        unreadableItems_.count > 0 || unreadLists_.count > 0;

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
    read_.recoveryBytesScanned = scanned_;
    return std::move(read_);
  }

private:
  enum class ListKind { items, removals };

  void member(CredentialSpan span) {
    if (span.empty() || text_[span.begin] != '"') {
      unreadableFields_.note({span.begin, "it has no name"});
      return recover(ListKind::items, span.begin);
    }
    const std::size_t nameEnd = jsonStringEnd(text_, span.begin, span.end);
    auto name = json::parse(text_.substr(span.begin, nameEnd - span.begin), 1);
    if (!name || !name->is_string()) {
      unreadableFields_.note({span.begin, "its name is not a string"});
      return recover(ListKind::items, span.begin);
    }
    const std::size_t colon = skipJsonBlanks(text_, nameEnd, span.end);
    if (colon == span.end || text_[colon] != ':') {
      unreadableFields_.note({span.begin, "no \":\" after its name"});
      return recover(ListKind::items, span.begin);
    }
    CredentialSpan value{skipJsonBlanks(text_, colon + 1, span.end), span.end, span.depth};
    const auto &named = name->get_ref<const std::string &>();
    if (named == "items")
      items(value);
    else if (named == "removals")
      removals(value);
    else if (named == "version")
      version(value);
    else
      unknownFields_.note({span.begin, ""});
  }

  // Past a stretch out of step in a list of `kind` (an element that leaves
  // a string or a bracket open, a quote too many or too few), from `from`
  // (or from the list's first element that was none, whose brackets may
  // have taken in the elements after it): each element that closes on its
  // own at the list's depth is read alone, once, up to where the list
  // ends; the walk then takes up the fields after it.
  void recover(ListKind kind, std::size_t from) {
    if (firstUnread_)
      from = std::min(from, *firstUnread_);
    listRecovered_ = true;
    ListRecovery::Take take;
    if (kind == ListKind::items)
      take = [this](CredentialSpan element) {
        if (readAt_.contains(element.begin))
          return true;
        auto value = parseJsonElement(text_, element, 2);
        return value && !readItem(*value, element);
      };
    else
      take = [this](CredentialSpan element) {
        if (readAt_.contains(element.begin))
          return true;
        return recoveredRemoval(element);
      };
    ListRecovery recovery(text_, kind == ListKind::items ? shortestItemBytes : shortestRemovalBytes, scanned_,
                          recoveryBudget * text_.size(), std::move(take));
    const auto result = recovery.run(from);
    if (result.spentAt)
      unreadLists_.note(*result.spentAt, "reading on would cost more than " + std::to_string(recoveryBudget) +
                                             " times the file's size");
    if (result.end == ListRecovery::End::text)
      readToTheEnd_ = true;
    else
      restartAt_ = result.resumeAt;
  }

  bool isNull(CredentialSpan value) const { return text_.substr(value.begin, value.end - value.begin) == "null"; }

  // Walks a field's list, or says it is none. The list's elements sit two
  // deep: in the document, in the list. Where an element threw the cut out
  // of step (`each` answered false), or the list never closed after one
  // that was no element, what follows is recovered.
  template <class Each>
  bool forEachListElement(CredentialSpan value, ListKind kind, Each &&each) {
    if (value.empty() || text_[value.begin] != '[')
      return false;
    firstUnread_.reset();
    listRecovered_ = false;
    auto closed = forEachJsonElement(text_, value.begin, value.begin + 1, value.end, each);
    const std::size_t after = closed ? skipJsonBlanks(text_, *closed + 1, value.end) : value.end;
    if (!listRecovered_ && closed && after != value.end) {
      unreadableFields_.note({after, "text after its list"});
      // Closed early, out of step: what follows may hold its elements.
      recover(kind, after);
    } else if (!listRecovered_ && !closed && firstUnread_) {
      // A list that never closed: an element before may have left a
      // bracket open, taking in the elements after it.
      recover(kind, *firstUnread_);
    }
    // A recovery of the fields after this list starts where they do.
    firstUnread_.reset();
    return true;
  }

  void items(CredentialSpan value) {
    if (!forEachListElement(value, ListKind::items, [this](CredentialSpan element) { return item(element); }))
      itemsNotList_.note({value.begin, ""});
  }

  // False once the items past this one are read apart.
  bool item(CredentialSpan element) {
    // What is no object is no item: only looked over, never built (a key
    // file may hold a million such elements).
    if (!element.empty() && text_[element.begin] != '{' && 2 + element.depth <= maximumCredentialNesting &&
        !locateJsonFault(text_, element)) {
      unreadableItems_.note(element.begin, "it is not an object");
      if (!firstUnread_)
        firstUnread_ = element.begin;
      return true;
    }
    auto value = parseJsonElement(text_, element, 2);
    if (!value) {
      unreadableItems_.note(std::move(value).error());
      recover(ListKind::items, element.begin);
      return false;
    }
    if (auto why = readItem(*value, element)) {
      unreadableItems_.note({element.begin, std::move(*why)});
      if (!firstUnread_)
        firstUnread_ = element.begin;
    } else {
      readAt_.insert(element.begin);
    }
    return true;
  }

  // Keeps `value` where it is an item; else says why it is none.
  std::optional<std::string> readItem(const json::Value &value, CredentialSpan element) {
    if (auto why = whyNotAnItemShape(value))
      return why;
    auto item = json::fromValue<CredentialItem>(value);
    if (!item)
      return "its secret is not Base64";
    // Its three fields read, so any further key is one this host does not know.
    if (value.size() > 3)
      itemsWithUnknownFields_.note({element.begin, ""});
    CredentialKey key{std::move(item->service), std::move(item->account)};
    // The later one stands, as it always did.
    if (read_.document.items.contains(key))
      repeatedItems_.note({element.begin, ""});
    read_.document.items[std::move(key)] = std::move(item->secret.bytes);
    return std::nullopt;
  }

  void removals(CredentialSpan value) {
    if (isNull(value))
      return;
    if (!forEachListElement(value, ListKind::removals, [this](CredentialSpan element) { return removal(element); }))
      removalsNotList_ = true;
  }

  // False once the removals past this one are read apart.
  bool removal(CredentialSpan element) {
    if (removalsFull())
      return true;
    auto value = parseJsonElement(text_, element, 2);
    if (!value) {
      unreadableRemovals_.note(std::move(value).error());
      recover(ListKind::removals, element.begin);
      return false;
    }
    const std::string *account = value->is_object() ? stringAt(*value, "account") : nullptr;
    const std::string *service = value->is_object() ? stringAt(*value, "service") : nullptr;
    if (!account || !service) {
      ++malformedRemovals_;
      if (!firstUnread_)
        firstUnread_ = element.begin;
      return true;
    }
    readAt_.insert(element.begin);
    keepRemoval(element, *value, *service, *account);
    return true;
  }

  // A removal found past a stretch out of step: kept as the walk keeps
  // one, but never an object that holds a secret, which is an item (a key
  // read as a removal would be deleted from the keyring).
  bool recoveredRemoval(CredentialSpan element) {
    if (removalsFull())
      return true;
    auto value = parseJsonElement(text_, element, 2);
    if (!value || !value->is_object() || value->contains("secret"))
      return false;
    const std::string *account = stringAt(*value, "account");
    const std::string *service = stringAt(*value, "service");
    if (!account || !service)
      return false;
    keepRemoval(element, *value, *service, *account);
    return true;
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
      removalsWithUnknownFields_.note({element.begin, ""});
    read_.document.removals.insert({service, account});
  }

  void version(CredentialSpan value) {
    auto parsed = parseJsonElement(text_, value, 1);
    if (!parsed)
      return unreadableVersion_.note(std::move(parsed).error());
    if (!json::fromValue<std::int64_t>(*parsed))
      unreadableVersion_.note({value.begin, ""});
  }

  std::string_view text_;
  std::optional<std::string_view> removalsService_;
  CredentialDocumentRead read_;
  std::optional<std::size_t> cut_, trailing_, restartAt_;
  // A recovery read on to the text's end: nothing is left to walk.
  bool readToTheEnd_ = false;
  // The list being walked was recovered.
  bool listRecovered_ = false;
  // Where the list's first element that was none begins, and where each
  // one the walk read begins.
  std::optional<std::size_t> firstUnread_;
  std::set<std::size_t> readAt_;
  // What the recoveries looked at, in bytes.
  std::size_t scanned_ = 0;
  CredentialTally unreadableFields_, unknownFields_, itemsNotList_, unreadableItems_, repeatedItems_,
      itemsWithUnknownFields_, unreadableVersion_, unreadableRemovals_, removalsWithUnknownFields_, unreadLists_;
  bool removalsNotList_ = false;
  std::size_t malformedRemovals_ = 0, otherService_ = 0, pastBound_ = 0;
};

} // namespace

core::Expected<CredentialDocumentRead, std::string> readCredentialDocument(std::string_view text,
                                                                           std::optional<std::string_view> removalsService) {
  // A byte order mark, as the JSON library allows one.
  std::size_t open = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  open = skipJsonBlanks(text, open, text.size());
  if (open == text.size())
    return core::Unexpected(std::string("it is empty"));
  if (text[open] != '{')
    return core::Unexpected("it is not a JSON object (at byte offset " + std::to_string(open) + ")");
  CredentialDocumentReader reader(text, removalsService);
  std::size_t start = open + 1;
  for (;;) {
    auto closed =
        forEachJsonElement(text, open, start, text.size(), [&reader](CredentialSpan span) { return reader.field(span); });
    // Taken up again past a part out of step, always further on.
    if (auto restart = reader.restartAt(); restart && *restart > start) {
      start = *restart;
      continue;
    }
    if (!closed)
      reader.noteCut(text.size());
    else if (auto after = skipJsonBlanks(text, *closed + 1, text.size()); after != text.size())
      reader.noteTrailing(after);
    if (auto restart = reader.restartAt(); restart && *restart > start) {
      start = *restart;
      continue;
    }
    break;
  }
  return reader.finish();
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
