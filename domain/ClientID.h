#pragma once

// The name of a client. Any text is an id; the four built-in clients have
// their own display texts and every other id derives its name from its last
// dotted piece. On the wire it is a bare JSON string.

#include <array>
#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/JsonFwd.h"

namespace vesk::domain {

struct ClientID {
  std::string rawValue;

  ClientID() = default;
  ClientID(std::string raw) : rawValue(std::move(raw)) {}
  ClientID(const char *raw) : rawValue(raw) {}
  ClientID(std::string_view raw) : rawValue(raw) {}

  static ClientID mac() { return ClientID("mac"); }
  static ClientID codex() { return ClientID("codex"); }
  static ClientID claude() { return ClientID("claude"); }
  static ClientID cursor() { return ClientID("cursor"); }
  // The built-in ids, in the order that next and previous step through.
  static std::array<ClientID, 4> allCases();

  const std::string &description() const { return rawValue; }
  bool isBuiltIn() const;

  std::string displayName() const;
  std::string subtitle() const;
  std::string symbol() const;
  // Wrap around the built-in ids; any other id stands where "mac" does.
  ClientID next() const;
  ClientID previous() const;

  // Exact comparison: "Mac" is not "mac".
  friend auto operator<=>(const ClientID &, const ClientID &) = default;
};
VESK_JSON_CODABLE(ClientID);

} // namespace vesk::domain

template <>
struct std::hash<vesk::domain::ClientID> {
  std::size_t operator()(const vesk::domain::ClientID &id) const {
    return std::hash<std::string>()(id.rawValue);
  }
};
