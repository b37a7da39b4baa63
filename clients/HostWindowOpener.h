#pragma once

// The holder of the function that brings up the host's own window. The
// window registers the function once it exists; until then the holder has
// none, and asking it to open does nothing. Confined to the main executor.

#include <functional>
#include <utility>

namespace vesk::clients {

class HostWindowOpener {
public:
  // Replaces any function registered before; an empty one unregisters.
  void registerOpener(std::function<void()> open) { open_ = std::move(open); }
  bool hasOpener() const { return static_cast<bool>(open_); }
  // Calls the registered function; false when there is none.
  bool open() const {
    if (!open_)
      return false;
    open_();
    return true;
  }

private:
  std::function<void()> open_;
};

} // namespace vesk::clients
