// The host program as the system would run it with too few processes left
// for its user: every serial queue whose label is listed in
// VESK_TEST_REFUSED_QUEUES (labels separated by ";", "*" for all) is
// refused as the system refuses a thread (EAGAIN). For the tests of what a
// refused thread fails, and of what it leaves alone.

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "VESK_Nimbo_Helper/app/VESK_Nimbo_HelperApp.h"

int main(int argc, char **argv) {
  std::set<std::string> refused;
  if (const char *listed = std::getenv("VESK_TEST_REFUSED_QUEUES")) {
    std::istringstream labels(listed);
    for (std::string label; std::getline(labels, label, ';');)
      refused.insert(label);
  }
  return vesk::host::runHostApplication(argc, argv, [refused](std::string label) -> vesk::core::QueueMade {
    if (refused.contains("*") || refused.contains(label))
      return vesk::core::Unexpected(vesk::core::ThreadRefused{EAGAIN});
    return vesk::core::makeSerialQueue(std::move(label));
  });
}
