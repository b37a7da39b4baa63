#pragma once

// Helpers the Mac controls share: how many presses a step count asks for,
// and the window in front, read now, as a target for keys and text.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/Expected.h"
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

// The window in front as something to type into or act on, from one
// reading of it (Workspace::readFront).
struct MacFrontmostTarget {
  pid_t processIdentifier = 0;
  std::string bundleIdentifier;
  // Its localized name, else its bundle identifier.
  std::string applicationName;
  // Where the desktop names the application in front; false for the window
  // in front that it does not name (a Wayland window under GNOME), which
  // keys reach through the focus, named `untoldFrontWindowName`, with no
  // process or bundle identifier.
  bool named = true;
  // Which window, where the desktop keys it (Workspace.h), and the series
  // of that key.
  std::string window;
  std::uint64_t keySeries = 0;
  friend bool operator==(const MacFrontmostTarget &, const MacFrontmostTarget &) = default;
};

inline constexpr std::string_view untoldFrontWindowName = "the window in front";

// Why a reading gives nothing to act on: nothing is in front (or the
// application in front has ended, or has no bundle identifier), or which
// window is in front cannot be told, in `sentence`.
struct MacFrontUnavailable {
  bool cannotBeTold = false;
  std::string sentence;
};

// What one reading makes of the window in front.
core::Expected<MacFrontmostTarget, MacFrontUnavailable> frontmostTarget(const platform::FrontReading &reading);

// What is said where which window is in front cannot be told.
std::string frontCannotBeToldSentence(const std::string &why);

// Reads the window in front now, the one keys go to: the host's asks the
// workspace (Workspace::readFocus).
using MacFrontReader = std::function<void(platform::FrontAnswer answer)>;
// The workspace, which must outlive the result.
MacFrontReader workspaceFrontReader(platform::Workspace &workspace);

} // namespace vesk::clients
