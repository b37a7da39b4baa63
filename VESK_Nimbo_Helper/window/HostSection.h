#pragma once

// The window's pages and the built-in clients as the window knows them,
// with the sidebar's rows.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::host::window {

// The four built-in clients, in their order; the raw value is the id.
enum class HostClient { mac, codex, claude, cursor };

inline constexpr std::array<HostClient, 4> allHostClients{HostClient::mac, HostClient::codex, HostClient::claude,
                                                          HostClient::cursor};

std::string_view rawValue(HostClient client);
// Shown verbatim: "Mac", "Codex", "Claude", "Cursor".
std::string_view title(HostClient client);
std::string_view symbol(HostClient client);

// One page of the window.
struct HostSection {
  enum class Kind { overview, controller, client, adapters, dictation, permissions, diagnostics };
  Kind kind = Kind::overview;
  // Only for `client`.
  HostClient client = HostClient::mac;

  static HostSection overview() { return {Kind::overview, HostClient::mac}; }
  static HostSection controller() { return {Kind::controller, HostClient::mac}; }
  static HostSection forClient(HostClient client) { return {Kind::client, client}; }
  static HostSection adapters() { return {Kind::adapters, HostClient::mac}; }
  static HostSection dictation() { return {Kind::dictation, HostClient::mac}; }
  static HostSection permissions() { return {Kind::permissions, HostClient::mac}; }
  static HostSection diagnostics() { return {Kind::diagnostics, HostClient::mac}; }

  // Equal when the same case and, for `client`, the same client.
  friend bool operator==(const HostSection &a, const HostSection &b) {
    return a.kind == b.kind && (a.kind != Kind::client || a.client == b.client);
  }
};

// For test messages and keys: "overview", "client(codex)", ...
std::string describe(const HostSection &section);

// One row of the sidebar; `group` is empty for the two top rows.
struct SidebarRow {
  std::string group;
  std::string title;
  std::string symbol;
  HostSection section;
};

// Top to bottom: Overview, Controller; Host: Permissions, Dictation;
// Clients: one per client, Adapters; Advanced: Diagnostics.
const std::vector<SidebarRow> &sidebarRows();

} // namespace vesk::host::window
