/*
 * Checks the version lookup's fallbacks with a table of bundles built in memory, then the overload
 * without arguments by replacing the process-wide main bundle.
 */
#include "VESK_Nimbo_Helper/HostSoftwareVersion.h"

#include <gtest/gtest.h>

namespace {

using vesk::domain::ControllerSoftwareVersion;
using vesk::host::hostSoftwareVersion;
namespace platform = vesk::platform;
using Info = platform::InfoValue;

TEST(HostSoftwareVersion, ReadsTheBundleAndFallsBackForMissingOrNonTextValues) {
  const Info missing{};
  // Present but not text: the third case expects the same fallbacks for it as for a missing value.
  const Info number{Info::Kind::other, ""};
  auto text = [](std::string value) { return Info{Info::Kind::string, std::move(value)}; };
  struct Case {
    Info version;
    Info build;
    ControllerSoftwareVersion expected;
  };
  // The last row holds empty text, which counts as present, so the version stays empty and does
  // not become "Unknown".
  const Case cases[] = {
      {text("2.0"), text("17"), {"2.0", "17"}},
      {missing, text("17"), {"Unknown", "17"}},
      {number, number, {"Unknown", ""}},
      {text("2.0"), missing, {"2.0", ""}},
      {text(""), text(""), {"", ""}},
  };
  for (const auto &c : cases) {
    platform::BundleInfo bundle;
    bundle.setValue(platform::bundleShortVersionKey, c.version);
    bundle.setValue(platform::bundleVersionKey, c.build);
    EXPECT_EQ(hostSoftwareVersion(bundle), c.expected)
        << c.expected.version << "/" << c.expected.build;
  }
}

TEST(HostSoftwareVersion, WithoutABundleReadsTheMainBundle) {
  platform::setMainBundle(platform::BundleInfo::withStrings(
      {{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "88"}}));
  EXPECT_EQ(hostSoftwareVersion(), (ControllerSoftwareVersion{"1.4", "88"}));
  // The empty bundle tests the fallbacks and also keeps "1.4" and "88" from staying behind in the
  // main bundle.
  platform::setMainBundle(platform::BundleInfo());
  EXPECT_EQ(hostSoftwareVersion(), (ControllerSoftwareVersion{"Unknown", ""}));
}

} // namespace
