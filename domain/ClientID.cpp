/*
 * Derives a client's display texts and its neighbours from the raw id. Two lookups scan the same
 * table by exact text but differ on a miss: builtIn returns null, which the text methods answer
 * with fallbacks, while position returns 0, the first row.
 */
#include "domain/ClientID.h"

#include <algorithm>

#include "core/JsonCoding.h"
#include "core/Unicode.h"

namespace vesk::domain {

namespace {

// The views point at string literals, which last for the whole program.
struct BuiltIn {
  std::string_view rawValue;
  std::string_view displayName;
  std::string_view subtitle;
  std::string_view symbol;
};

// In the order of allCases.
constexpr std::array<BuiltIn, 4> builtIns = {{
    {"mac", "Mac", "Connected Mac controls", "macbook.and.iphone"},
    {"codex", "Codex", "Codex Nimbo parity", "apple.terminal"},
    {"claude", "Claude", "Claude Desktop tasks", "asterisk"},
    {"cursor", "Cursor", "Cursor agent tasks", "cursorarrow"},
}};

// The position among the built-in ids; any other id stands where "mac" does.
std::size_t position(const std::string &rawValue) {
  for (std::size_t i = 0; i < builtIns.size(); ++i)
    if (builtIns[i].rawValue == rawValue)
      return i;
  return 0;
}

const BuiltIn *builtIn(const std::string &rawValue) {
  for (const auto &entry : builtIns)
    if (entry.rawValue == rawValue)
      return &entry;
  return nullptr;
}

} // namespace

// Has to follow the order of builtIns by hand, because next and previous step through that table
// and not through this array.
std::array<ClientID, 4> ClientID::allCases() { return {mac(), codex(), claude(), cursor()}; }

bool ClientID::isBuiltIn() const { return builtIn(rawValue) != nullptr; }

std::string ClientID::displayName() const {
  if (const auto *entry = builtIn(rawValue))
    return std::string(entry->displayName);
  // The last non-empty dotted piece names an adapter ("com.example.notes").
  std::string_view text = rawValue;
  // Turns "com.example..notes.." into "com.example..notes", so that the last dot stands right
  // before "notes".
  while (!text.empty() && text.back() == '.')
    text.remove_suffix(1);
  // Only an empty id or one made of dots alone gets here.
  if (text.empty())
    return rawValue;
  auto dot = text.rfind('.');
  std::string_view last = dot == std::string_view::npos ? text : text.substr(dot + 1);
  return core::unicode::capitalizedWords(last);
}

std::string ClientID::subtitle() const {
  if (const auto *entry = builtIn(rawValue))
    return std::string(entry->subtitle);
  return "Host-provided client";
}

std::string ClientID::symbol() const {
  if (const auto *entry = builtIn(rawValue))
    return std::string(entry->symbol);
  return "app.dashed";
}

ClientID ClientID::next() const {
  return ClientID(builtIns[(position(rawValue) + 1) % builtIns.size()].rawValue);
}

ClientID ClientID::previous() const {
  // Adding the size first keeps the unsigned index from dropping below 0: from "mac" it is (0 + 4
  // - 1) % 4 = 3, which is "cursor".
  return ClientID(
      builtIns[(position(rawValue) + builtIns.size() - 1) % builtIns.size()].rawValue);
}

void encodeJson(json::Value &out, const ClientID &value) { json::write(out, value.rawValue); }

void decodeJson(const json::Value &in, ClientID &value) { value.rawValue = json::readString(in); }

} // namespace vesk::domain
