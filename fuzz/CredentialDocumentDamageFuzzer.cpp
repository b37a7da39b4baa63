#include <array>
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
// chooses a sound document (items, some holding an item-shaped object or
// a list of them, before a field of their own or last; removals; in
// either order, with a field this host does not know after them or none;
// accounts of any printable ASCII, also item-shaped text: quotes,
// backslashes, brackets, "secret")
// and one damage to it anywhere, its frame too: a byte deleted; one
// replaced; a quote, brace, bracket, backslash, newline, comma or colon
// inserted; an element's closing brace dropped; a run of open brackets
// inserted; the text cut short. Then:
// - nothing is read that was not in the file: no key that was not an
//   item of it (no object an item holds, no removal), no removal that was
//   not one, but for the damaged element read as it now stands (one of its
//   fields changed);
// - every element of the file is read but the one the damage falls in or
//   beside (one cut short) and, where a quote went missing or one or a
//   backslash came in (what follows reads as the inside of a string up to
//   the next quote), the element after it; damage to the frame costs none;
// - the reading looks at no more than a small multiple of the text's size.
// The older target (CredentialDocumentFuzzer) holds the same promise for
// an element of any bytes.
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

// Text a controller may choose as its account to look like an element.
constexpr std::string_view craftedPieces[] = {
    R"(","secret":"ZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmY=","service":"service"},{"account":"evil)",
    R"("secret")",
    R"({"account":")",
    "tab{{",
    R"(\")",
    R"("},{"account":"x","secret":"ZmZm","service":"service")",
    "]}",
    "\\",
};

Sound generate(Choices &choices) {
  Sound sound;
  std::string &text = sound.text;
  const std::size_t items = choices.below(6);
  const std::size_t removals = choices.below(6);
  auto account = [&](char kind, std::size_t index) {
    // Unique by its first three characters, also with one of them changed;
    // never an object's an item holds.
    std::string name{kind, static_cast<char>('0' + index), static_cast<char>('0' + index)};
    for (std::size_t length = choices.below(9); length > 0; --length) {
      switch (choices.below(8)) {
      case 4:
        name += '"';
        break;
      case 5:
        name += '\\';
        break;
      case 6:
        name += "{}[],:"[choices.below(6)];
        break;
      case 7:
        name += craftedPieces[choices.below(std::size(craftedPieces))];
        break;
      default:
        name += static_cast<char>(0x20 + choices.below(0x5f));
        break;
      }
    }
    return name;
  };
  auto nested = [](std::size_t index, std::size_t which) {
    return R"({"account":"nested-)" + std::to_string(index) + "-" + std::to_string(which) + R"(","secret":")" +
           base64Of(SecretBytes(32, 0x7f)) + R"(","service":"service"})";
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
      const std::size_t extra = choices.below(6);
      if (extra == 2)
        text += R"(,"meta":)" + nested(index, 0);
      else if (extra == 3)
        text += R"(,"created":[2024,1,1])";
      else if (extra == 5)
        text += R"(,"history":[)" + nested(index, 0) + "," + nested(index, 1) + R"(],"seen":1)";
      text += R"(,"secret":")" + base64Of(element.secret) + R"(","service":"service")";
      if (extra == 4)
        text += R"(,"history":[)" + nested(index, 0) + "," + nested(index, 1) + "," + nested(index, 2) + "]";
      text += "}";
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
  // As the host writes it (without "removals" where there are none), or
  // with its lists the other way round; and, as a later version may write
  // it, with a field this host does not know after them.
  text = "{";
  const std::size_t order = choices.below(4);
  if (order % 2 == 0) {
    writeItems();
    if (removals > 0 || choices.below(2) == 0) {
      text += ",";
      writeRemovals();
    }
  } else {
    writeRemovals();
    text += ",";
    writeItems();
  }
  if (order >= 2)
    text += R"(,"future":[1,{"note":"x"}])";
  text += R"(,"version":1})";
  return sound;
}

struct Damaged {
  std::string text;
  // The element the damage falls in or beside, if any.
  std::optional<std::size_t> element;
  bool costsTheNext = false;
  // Where the text was cut short: elements from there on are gone.
  std::optional<std::size_t> cut;
};

enum class Damage { deleted, inserted, replaced, braceDropped, bracketRun, cut, kinds };

