#pragma once

// The one way the host opens a URL: with the application the desktop
// registers for the URL's scheme (Workspace::openURL). A refusal carries the
// desktop's sentence why, true on that desktop (Workspace::urlRefusalReason:
// "No application on this desktop opens claude URLs"); none where the
// system says nothing of why, and the caller's own failure then speaks.
//
// Threads: as the workspace's, on the main executor.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/Expected.h"

namespace vesk::platform {

class Workspace;

struct URLRefusal {
  std::optional<std::string> reason;
  friend bool operator==(const URLRefusal &, const URLRefusal &) = default;
};

using URLOpening = core::Expected<void, URLRefusal>;
using URLOpener = std::function<URLOpening(std::string_view url)>;

// The workspace's opener; the workspace must outlive it.
URLOpener workspaceURLOpener(Workspace &workspace);

} // namespace vesk::platform
