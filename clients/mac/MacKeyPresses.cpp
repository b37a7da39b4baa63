#include "clients/mac/MacKeyPresses.h"

namespace vesk::clients {

static_assert(pressCount(9) == 4 && pressCount(-2) == 2 && pressCount(0) == 0);
static_assert(pressCount(INT64_MIN) == 4 && pressCount(INT64_MAX) == 4);

std::optional<MacFrontmostTarget> frontmostTarget(platform::Workspace &workspace) {
  auto frontmost = workspace.frontmostApplication();
  if (!frontmost && workspace.untoldWindows())
    return MacFrontmostTarget{0, {}, std::string(untoldFrontWindowName)};
  if (!frontmost || frontmost->isTerminated || !frontmost->bundleIdentifier ||
      frontmost->bundleIdentifier->empty())
    return std::nullopt;
  return MacFrontmostTarget{frontmost->processIdentifier, *frontmost->bundleIdentifier,
                            frontmost->localizedName.value_or(*frontmost->bundleIdentifier)};
}

} // namespace vesk::clients
