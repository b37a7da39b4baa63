#pragma once

#include <string_view>

namespace vesk::host {

// The name the host goes by, in its hello and its advertisement, when the
// computer gives none.
inline constexpr std::string_view unnamedHostName = "Mac";

} // namespace vesk::host
