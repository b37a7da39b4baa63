#include "clients/mac/MacKeyPresses.h"

#include <utility>

namespace vesk::clients {

static_assert(pressCount(9) == 4 && pressCount(-2) == 2 && pressCount(0) == 0);
static_assert(pressCount(INT64_MIN) == 4 && pressCount(INT64_MAX) == 4);

core::Expected<MacFrontmostTarget, MacFrontUnavailable> frontmostTarget(const platform::FrontReading &reading) {
  using Kind = platform::FrontReading::Kind;
  if (reading.kind == Kind::cannotBeTold)
    return core::Unexpected(MacFrontUnavailable{true, frontCannotBeToldSentence(reading.why)});
  if (reading.kind == Kind::nothing)
    return core::Unexpected(MacFrontUnavailable{});
  if (!reading.application)
    return MacFrontmostTarget{0, {}, std::string(untoldFrontWindowName), false, reading.window, reading.keySeries};
  const auto &application = *reading.application;
  if (application.isTerminated || !application.bundleIdentifier || application.bundleIdentifier->empty())
    return core::Unexpected(MacFrontUnavailable{});
  return MacFrontmostTarget{application.processIdentifier, *application.bundleIdentifier,
                            application.localizedName.value_or(*application.bundleIdentifier), true, reading.window,
                            reading.keySeries};
}

std::string frontCannotBeToldSentence(const std::string &why) {
  return "Which window is in front cannot be told: " + why;
}

MacFrontReader workspaceFrontReader(platform::Workspace &workspace) {
  return [&workspace](platform::FrontAnswer answer) { workspace.readFocus(std::move(answer)); };
}

} // namespace vesk::clients
