/*
 * Gives each kind of refusal a fixed sentence, returned as a view of a string literal, so it stays
 * valid for the whole run.
 */
#include "platform/answers/DesktopAnswer.h"

namespace vesk::platform {

std::string_view describe(DesktopRefusalKind kind) {
  switch (kind) {
  case DesktopRefusalKind::unavailable:
    return "The desktop cannot do it now";
  case DesktopRefusalKind::refused:
    return "The desktop's service refused it";
  case DesktopRefusalKind::notPermitted:
    return "The host may not post the input that does it";
  case DesktopRefusalKind::notDone:
    return "The desktop did not do it";
  }
  // Reached only by a value outside the enumerators, such as a cast integer, which then reads as
  // notDone does.
  return "The desktop did not do it";
}

} // namespace vesk::platform
