/*
 * Asks the reader for a fresh reading and reduces it to yes or no for one window, or the reading's
 * error.
 */
#include "platform/frontwindow/FrontWindow.h"

#include <utility>

namespace vesk::platform {

void readWhetherStillInFront(FrontWindowReader &reader, std::string window,
                             std::function<void(const StillInFront &answer)> answer) {
  // The reading comes after this call returns, so the callback owns both.
  reader.read([window = std::move(window), answer = std::move(answer)](const FrontWindowRead &read) {
    // A reading that found no window answers false, not an error.
    if (!read)
      answer(core::Unexpected(read.error()));
    else
      answer(read->has_value() && (*read)->window == window);
  });
}

} // namespace vesk::platform
