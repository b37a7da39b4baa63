#pragma once

// Reopen requests: starting the host again while it runs, for the same data
// folder, asks the running host to bring its window back instead of running
// a second host beside it. The later start hands its request over and ends;
// the running host is told of each request it receives.

#include <functional>
#include <string>
#include <string_view>

#include "core/Error.h"

namespace vesk::platform {

// Why a start could neither hand a request over nor take the requests on;
// the detail names the path or the system's reason.
enum class ReopenFailure {
  // The folder for the socket is missing, not a folder, or open to other
  // users or owned by another.
  notPrivate,
  // The socket's path does not fit a Unix socket address.
  pathTooLong,
  // Something that is not a socket has the socket's name.
  occupied,
  // A host holds the socket but did not take the request in time.
  notAnswering,
  // Another process held the lock that starts take turns on for longer
  // than a start waits for it.
  lockHeld,
  ioFailure,
};
std::string_view describe(ReopenFailure failure);
using ReopenError = core::Error<ReopenFailure>;

// The running host's half: the requests of later starts. Used on the
// executor its backend serves it on.
class ReopenRequests {
public:
  // What the host did for a request, in a word the later start reads (a
  // host without a window to show does something else for it); empty for
  // the request's own meaning, showing the window.
  using Handler = std::function<std::string()>;
  virtual ~ReopenRequests() = default;
  // From now until the object goes, calls `handler` once for each request
  // that a later start hands over.
  virtual void listen(Handler handler) = 0;
};

} // namespace vesk::platform
