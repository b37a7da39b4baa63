/*
 * Reads text settings from the main bundle and falls back to a built-in service type.
 */
#include "link/ControllerNetworkConstants.h"

#include "core/Unicode.h"
#include "platform/bundle/BundleInfo.h"

namespace vesk::link {

std::optional<std::string> infoDictionaryString(std::string_view key) {
  auto text = platform::mainBundle().string(key);
  if (!text)
    return std::nullopt;
  std::string value = core::unicode::trimmed(*text);
  // Checked after trimming, so leading blanks cannot hide a "$("; one further inside the text is
  // accepted.
  if (value.empty() || value.starts_with("$("))
    return std::nullopt;
  return value;
}

std::string ControllerNetworkConstants::serviceType() {
  return infoDictionaryString(platform::networkServiceTypeKey).value_or(std::string(defaultServiceType));
}

} // namespace vesk::link