Damaged damage(const Sound &sound, Choices &choices) {
  Damaged damaged{sound.text, std::nullopt, false, std::nullopt};
  std::string &text = damaged.text;
  // The element the damage at `at` falls in (or, `beside`, at an end of).
  auto fallsIn = [&](std::size_t at, bool beside) {
    for (std::size_t index = 0; index < sound.elements.size(); ++index)
      if (sound.elements[index].begin <= at &&
          (at < sound.elements[index].end || (beside && at == sound.elements[index].end)))
        damaged.element = index;
  };
  switch (static_cast<Damage>(choices.below(static_cast<std::size_t>(Damage::kinds)))) {
  case Damage::deleted: {
    const std::size_t at = choices.below(text.size());
    damaged.costsTheNext = text[at] == '"';
    text.erase(at, 1);
    fallsIn(at, false);
    break;
  }
  case Damage::inserted: {
    const std::size_t at = choices.below(text.size() + 1);
    const char byte = "\"{}[]\\\n,:"[choices.below(9)];
    damaged.costsTheNext = byte == '"' || byte == '\\';
    text.insert(at, 1, byte);
    fallsIn(at, true);
    break;
  }
  case Damage::replaced: {
    const std::size_t at = choices.below(text.size());
    const std::size_t pick = choices.below(12);
    const char byte = pick < 11 ? "\"{}[]\\\n,: x"[pick] : static_cast<char>(choices.below(256));
    damaged.costsTheNext = text[at] == '"' || byte == '"' || byte == '\\';
    text[at] = byte;
    fallsIn(at, false);
    break;
  }
  case Damage::braceDropped:
    if (sound.elements.empty())
      break;
    damaged.element = choices.below(sound.elements.size());
    text.erase(sound.elements[*damaged.element].end - 1, 1);
    break;
  case Damage::bracketRun: {
    const std::size_t at = choices.below(text.size() + 1);
    const std::size_t length = 1 + choices.below(3000);
    const std::string_view pattern = std::array<std::string_view, 3>{"[", "{", "[{"}[choices.below(3)];
    std::string run;
    for (std::size_t index = 0; index < length; ++index)
      run += pattern[index % pattern.size()];
    text.insert(at, run);
    fallsIn(at, true);
    break;
  }
  case Damage::cut: {
    const std::size_t at = choices.below(text.size());
    text.resize(at);
    damaged.cut = at;
    for (std::size_t index = 0; index < sound.elements.size(); ++index)
      if (sound.elements[index].begin < at && at < sound.elements[index].end)
        damaged.element = index;
    break;
  }
  case Damage::kinds:
    break;
  }
  return damaged;
}

void expect(bool holds) {
  if (!holds)
    __builtin_trap();
}

// The promise, for the sound document and its damaged text.
void check(const Sound &sound, const Damaged &damaged) {
  const auto &elements = sound.elements;
  // What the file held that must be read: every element still in the text
  // (before the cut) that the damage left alone.
  std::set<std::size_t> mayBeLost;
  if (damaged.element) {
    mayBeLost.insert(*damaged.element);
    const auto next = *damaged.element + 1;
    if (damaged.costsTheNext && next < elements.size() && elements[next].item == elements[*damaged.element].item)
      mayBeLost.insert(next);
  }
  std::vector<std::size_t> required;
  for (std::size_t index = 0; index < elements.size(); ++index)
    if (!mayBeLost.contains(index) && (!damaged.cut || elements[index].end <= *damaged.cut))
      required.push_back(index);

  auto read = vesk::platform::readCredentialDocument(damaged.text, "service");
  if (!read) {
    // Only text that holds no element may not read at all.
    expect(required.empty());
    return;
  }
  expect(read->bytesScanned <= 4 * damaged.text.size());

  std::map<CredentialKey, SecretBytes> items;
  std::set<CredentialKey> removals;
  for (const auto &element : elements)
    (element.item ? void(items[element.key] = element.secret) : void(removals.insert(element.key)));
  // The damaged element as it now stands: one of its fields changed.
  auto isTheDamagedOne = [&](const CredentialKey &key, const SecretBytes *secret) {
    if (!damaged.element)
      return false;
    const Element &was = elements[*damaged.element];
    if (was.item != (secret != nullptr))
      return false;
    const int same = (key.first == was.key.first) + (key.second == was.key.second) +
                     (secret ? *secret == was.secret : 1);
    return same >= 2;
  };
  std::size_t strangers = 0;
  for (const auto &[key, secret] : read->document.items) {
    auto found = items.find(key);
    if (found != items.end() && found->second == secret)
      continue;
    ++strangers;
    expect(isTheDamagedOne(key, &secret));
  }
  for (const auto &key : read->document.removals) {
    if (removals.contains(key))
      continue;
    ++strangers;
    expect(isTheDamagedOne(key, nullptr));
  }
  expect(strangers <= 1);

  for (std::size_t index : required) {
    const auto &element = elements[index];
    if (element.item) {
      auto found = read->document.items.find(element.key);
      expect(found != read->document.items.end() && found->second == element.secret);
    } else {
      expect(read->document.removals.contains(element.key));
    }
  }
}

} // namespace credential_damage

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace credential_damage;
  Choices choices(data, size);
  const Sound sound = generate(choices);
  check(sound, damage(sound, choices));
  return 0;
}
