#pragma once

// Helpers the Mac controls share: how many presses a step count asks for,
// and the application in front as a target for keys and text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/workspace/Workspace.h"

namespace vesk::clients {

// Steps turn into at most four presses a request; the magnitude is taken
// without negating, so the most negative count is four presses too.
inline constexpr int maximumPressesPerRequest = 4;
constexpr int pressCount(std::int64_t steps) {
  if (steps >= 0)
    return steps > maximumPressesPerRequest ? maximumPressesPerRequest : static_cast<int>(steps);
  return steps < -maximumPressesPerRequest ? maximumPressesPerRequest : static_cast<int>(-steps);
}

// The frontmost application as something to type into.
struct MacFrontmostTarget {
  pid_t processIdentifier = 0;
  std::string bundleIdentifier;
  // Its localized name, else its bundle identifier.
  std::string applicationName;
  friend bool operator==(const MacFrontmostTarget &, const MacFrontmostTarget &) = default;
};

// What keys and text go to where the desktop does not name the window in
// front (a Wayland window under GNOME): that window, with no process or
// bundle identifier.
inline constexpr std::string_view untoldFrontWindowName = "the window in front";

// None when nothing is in front, or the application in front has ended or
// has no bundle identifier; the window in front, unnamed (process 0),
// where no application is named in front and the desktop has windows it
// does not tell of.
std::optional<MacFrontmostTarget> frontmostTarget(platform::Workspace &workspace);

} // namespace vesk::clients
