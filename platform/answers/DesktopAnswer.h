#pragma once

// How a desktop answers a request to carry something out by its own means
// (one of its commands, a media key, a change of the sound): every desktop
// does it its own way or says why it cannot, never "not me: do it another
// way".
//
// A request answers at once: done (or on its way to the service that does
// it), or refused. A caller that waits for the service passes `answered`:
// after an answer of done it hears once more, whether the service did it
// (at once, before the request returns, where nothing is left to wait
// for); after a refusal, never. A caller that does not wait passes none,
// and a refusal the service gives later goes to the desktop's later
// failures (DesktopFailures). Where `answered` is called is the request's
// to say.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/Error.h"

namespace vesk::platform {

enum class DesktopRefusalKind {
  // This desktop has no way to do it now, or its service refused: the
  // detail is the sentence a person reads ("Show desktop is not available:
  // ...", "logind refused to lock the screen: ...").
  unavailable,
  // The service that does it would not take it and says no more (the sound
  // server's sink went).
  refused,
  // The host is not trusted to post the input that does it.
  notPermitted,
  // The input that does it could not be made or posted, or the application
  // that does it did not open.
  notDone,
};
std::string_view describe(DesktopRefusalKind kind);

using DesktopRefusal = core::Error<DesktopRefusalKind>;
using DesktopAnswer = core::Expected<void, DesktopRefusal>;
using DesktopAnswered = std::function<void(DesktopAnswer answer)>;

inline core::Unexpected<DesktopRefusal> desktopRefusal(DesktopRefusalKind kind, std::string detail = {}) {
  return core::Unexpected(DesktopRefusal(kind, std::move(detail)));
}

// A request's one outcome for a caller that waits: its refusal at once, or
// what it says later. `request` is given the answer to pass on.
inline void awaitDesktopAnswer(const std::function<DesktopAnswer(DesktopAnswered answered)> &request,
                               DesktopAnswered answered) {
  auto waiting = std::make_shared<DesktopAnswered>(std::move(answered));
  auto sent = request([waiting](DesktopAnswer answer) { (*waiting)(std::move(answer)); });
  if (!sent)
    (*waiting)(std::move(sent));
}

} // namespace vesk::platform
