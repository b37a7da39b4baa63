#pragma once

// Opens a URL after checking its scheme against an allow-list that the
// caller supplies. Used on the main executor.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "automation/AutomationError.h"
#include "platform/workspace/URLOpener.h"

namespace vesk::automation {

class DeepLinkOpener {
public:
  // Opens through `open` (the workspace's URL opener, platform/workspace/
  // URLOpener.h, in the program).
  explicit DeepLinkOpener(platform::URLOpener open);

  // The text before the first ":" when it is a letter followed by letters,
  // digits, "+", "-" or "."; otherwise the URL has no scheme.
  static std::optional<std::string> scheme(std::string_view url);

  // An absent allow-list allows every scheme; an empty one refuses all. The
  // comparison is exact: case counts, and the scheme is taken as spelled.
  AutomationResult<void> open(std::string_view url,
                              const std::optional<std::set<std::string>> &allowedSchemes) const;

private:
  platform::URLOpener open_;
};

} // namespace vesk::automation
