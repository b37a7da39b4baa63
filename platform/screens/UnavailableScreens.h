#pragma once

// The displays where no display server answers: none.

#include "platform/screens/Screens.h"

namespace vesk::platform {

class UnavailableScreens final : public ScreenService {
public:
  std::vector<Screen> screens() override { return {}; }
};

} // namespace vesk::platform
