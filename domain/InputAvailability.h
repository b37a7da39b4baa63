#pragma once

// What a control that posts input as the user's answers when this desktop
// takes no such input (no display, an X server without XTest, a Wayland
// session without GNOME's remote-desktop service): one sentence, wherever the host says it, in the form every
// service that cannot act is told in (`core::notAvailableSentence`).

#include <string_view>

namespace vesk::domain {

inline constexpr std::string_view inputNotAvailableSentence = "Input is not available: it needs an X11 session whose "
                                                              "server has XTest, or GNOME's remote-desktop service on "
                                                              "Wayland";

} // namespace vesk::domain
