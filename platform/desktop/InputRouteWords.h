#pragma once

#include <string>

namespace vesk::platform {

// What the host's window says of the input route this desktop chose: the
// input's row in the words of that route (it needs no permission where it
// reaches the windows; else that there is none), and which windows the
// Mac controls' input and window actions reach on this session.
struct InputRouteWords {
  std::string reachesWindows;
  std::string reachesNone;
  std::string inputReaches;
  std::string windowActionsReach;
  friend bool operator==(const InputRouteWords &, const InputRouteWords &) = default;
};

} // namespace vesk::platform
