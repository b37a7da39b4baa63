#include "platform/secrets/CredentialDocument.h"

#include <algorithm>
#include <cstdint>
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

// An item a person wrote takes some hundred bytes; one looked for past a
// stretch out of step is given up past this, so that the look costs the
// document's size, not its square.
constexpr std::size_t maximumRecoveredItemBytes = std::size_t{64} << 10;

// Hands `each` every object in [from, end) that closes on its own, holding
// no bracket (as an item holds none), up to maximumRecoveredItemBytes,
// found by bytes alone: past a stretch out of step a string's quotes may
// be anyone's, so every '{' is tried as an object's start, and one that
// does not close, or that `each` does not take, gives way to the next.
// Gives where the last one taken ends, none when none was.
template <class Each>
std::optional<std::size_t> forEachClosedObject(std::string_view text, std::size_t from, std::size_t end,
                                               Each &&each) {
  std::optional<std::size_t> taken;
  std::size_t at = text.find('{', from);
  while (at < end) {
    const std::size_t bound = std::min(end, at + maximumRecoveredItemBytes);
    std::size_t scan = at + 1;
    bool closed = false;
    while (scan < bound) {
      const char c = text[scan];
      if (c == '"') {
        scan = jsonStringEnd(text, scan, bound);
        continue;
      }
      if (c == '}') {
        closed = true;
        break;
      }
      if (c == '{' || c == '[' || c == ']')
        break;
      ++scan;
    }
    if (closed && each(CredentialSpan{at, scan + 1, 1})) {
      taken = scan + 1;
      at = text.find('{', scan + 1);
      continue;
    }
    at = text.find('{', at + 1);
  }
  return taken;
}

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

// The document's fields, read one by one as forEachJsonElement finds them.
class CredentialDocumentReader {
public:
  CredentialDocumentReader(std::string_view text, std::optional<std::string_view> removalsService)
      : text_(text), removalsService_(removalsService) {}

  // One member of the document; false when the walk is to be taken up
  // again at restartAt(), past a stretch out of step.
  bool field(CredentialSpan span) {
    // A value that is no JSON may have run on past its end, over the
    // fields after it: it ends at the next "items", which is read as it
    // should have been.
    std::optional<std::size_t> itemsNext;
    if (auto named = fieldNamed(text_, "\"items\"", span.begin + 1, span.end);
        named && !text_.substr(span.begin).starts_with("\"items\"")) {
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
    if (itemsNext && !restartAt_)
      restartAt_ = *itemsNext;
    return !restartAt_;
  }

  // Where the walk is to be taken up again, once field() stopped it.
  std::optional<std::size_t> restartAt() { return std::exchange(restartAt_, std::nullopt); }

  // Where the document's text ends before its closing brace.
  void noteCut(std::size_t at) { cut_ = at; }
  // Where text follows its closing brace: the brace may have closed the
  // document early, out of step.
  void noteTrailing(std::size_t at) {
    trailing_ = at;
    recoverItems(at);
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
    return std::move(read_);
  }

private:
  void member(CredentialSpan span) {
    if (span.empty() || text_[span.begin] != '"') {
      unreadableFields_.note({span.begin, "it has no name"});
      return recoverItems(span.begin);
    }
    const std::size_t nameEnd = jsonStringEnd(text_, span.begin, span.end);
    auto name = json::parse(text_.substr(span.begin, nameEnd - span.begin), 1);
    if (!name || !name->is_string()) {
      unreadableFields_.note({span.begin, "its name is not a string"});
      return recoverItems(span.begin);
    }
    const std::size_t colon = skipJsonBlanks(text_, nameEnd, span.end);
    if (colon == span.end || text_[colon] != ':') {
      unreadableFields_.note({span.begin, "no \":\" after its name"});
      return recoverItems(span.begin);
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

  // Past a stretch out of step (an element that leaves a string or a
  // bracket open, a quote too many or too few) the cut no longer says
  // where the items are: from `from` to the end of the text, each item
  // that closes on its own is read alone, once. The walk then takes up the
  // fields after the last such item ("removals", "version"), where the
  // document's own writer puts them.
  void recoverItems(std::size_t from) {
    if (recovered_)
      return;
    recovered_ = true;
    // From the first item that did not read, whose brackets may have
    // taken in items after it; those the walk read already are not read
    // twice.
    if (firstUnread_)
      from = std::min(from, *firstUnread_);
    auto last = forEachClosedObject(text_, from, text_.size(), [this](CredentialSpan element) {
      if (readAt_.contains(element.begin))
        return true;
      auto value = parseJsonElement(text_, element, 2);
      return value && !readItem(*value, element);
    });
    const std::size_t after = last.value_or(from);
    auto removals = fieldNamed(text_, "\"removals\"", after, text_.size());
    auto version = fieldNamed(text_, "\"version\"", after, text_.size());
    if (removals || version)
      restartAt_ = std::min(removals.value_or(text_.size()), version.value_or(text_.size()));
  }

  bool isNull(CredentialSpan value) const { return text_.substr(value.begin, value.end - value.begin) == "null"; }

  // Walks a field's list, or says it is none. The list's elements sit two
  // deep: in the document, in the list.
  template <class Each>
  bool forEachListElement(CredentialSpan value, Each &&each) {
    if (value.empty() || text_[value.begin] != '[')
      return false;
    auto closed = forEachJsonElement(text_, value.begin, value.begin + 1, value.end, each);
    listClosed_ = closed.has_value();
    const std::size_t after = closed ? skipJsonBlanks(text_, *closed + 1, value.end) : value.end;
    if (closed && after != value.end) {
      unreadableFields_.note({after, "text after its list"});
      // Closed early, out of step: what follows may hold items.
      if (isItems)
        recoverItems(after);
    }
    return true;
  }

  void items(CredentialSpan value) {
    // Every item past a stretch out of step was read where it closes.
    if (recovered_)
      return unreadableFields_.note({value.begin, "\"items\" past a part out of step"});
    isItems = true;
    if (!forEachListElement(value, [this](CredentialSpan element) { return item(element); }))
      itemsNotList_.note({value.begin, ""});
    // A list that never closed: an element before may have left a bracket
    // open, taking in the items after it.
    else if (!recovered_ && firstUnread_ && !listClosed_)
      recoverItems(*firstUnread_);
    isItems = false;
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
      recoverItems(element.begin);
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
    if (!forEachListElement(value, [this](CredentialSpan element) {
          removal(element);
          return true;
        }))
      removalsNotList_ = true;
  }

  void removal(CredentialSpan element) {
    auto &kept = read_.document.removals;
    if (kept.size() >= maximumCredentialRemovals) {
      ++pastBound_;
      return;
    }
    auto value = parseJsonElement(text_, element, 2);
    if (!value)
      return unreadableRemovals_.note(std::move(value).error());
    const std::string *account = value->is_object() ? stringAt(*value, "account") : nullptr;
    const std::string *service = value->is_object() ? stringAt(*value, "service") : nullptr;
    if (!account || !service) {
      ++malformedRemovals_;
      return;
    }
    if (removalsService_ && *service != *removalsService_) {
      ++otherService_;
      return;
    }
    if (value->size() > 2)
      removalsWithUnknownFields_.note({element.begin, ""});
    kept.insert({*service, *account});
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
  // The items past a part out of step were read apart.
  bool recovered_ = false;
  // The list walked is "items".
  bool isItems = false;
  // The last list walked closed.
  bool listClosed_ = false;
  // Where the first element that is no item begins, and where each one
  // the walk read as an item begins.
  std::optional<std::size_t> firstUnread_;
  std::set<std::size_t> readAt_;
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
