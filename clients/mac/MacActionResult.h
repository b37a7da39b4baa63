#pragma once

// What a Mac control's operation answers: success, or the failure the
// controller is told about; and how a desktop's answer becomes one.

#include "core/Expected.h"
#include "domain/ControllerActionResult.h"
#include "platform/answers/DesktopAnswer.h"

namespace vesk::clients {

template <class T = void>
using MacActionResult = core::Expected<T, domain::ControllerActionError>;

inline core::Unexpected<domain::ControllerActionError> macFailure(domain::ControllerActionFailure failure) {
  return core::Unexpected(domain::ControllerActionError(failure));
}

// What the desktop answered a Mac control asked of it: a refusal is
// `failure`, with the sentence the desktop said it in where it said one,
// and input the host may not post is `permissionDenied`.
inline MacActionResult<> macResultOf(const platform::DesktopAnswer &answer, domain::ControllerActionFailure failure) {
  if (answer)
    return {};
  if (answer.error().kind == platform::DesktopRefusalKind::notPermitted)
    return macFailure(domain::ControllerActionFailure::permissionDenied);
  if (answer.error().kind == platform::DesktopRefusalKind::unavailable)
    return core::Unexpected(domain::ControllerActionError(failure, answer.error().detail));
  return macFailure(failure);
}

} // namespace vesk::clients
