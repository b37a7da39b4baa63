#pragma once

// Whether the X display that $DISPLAY names lets a client in, asked once
// before a toolkit that cannot live without it connects: Qt's X11 platform
// aborts the process when its connection fails, after a message that does
// not say which display or why, and aborts it too when what answers sends
// something that is not an X server's setup.
//
// The connection is tried in a program of its own: the host's own binary
// started again with `displayProbeOption` (posix_spawn, so nothing runs
// between fork and exec in a process that has threads), given only the
// descriptors it needs: /dev/null for its input and output, and a pipe for
// its error output, where libxcb writes the server's refusal
// ("Authorization required, but no authorization protocol specified",
// "Invalid MIT-MAGIC-COOKIE-1 key"). A display across a network that never
// answers holds only the probe, which is ended at the bound, or as soon as
// the caller's stop is asked for; the probe also ends with the process
// that started it. It connects, checks the server's setup, makes one round
// trip, and ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/Expected.h"

namespace vesk::platform {

// How long the display has to let the probe in. A local server answers in
// milliseconds; a forwarded one over a slow link in well under a second.
inline constexpr std::chrono::seconds displayProbeBound{5};

// The option that makes the host's program the probe (`runDisplayProbe`).
inline constexpr std::string_view displayProbeOption = "--display-probe";

struct DisplayProbeRefusal {
  enum class Kind {
    // The display did not let the probe in: `reason` says why, in words
    // ("no X server answers there", "the X server refused the connection:
    // Invalid MIT-MAGIC-COOKIE-1 key", "it did not answer within 5 s",
    // "what answers there is not an X server").
    unreachable,
    // The probe did not end within the bound while XAUTHORITY names
    // something other than a regular file (a fifo, /dev/zero), which
    // libxcb reads without end: `reason` is that name.
    authorityNotAFile,
    // The caller's stop came first; the probe has ended.
    stopped,
    // How the probe ended cannot be told: waiting for it failed (with
    // SIGCHLD ignored, the kernel reaps it unasked), so its status is
    // none to read. `reason` says why.
    untold,
  };
  Kind kind;
  std::string reason;
};

// Something to wait on for the caller's stop: a descriptor that turns
// readable once the stop is asked for (-1 for none).
struct DisplayProbeOptions {
  std::filesystem::path program;
  std::chrono::milliseconds bound = displayProbeBound;
  int stopReadable = -1;
};

// Nothing when a client got in and its round trip was answered; otherwise
// why not. The probe has ended when this returns.
core::Expected<void, DisplayProbeRefusal> probeDisplay(const DisplayProbeOptions &options);

// Whether `bytes`, what a server sent in answer to a client's setup
// request (`size` of them), read as an X server's setup: protocol 11, and
// a first screen of a depth from 1 to 32 and a size, each length the
// sender gives checked against what it sent before what it places is
// read. What answers on a display's socket may send anything.
bool x11SetupReads(const std::uint8_t *bytes, std::size_t size);

// The probe's side, run by the program given `displayProbeOption` and the
// process id of the host that started it: connects to $DISPLAY, checks the
// setup, makes one round trip, and ends with a status that says how it
// went. Ends at once when its starter has already gone.
[[noreturn]] void runDisplayProbe(std::string_view starter);

} // namespace vesk::platform
