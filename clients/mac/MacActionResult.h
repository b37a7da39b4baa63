#pragma once

// What a Mac control's operation answers: success, or the failure the
// controller is told about.

#include "core/Expected.h"
#include "domain/ControllerActionResult.h"

namespace vesk::clients {

template <class T = void>
using MacActionResult = core::Expected<T, domain::ControllerActionError>;

inline core::Unexpected<domain::ControllerActionError> macFailure(domain::ControllerActionFailure failure) {
  return core::Unexpected(domain::ControllerActionError(failure));
}

} // namespace vesk::clients
