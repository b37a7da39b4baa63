#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/Base64.h"
#include "platform/secrets/CredentialDocument.h"

// The key file with one damage, against what it held before: the input
// chooses a sound document (items, some holding an item-shaped object or a
// list, removals, in either order, accounts of any printable ASCII) and one
// damage to it: a byte deleted; a quote, brace, bracket, backslash or
// newline inserted; an element's closing brace dropped. Then:
// - nothing is read that was not in the file: no object an item holds is
//   read as a key, and beyond the file's own keys and removals at most one
//   more, the damaged element read as it now stands (one of its fields
//   changed);
// - where the damage falls in or beside an element of a list, every key
//   and removal of the file is read but that element's and, where a quote
//   went missing or one or a backslash was inserted (what follows it reads
//   as the inside of a string up to the next quote), the element after it;
// - the reading looks at no more than a small multiple of the text's size.
namespace credential_damage {

using vesk::platform::CredentialKey;
using vesk::platform::SecretBytes;

// The input read as choices, zero once it is spent.
class Choices {
public:
  Choices(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  std::size_t below(std::size_t bound) {
    if (bound <= 1)
      return 0;
    std::size_t value = 0;
    for (int byte = 0; byte < 3; ++byte)
      value = (value << 8) | (at_ < size_ ? data_[at_++] : 0);
    return value % bound;
  }

private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct Element {
  // Where it stands in the sound text: [begin, end).
  std::size_t begin = 0;
  std::size_t end = 0;
  bool item = true;
  CredentialKey key;
  SecretBytes secret;
};

std::string jsonStringOf(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string base64Of(const SecretBytes &secret) {
  return vesk::core::base64Encode(std::string_view(reinterpret_cast<const char *>(secret.data()), secret.size()));
}

struct Sound {
  std::string text;
  std::vector<Element> elements;
};

Sound generate(Choices &choices) {
  Sound sound;
  std::string &text = sound.text;
  const std::size_t items = choices.below(6);
  const std::size_t removals = choices.below(6);
  auto account = [&](char kind, std::size_t index) {
    // Unique by its first two characters; never an object's an item holds.
    std::string name{kind, static_cast<char>('0' + index)};
    for (std::size_t length = choices.below(9); length > 0; --length)
      name += static_cast<char>(0x20 + choices.below(0x5f));
    return name;
  };
  auto writeItems = [&] {
    text += R"("items":[)";
    for (std::size_t index = 0; index < items; ++index) {
      if (index > 0)
        text += ",";
      Element element;
      element.key = {"service", account('c', index)};
      element.secret = SecretBytes(32, static_cast<std::uint8_t>(0x10 + index));
      element.begin = text.size();
      text += R"({"account":)" + jsonStringOf(element.key.second);
      switch (choices.below(4)) {
      case 1:
        text += R"(,"meta":{"account":"nested-)" + std::to_string(index) + R"(","secret":")" +
                base64Of(SecretBytes(32, 0x7f)) + R"(","service":"service"})";
        break;
      case 2:
        text += R"(,"created":[2024,1,1])";
        break;
      default:
        break;
      }
      text += R"(,"secret":")" + base64Of(element.secret) + R"(","service":"service"})";
      element.end = text.size();
      sound.elements.push_back(std::move(element));
    }
    text += "]";
  };
  auto writeRemovals = [&] {
    text += R"("removals":[)";
    for (std::size_t index = 0; index < removals; ++index) {
      if (index > 0)
        text += ",";
      Element element;
      element.item = false;
      element.key = {"service", account('g', index)};
      element.begin = text.size();
      text += R"({"account":)" + jsonStringOf(element.key.second) + R"(,"service":"service"})";
      element.end = text.size();
      sound.elements.push_back(std::move(element));
    }
    text += "]";
  };
  text = "{";
  if (choices.below(2) == 0) {
    writeItems();
    text += ",";
    writeRemovals();
  } else {
    writeRemovals();
    text += ",";
    writeItems();
  }
  text += R"(,"version":1})";
  return sound;
}

void expect(bool holds) {
  if (!holds)
    __builtin_trap();
}

} // namespace credential_damage

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace credential_damage;
  Choices choices(data, size);
  const Sound sound = generate(choices);
  std::string text = sound.text;

  // The damage, and the element it falls in or beside (an insertion at an
  // element's either end is beside it).
  enum Damage { deleted, inserted, braceDropped };
  const Damage damage = static_cast<Damage>(choices.below(3));
  std::optional<std::size_t> damaged;
  bool costsTheNext = false;
  if (damage == braceDropped) {
    if (sound.elements.empty())
      return 0;
    damaged = choices.below(sound.elements.size());
    text.erase(sound.elements[*damaged].end - 1, 1);
  } else if (damage == deleted) {
    const std::size_t at = choices.below(text.size());
    costsTheNext = text[at] == '"';
    text.erase(at, 1);
    for (std::size_t index = 0; index < sound.elements.size(); ++index)
      if (sound.elements[index].begin <= at && at < sound.elements[index].end)
        damaged = index;
  } else {
    const std::size_t at = choices.below(text.size() + 1);
    const char byte = "\"{}[]\\\n"[choices.below(7)];
    costsTheNext = byte == '"' || byte == '\\';
    text.insert(at, 1, byte);
    for (std::size_t index = 0; index < sound.elements.size(); ++index)
      if (sound.elements[index].begin <= at && at <= sound.elements[index].end)
        damaged = index;
  }

  auto read = vesk::platform::readCredentialDocument(text, "service");
  if (!read) {
    // Only a damage before the document's first brace takes it all.
    expect(!damaged);
    return 0;
  }
  expect(read->bytesScanned <= 4 * text.size());

  // What the file held, and which of it may be lost.
  std::map<CredentialKey, SecretBytes> items;
  std::set<CredentialKey> removals;
  std::set<std::size_t> mayBeLost;
  if (damaged) {
    mayBeLost.insert(*damaged);
    const auto next = *damaged + 1;
    if (costsTheNext && next < sound.elements.size() && sound.elements[next].item == sound.elements[*damaged].item)
      mayBeLost.insert(next);
  }
  for (const auto &element : sound.elements)
    (element.item ? void(items[element.key] = element.secret) : void(removals.insert(element.key)));

  // Nothing read that was not in the file, but the damaged element as it
  // now stands.
  std::size_t strangers = 0;
  for (const auto &[key, secret] : read->document.items) {
    expect(!key.second.starts_with("nested"));
    auto found = items.find(key);
    if (found != items.end() && found->second == secret)
      continue;
    ++strangers;
    expect(damaged && sound.elements[*damaged].item &&
           (sound.elements[*damaged].key == key || sound.elements[*damaged].secret == secret ||
            sound.elements[*damaged].key.second == key.second));
  }
  for (const auto &key : read->document.removals) {
    if (removals.contains(key))
      continue;
    ++strangers;
    expect(damaged && !sound.elements[*damaged].item);
  }
  expect(strangers <= 1);

  // Where the damage falls in or beside an element, nothing else is lost.
  if (!damaged)
    return 0;
  for (std::size_t index = 0; index < sound.elements.size(); ++index) {
    if (mayBeLost.contains(index))
      continue;
    const auto &element = sound.elements[index];
    if (element.item) {
      auto found = read->document.items.find(element.key);
      expect(found != read->document.items.end() && found->second == element.secret);
    } else {
      expect(read->document.removals.contains(element.key));
    }
  }
  return 0;
}
