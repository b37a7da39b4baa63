#include "VESK_Nimbo_Helper/window/ControllerPairing.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "VESK_Nimbo_Helper/HelperServer.h"
#include "core/Unicode.h"

namespace vesk::window {

std::string formatPairingCode(std::string_view code) {
  if (!core::unicode::isValidUtf8(code))
    return std::string(code);
  auto scalars = core::unicode::scalars(code);
  if (scalars.size() != 6)
    return std::string(code);
  return core::unicode::fromScalars({scalars.begin(), scalars.begin() + 3}) + " " +
         core::unicode::fromScalars({scalars.begin() + 3, scalars.end()});
}

std::string pairingCountdownText(core::Date expiresAt, core::Date now) {
  double left = std::ceil((expiresAt - now).count());
  // The distant past of an expired code, or a clock set back far: the
  // text stays within the range of a count of seconds.
  long long seconds = left > 0 ? static_cast<long long>(std::min(left, 1e15)) : 0;
  std::string text = std::to_string(seconds / 60) + ":";
  if (seconds % 60 < 10)
    text += "0";
  return text + std::to_string(seconds % 60);
}

void regeneratePairingCode(host::HelperServer &server) {
  server.openPairing();
  server.syncPairingState();
  if (server.hasListener())
    server.startListener();
}

} // namespace vesk::window
