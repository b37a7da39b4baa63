/*
 * Maps each reason a start can fail to a fixed sentence without the path or system reason, which
 * the error's detail carries.
 */
#include "platform/reopen/ReopenRequests.h"

namespace vesk::platform {

std::string_view describe(ReopenFailure failure) {
  switch (failure) {
  case ReopenFailure::notPrivate:
    return "The folder of the reopen socket is not private to this user";
  case ReopenFailure::pathTooLong:
    return "The path of the reopen socket is too long";
  case ReopenFailure::occupied:
    return "The name of the reopen socket is taken by something else";
  case ReopenFailure::notAnswering:
    return "The running host did not take the reopen request";
  case ReopenFailure::lockHeld:
    return "Another process holds the lock of the reopen socket";
  // Leaves the switch for the general sentence below, which also answers a value outside the
  // enumerators; without a default label, compilers can warn of an unhandled one.
  case ReopenFailure::ioFailure:
    break;
  }
  return "The reopen socket could not be used";
}

} // namespace vesk::platform
