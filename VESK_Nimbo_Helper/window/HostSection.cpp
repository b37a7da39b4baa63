/*
 * Maps clients and pages to their fixed texts and symbols, and builds the sidebar's list from
 * them. The client rows come from allHostClients through title() and symbol(), so a client added
 * to that array also needs a case in each switch, or it shows up with the Mac's texts.
 */
#include "VESK_Nimbo_Helper/window/HostSection.h"

namespace vesk::host::window {

std::string_view rawValue(HostClient client) {
  switch (client) {
  case HostClient::mac:
    return "mac";
  case HostClient::codex:
    return "codex";
  case HostClient::claude:
    return "claude";
  case HostClient::cursor:
    return "cursor";
  }
  return "mac";
}

std::string_view title(HostClient client) {
  switch (client) {
  case HostClient::mac:
    return "Mac";
  case HostClient::codex:
    return "Codex";
  case HostClient::claude:
    return "Claude";
  case HostClient::cursor:
    return "Cursor";
  }
  return "Mac";
}

std::string_view symbol(HostClient client) {
  switch (client) {
  case HostClient::mac:
    return "macbook.and.iphone";
  case HostClient::codex:
    return "apple.terminal";
  case HostClient::claude:
    return "asterisk";
  case HostClient::cursor:
    return "cursorarrow";
  }
  return "macbook.and.iphone";
}

// The client is written only for the client kind, just as equality compares it only there, so
// equal sections give equal texts.
std::string describe(const HostSection &section) {
  using Kind = HostSection::Kind;
  switch (section.kind) {
  case Kind::overview:
    return "overview";
  case Kind::controller:
    return "controller";
  case Kind::client:
    return "client(" + std::string(rawValue(section.client)) + ")";
  case Kind::adapters:
    return "adapters";
  case Kind::dictation:
    return "dictation";
  case Kind::permissions:
    return "permissions";
  case Kind::diagnostics:
    return "diagnostics";
  }
  return "overview";
}

const std::vector<SidebarRow> &sidebarRows() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<SidebarRow> rows = [] {
    std::vector<SidebarRow> made{
        {"", "Overview", "square.grid.2x2", HostSection::overview()},
        {"", "Controller", "iphone", HostSection::controller()},
        {"Host", "Permissions", "lock.shield", HostSection::permissions()},
        {"Host", "Dictation", "waveform", HostSection::dictation()},
    };
    // Order of insertion is order of display: the four rows above take places 0 to 3, the clients
    // 4 to 7, Adapters 8 and Diagnostics 9.
    for (auto client : allHostClients)
      made.push_back({"Clients", std::string(title(client)), std::string(symbol(client)),
                      HostSection::forClient(client)});
    made.push_back({"Clients", "Adapters", "puzzlepiece.extension", HostSection::adapters()});
    made.push_back({"Advanced", "Diagnostics", "waveform.path.ecg.rectangle", HostSection::diagnostics()});
    return made;
  }();
  return rows;
}

} // namespace vesk::host::window
