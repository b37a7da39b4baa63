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

// "1,000": what a person reads.
std::string grouped(std::size_t number) {
  std::string digits = std::to_string(number);
  for (std::size_t at = digits.size(); at > 3; at -= 3)
    digits.insert(at - 3, ",");
  return digits;
}

std::string counted(std::size_t number, std::string_view one, std::string_view many) {
  return grouped(number) + " " + std::string(number == 1 ? one : many);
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
// `open` ('[' or '{'), blanks trimmed, with how deep each nests, up to its
// closing bracket or `end`; gives where it closed, none when it ran to
// `end`. Nothing is parsed here: strings are skipped whole and brackets
// counted, one byte after another (never recursively), so an element of
// any shape, even one that is no JSON, ends at the next comma outside
// strings and brackets and costs the elements beside it nothing.
template <class Each>
std::optional<std::size_t> forEachJsonElement(std::string_view text, std::size_t open, std::size_t end, Each &&each) {
  const char close = text[open] == '[' ? ']' : '}';
  std::size_t start = open + 1;
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool handed = false;
  auto hand = [&](std::size_t stop, bool last) {
    CredentialSpan span{skipJsonBlanks(text, start, stop), stop, deepest};
    while (span.end > span.begin && isJsonBlank(text[span.end - 1]))
      --span.end;
    // "[]" holds no element; "[1,]" an empty one after its first.
    if (!last || handed || !span.empty())
      each(span);
    handed = true;
    deepest = 0;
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
      hand(at, true);
      return at;
    } else if (depth == 0 && c == ',') {
      hand(at, false);
      start = at + 1;
    }
  }
  hand(end, true);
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
  auto parsed = json::parse(piece, maximumCredentialElementValues);
  if (parsed)
    return std::move(*parsed);
  if (parsed.error().detail == json::tooManyValuesDetail)
    return core::Unexpected(
        CredentialFault{span.begin, "more than " + grouped(maximumCredentialElementValues) + " values"});
  JsonFaultLocator locator(span.begin);
  json::Value::sax_parse(piece.begin(), piece.end(), &locator);
  return core::Unexpected(locator.fault.value_or(CredentialFault{span.begin, "it is not JSON"}));
}

// How many of one kind were left out, and where the first was and why.
struct CredentialTally {
  std::size_t count = 0;
  CredentialFault first;

  void note(CredentialFault fault) {
    if (count++ == 0)
      first = std::move(fault);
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

// Why a parsed item is not a key, from what it holds.
std::string whyNotAnItem(const json::Value &value) {
  if (!value.is_object())
    return "it is not an object";
  for (const char *field : {"account", "secret", "service"}) {
    auto found = value.find(field);
    if (found == value.end() || found->is_null())
      return std::string("it has no ") + field;
    if (!found->is_string())
      return std::string("its ") + field + " is not a string";
  }
  return "its secret is not Base64";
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

  void field(CredentialSpan span) {
    if (span.empty() || text_[span.begin] != '"')
      return unreadableFields_.note({span.begin, "it has no name"});
    const std::size_t nameEnd = jsonStringEnd(text_, span.begin, span.end);
    auto name = json::parse(text_.substr(span.begin, nameEnd - span.begin), 1);
    if (!name || !name->is_string())
      return unreadableFields_.note({span.begin, "its name is not a string"});
    const std::size_t colon = skipJsonBlanks(text_, nameEnd, span.end);
    if (colon == span.end || text_[colon] != ':')
      return unreadableFields_.note({span.begin, "no \":\" after its name"});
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

  // Where the document's text ends before its closing brace.
  void noteCut(std::size_t at) { cut_ = at; }
  // Where text follows its closing brace.
  void noteTrailing(std::size_t at) { trailing_ = at; }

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
                      grouped(maximumCredentialRemovals));
    unreadableRemovals_.said(parts, "entry that does not read", "entries that do not read");
    removalsWithUnknownFields_.said(parts, "removal with fields this host does not know",
                                    "removals with fields this host does not know");
    read_.removalsIgnored = joinedParts(parts);
    return std::move(read_);
  }

private:
  bool isNull(CredentialSpan value) const { return text_.substr(value.begin, value.end - value.begin) == "null"; }

  // Walks a field's list, or says it is none. The list's elements sit two
  // deep: in the document, in the list.
  template <class Each>
  bool forEachListElement(CredentialSpan value, Each &&each) {
    if (value.empty() || text_[value.begin] != '[')
      return false;
    auto closed = forEachJsonElement(text_, value.begin, value.end, each);
    const std::size_t after = closed ? skipJsonBlanks(text_, *closed + 1, value.end) : value.end;
    if (after != value.end)
      unreadableFields_.note({after, "text after its list"});
    return true;
  }

  void items(CredentialSpan value) {
    if (!forEachListElement(value, [this](CredentialSpan element) { item(element); }))
      itemsNotList_.note({value.begin, ""});
  }

  void item(CredentialSpan element) {
    auto value = parseJsonElement(text_, element, 2);
    if (!value)
      return unreadableItems_.note(std::move(value).error());
    auto item = json::fromValue<CredentialItem>(*value);
    if (!item)
      return unreadableItems_.note({element.begin, whyNotAnItem(*value)});
    // Its three fields read, so any further key is one this host does not know.
    if (value->size() > 3)
      itemsWithUnknownFields_.note({element.begin, ""});
    CredentialKey key{std::move(item->service), std::move(item->account)};
    // The later one stands, as it always did.
    if (read_.document.items.contains(key))
      repeatedItems_.note({element.begin, ""});
    read_.document.items[std::move(key)] = std::move(item->secret.bytes);
  }

  void removals(CredentialSpan value) {
    if (isNull(value))
      return;
    if (!forEachListElement(value, [this](CredentialSpan element) { removal(element); }))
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
  open = skipJsonBlanks(text, open, text.size());
  if (open == text.size())
    return core::Unexpected(std::string("it is empty"));
  if (text[open] != '{')
    return core::Unexpected("it is not a JSON object (at byte offset " + std::to_string(open) + ")");
  CredentialDocumentReader reader(text, removalsService);
  auto closed = forEachJsonElement(text, open, text.size(), [&reader](CredentialSpan span) { reader.field(span); });
  if (!closed)
    reader.noteCut(text.size());
  else if (auto after = skipJsonBlanks(text, *closed + 1, text.size()); after != text.size())
    reader.noteTrailing(after);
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
