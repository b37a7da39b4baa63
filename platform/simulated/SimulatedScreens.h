#pragma once

// The simulated displays: a list the test sets, in the platform's
// bottom-left coordinates. By default one 1440 x 900 primary display whose
// top 25 points are the menu bar.

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/screens/Screens.h"

namespace vesk::platform {

class SimulatedScreens : public ScreenService {
public:
  SimulatedScreens();

  // Replaces the displays; the first one becomes the primary display.
  void setScreens(std::vector<Screen> screens) { screens_ = std::move(screens); }
  std::size_t screenQueryCount() const { return queries_; }

  std::vector<Screen> screens() override;

private:
  std::vector<Screen> screens_;
  std::size_t queries_ = 0;
};

} // namespace vesk::platform
