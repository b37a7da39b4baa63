#include "VESK_Nimbo_Helper/VESK_Nimbo_HelperApp.h"

#include <csignal>
#include <iostream>
#include <memory>

#include "core/EventLoop.h"
#include "observability/ObservabilityCenter.h"
#include "platform/BundleInfo.h"
#include "platform/SyslogSystemLog.h"
#include "platform/UserDefaults.h"

namespace vesk::host {

int runHostApplication(int, char **) {
  platform::BundleInfo bundle = platform::mainBundle();
  std::string identifier = bundle.identifier().value_or("com.tarnel.vesknimbo.helper");
  platform::FileUserDefaults defaults(platform::FileUserDefaults::defaultPath(identifier));

  core::EventLoop loop;
  core::SerialQueue journalQueue("com.tarnel.vesknimbo.observability.journal");
  // Declared after the executors it posts to, so that it goes first.
  auto center = std::make_shared<observability::ObservabilityCenter>(
      loop, journalQueue, core::systemWallClock(), std::make_shared<platform::SyslogSystemLog>(),
      bundle);
  observability::ObservabilityCenter::setShared(center);

  const auto &journal = center->journal().fileURL();
  std::cout << bundle.string(platform::bundleDisplayNameKey).value_or("VESK Nimbo Host") << " "
            << bundle.string(platform::bundleShortVersionKey).value_or("?") << " ("
            << bundle.string(platform::bundleVersionKey).value_or("?") << ")\n"
            << "Diagnostics journal: "
            << (journal ? journal->string() : "none (no private folder for it)") << "\n"
            << "Settings: " << defaults.path().string() << "\n"
            << "Running; press Ctrl-C to quit." << std::endl;

  loop.run({SIGINT, SIGTERM});
  observability::ObservabilityCenter::setShared(nullptr);
  std::cout << "Stopped." << std::endl;
  return 0;
}

} // namespace vesk::host
