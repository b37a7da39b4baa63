/*
 * Hands out a copy of the current display list and counts each query.
 */
#include "platform/simulated/SimulatedScreens.h"

namespace vesk::platform {

SimulatedScreens::SimulatedScreens()
    : screens_{Screen{ScreenRect{0, 0, 1440, 900}, ScreenRect{0, 0, 1440, 875}}} {}

std::vector<Screen> SimulatedScreens::screens() {
  ++queries_;
  return screens_;
}

} // namespace vesk::platform
