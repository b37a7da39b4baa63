#pragma once

// Names of the controller link that a build may override through the
// bundle's information dictionary. Both are read again on every use, so a
// test or a re-installed bundle takes effect at once.

#include <optional>
#include <string>
#include <string_view>

namespace vesk::link {

// The trimmed string under `key` in the main bundle's information
// dictionary, or none when it is missing, not a string, blank, or still an
// unexpanded build setting ("$(...").
std::optional<std::string> infoDictionaryString(std::string_view key);

struct ControllerNetworkConstants {
  static constexpr std::string_view defaultServiceType = "_vesknimbo._tcp";
  // The DNS-SD service type the host advertises and the pairing key's salt.
  static std::string serviceType();
};

} // namespace vesk::link
