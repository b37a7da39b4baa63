#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secrets/CredentialDocument.h"

// The key file as the credential store reads it: any bytes, never a crash;
// a document that reads keeps at most the bounded number of removals, and
// what is written of it reads back the same, with nothing left to ignore.
// And whatever stands beside two well-formed keys (the input as a field's
// value, before and after the items, as an item, as a removal, or as a
// string's bytes when it is no JSON), both keys are read, and no sentence
// of what was left out holds a secret or a byte that is not printable.
// And where it stands as an element between two keys (a damaged element,
// any bytes), it costs only itself: the key before it is read, and unless
// it holds what may end the list (a ']' or a colon) so is the item after
// it, found by its shape however many brackets it leaves open, as are two
// removals around it; and where it holds no colon (so no name, and no
// item), no key is read but the two, also where it stands among removals:
// nothing that was not an item of the file is a key, and nothing among
// removals ever is. This is the promise the damage target
// (CredentialDocumentDamageFuzzer) holds for one byte of damage anywhere.
// However the text reads, the reading (its tokens and the elements it
// parses) looks at no more than 4 times its bytes.
namespace {

using vesk::platform::CredentialDocumentRead;
using vesk::platform::SecretBytes;

constexpr std::string_view firstItem =
    R"({"account":"first","secret":"ERERERERERERERERERERERERERERERERERERERERERE=","service":"service"})";
constexpr std::string_view secondItem =
    R"({"account":"second","secret":"IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=","service":"service"})";

bool isPlain(std::string_view sentence) {
  for (unsigned char c : sentence)
    if (c < 0x20 || c >= 0x7f)
      return false;
  // Neither key's secret, nor its first characters.
  return sentence.find("ERERERER") == std::string_view::npos && sentence.find("IiIiIiIi") == std::string_view::npos;
}

// Whether the text is one closed JSON value as the reader cuts the
// document: its strings closed, its brackets balanced, and no comma or
// closing bracket outside them. Such a value never reaches the elements
// beside it.
bool isClosedValue(std::string_view text) {
  int depth = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at)
        if (text[at] == '\\')
          ++at;
      if (at >= text.size())
        return false;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth < 0)
        return false;
    } else if (c == ',' && depth == 0) {
      return false;
    }
  }
  return depth == 0 && !text.empty();
}

// The input's bytes as a JSON string: every quote and backslash escaped,
// anything else (invalid UTF-8, control characters) left as it is.
std::string asString(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::optional<CredentialDocumentRead> readLinearly(std::string_view text, std::optional<std::string_view> service) {
  auto read = vesk::platform::readCredentialDocument(text, service);
  if (!read)
    return std::nullopt;
  if (read->bytesScanned > 4 * text.size())
    __builtin_trap();
  return std::move(*read);
}

// How many of the two keys, in order, a document must give: both (or both
// and no other), or those before what may have ended the list.
enum class Keys { both, onlyBoth, first, none };

void expectKeys(const std::string &document, Keys keys = Keys::both) {
  for (auto service : {std::optional<std::string_view>(), std::optional<std::string_view>("service")}) {
    auto read = readLinearly(document, service);
    if (!read)
      __builtin_trap();
    const auto &items = read->document.items;
    auto first = items.find({"service", "first"});
    auto second = items.find({"service", "second"});
    const bool bothRead = keys == Keys::both || keys == Keys::onlyBoth;
    if ((keys != Keys::none && (first == items.end() || first->second != SecretBytes(32, 0x11))) ||
        (bothRead && (second == items.end() || second->second != SecretBytes(32, 0x22))) ||
        (keys == Keys::onlyBoth && items.size() != 2))
      __builtin_trap();
    if (!isPlain(read->ignored) || !isPlain(read->removalsIgnored))
      __builtin_trap();
  }
}

// Both removals read, and no key but the document's two items.
void expectBothRemovals(const std::string &document) {
  auto read = readLinearly(document, "service");
  if (!read || !read->document.removals.contains({"service", "gone-before"}) ||
      !read->document.removals.contains({"service", "gone-after"}) || read->document.items.size() != 2)
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vesk::platform;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  for (auto service : {std::optional<std::string_view>(), std::optional<std::string_view>("service")}) {
    auto read = readLinearly(text, service);
    if (!read)
      continue;
    if (read->document.removals.size() > maximumCredentialRemovals)
      __builtin_trap();
    auto written = writeCredentialDocument(read->document);
    if (written.empty())
      __builtin_trap();
    auto again = readCredentialDocument(written, service);
    if (!again || again->document.items != read->document.items ||
        again->document.removals != read->document.removals || !again->removalsIgnored.empty() ||
        !again->ignored.empty())
      __builtin_trap();
  }

  const std::string items = "[" + std::string(firstItem) + "," + std::string(secondItem) + "]";
  // Unless it names a key of its own for either account, which as a later
  // item would stand.
  const bool namesAKey = text.find("first") != std::string_view::npos ||
                         text.find("second") != std::string_view::npos || text.find("\\u") != std::string_view::npos;
  // What follows it is read unless it may have made the list look ended:
  // a ']', or a field's name (a string and a colon) where an element was
  // due, after which an item-shaped object is another field's.
  const bool mayEndTheList = text.find_first_of("]:") != std::string_view::npos;
  if (!isClosedValue(text) && !namesAKey)
    expectKeys(R"({"items":[)" + std::string(firstItem) + "," + std::string(text) + "," + std::string(secondItem) +
                   R"(],"removals":[],"version":1})",
               mayEndTheList ? Keys::first : Keys::onlyBoth);
  if (!isClosedValue(text) && !mayEndTheList && text.find("gone") == std::string_view::npos &&
      text.find("\\u") == std::string_view::npos)
    expectBothRemovals(R"({"items":)" + items + R"(,"removals":[{"account":"gone-before","service":"service"},)" +
                       std::string(text) + R"(,{"account":"gone-after","service":"service"}],"version":1})");
  for (const std::string &value : {std::string(text), asString(text)}) {
    // Whatever follows the keys, even a document cut short in it.
    expectKeys(R"({"items":)" + items + R"(,"removals":[)" + value);
    if (!isClosedValue(value))
      continue;
    expectKeys(R"({"before":)" + value + R"(,"items":)" + items + R"(,"removals":)" + value + R"(,"version":)" +
               value + R"(,"after":)" + value + "}");
    // As items and removals. (Only before the keys: of two items for one
    // key, the later stands.)
    expectKeys(R"({"items":[)" + value + "," + value + "," + std::string(firstItem) + "," + std::string(secondItem) +
                   R"(],"removals":[)" + value + "," + value + "]}",
               mayEndTheList ? Keys::none : Keys::both);
  }
  return 0;
}
