#pragma once

// One paired controller as the server keeps the list in the user defaults
// ("helper.pairedControllers.v2", a JSON array). The server writes it; the
// dictation helpers read the names. Its coding keeps the form the list has
// always had on disk: "pairedAt" is seconds since 2001-01-01.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/JsonFwd.h"
#include "core/Time.h"

namespace vesk::domain {

struct PairedControllerRecord {
  std::string id;
  std::string name;
  core::Date pairedAt;
  friend bool operator==(const PairedControllerRecord &, const PairedControllerRecord &) = default;
};
VESK_JSON_CODABLE(PairedControllerRecord);

// The user-defaults key of the list.
inline constexpr std::string_view pairedControllersKey = "helper.pairedControllers.v2";

// The stored document; none when a name is not UTF-8.
std::optional<std::string> encodePairedControllerList(const std::vector<PairedControllerRecord> &records);
// None when the document is not such a list.
std::optional<std::vector<PairedControllerRecord>> decodePairedControllerList(std::string_view document);

} // namespace vesk::domain
