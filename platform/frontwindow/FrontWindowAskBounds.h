#pragma once

// How long an application's main loop is given to answer one call the host
// asks of it (FrontWindowReader::ask), for each thing the host asks it for,
// in one place: each is a judgement of how long a running application takes
// to answer, and of what a busy one costs the asker.

#include <chrono>

namespace vesk::platform::front_window_ask_bounds {

// A read of dictated words through the compositor's bridge counts as the
// target's only where the target's application answered within this long
// of the read: a stopped or busy application cannot have asked for them.
// GTK answers within milliseconds while it runs; a quarter of a second
// leaves room for a loaded machine and still refuses a window stopped
// since before the read.
inline constexpr std::chrono::milliseconds pasteRead{250};

// A reading an action waits on asks the window it names whether it is
// still active and showing, beside the program's sync, and waits this long
// for the answer: GTK answers within milliseconds while it runs, and a
// busy window costs each press no more than this. Unanswered, its
// application counts as silent from the call (FrontWindowRule.h).
inline constexpr std::chrono::milliseconds frontWindow{100};

} // namespace vesk::platform::front_window_ask_bounds
