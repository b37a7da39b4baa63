/*
 * Turns one optional reading of the window in front into a FrontReading, trying a named window
 * first, then a failure.
 */
#include "platform/workspace/UntoldFront.h"

namespace vesk::platform {

FrontReading untoldFrontReading(const std::optional<FrontWindowRead> &read,
                                const std::function<RunningApplication(const FrontWindow &front)> &named) {
  if (read && *read && read->value())
    return FrontReading::windowOf(named(*read->value()), read->value()->window, read->value()->bus);
  if (read && !*read && read->error().kind != FrontWindowUnread::Kind::busMissing)
    return FrontReading::cannotBeToldFor(read->error().why);
  // Reached without a reader, without a bus, or when the reading succeeded but named no window.
  return FrontReading::windowOf(std::nullopt, {});
}

} // namespace vesk::platform
