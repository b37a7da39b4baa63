#include "VESK_Nimbo_Helper/VESK_Nimbo_HelperApp.h"

#include <csignal>
#include <iostream>

#include "core/EventLoop.h"
#include "platform/BundleInfo.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

namespace vesk::host {

int runHostApplication(int, char **) {
  platform::BundleInfo bundle = platform::mainBundle();
  std::string identifier = bundle.identifier().value_or("com.tarnel.vesknimbo.helper");
  bool isDevelopment = identifier.find(".dev") != std::string::npos;
  auto journal = platform::applicationSupportDirectory() /
                 (isDevelopment ? "VESK Nimbo Dev" : "VESK Nimbo") / "Diagnostics" / "host.jsonl";
  platform::FileUserDefaults defaults(platform::FileUserDefaults::defaultPath(identifier));

  std::cout << bundle.string(platform::bundleDisplayNameKey).value_or("VESK Nimbo Host") << " "
            << bundle.string(platform::bundleShortVersionKey).value_or("?") << " ("
            << bundle.string(platform::bundleVersionKey).value_or("?") << ")\n"
            << "Diagnostics journal: " << journal.string() << "\n"
            << "Settings: " << defaults.path().string() << "\n"
            << "Running; press Ctrl-C to quit." << std::endl;

  core::EventLoop loop;
  loop.run({SIGINT, SIGTERM});
  std::cout << "Stopped." << std::endl;
  return 0;
}

} // namespace vesk::host
