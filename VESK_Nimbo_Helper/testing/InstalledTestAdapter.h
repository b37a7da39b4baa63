#pragma once

// The test adapter installed, approved and enabled in a home folder that
// the host program is run in (XDG_DATA_HOME and XDG_CONFIG_HOME below it,
// as ProgramProcess sets them): the bundle under the support folder's
// "Adapters", its digest in "approvals.json", and its id in the settings'
// enabled list, so that the program starts it at launch. Its data folder,
// where it keeps its log, is the host's "Adapter Data" for its id. Needs
// vesk_adapters_testing (the test adapter's path).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/AdapterApprovals.h"
#include "adapters/AdapterBundleStore.h"
#include "adapters/testing/AdapterTestSupport.h"
#include "test_support/BuildPaths.h"

namespace vesk::host::testing {

// A ready state of the test adapter's client, as its scenario answers it:
// one idle document, "doc-1".
inline nlohmann::json testAdapterSnapshot(std::uint64_t sequence, const std::string &detail,
                                          const std::string &clientID = "com.example.tool") {
  nlohmann::json resource = {{"id", "doc-1"},         {"title", "Document"}, {"subtitle", "Open"},
                             {"updatedAt", 700'000'000.0}, {"phase", "idle"}, {"metadata", nlohmann::json::object()}};
  return {{"clientID", clientID},   {"servicePhase", "ready"},   {"detail", detail},
          {"resources", nlohmann::json::array({resource})}, {"behaviorStates", nlohmann::json::object()},
          {"mappingRevision", 1},   {"sequence", sequence}};
}

class InstalledTestAdapter {
public:
  // `scenario` as the test adapter reads it ("scenario.json" in its bundle).
  InstalledTestAdapter(const std::filesystem::path &home, const nlohmann::json &scenario,
                       const std::string &clientID = "com.example.tool")
      : InstalledTestAdapter(home, scenario, adapters::testing::sampleAdapterManifest(clientID)) {}

  // With a manifest of the test's own, such as the sample one changed.
  InstalledTestAdapter(const std::filesystem::path &home, const nlohmann::json &scenario,
                       adapters::AdapterBundleManifest manifest)
      : manifest_(std::move(manifest)), support_(home / "data" / "VESK Nimbo") {
    const std::string clientID = manifest_.client.id.rawValue;
    const auto bundle = support_ / "Adapters" / (clientID + ".vesknimboclient");
    std::filesystem::create_directories((bundle / manifest_.executable).parent_path());
    std::filesystem::copy_file(vesk::testing::buildPath("VESK_TEST_ADAPTER"), bundle / manifest_.executable,
                               std::filesystem::copy_options::overwrite_existing);
    adapters::testing::writeBytes(bundle / "adapter.json", adapters::testing::manifestText(manifest_));
    adapters::testing::writeBytes(bundle / "scenario.json", scenario.dump());
    auto loaded = adapters::AdapterBundleStore::loadBundle(bundle, {});
    if (!loaded)
      throw std::runtime_error(loaded.error().description());
    adapters::testing::writeBytes(support_ / "Adapters" / "approvals.json",
                                  adapters::writeAdapterApprovals({{clientID, loaded->digest}}));
    adapters::testing::writeBytes(home / "config" / "vesk-nimbo" / "com.tarnel.vesknimbo.helper.json",
                                  nlohmann::json({{"externalAdapters.enabledClientIDs", {clientID}}}).dump());
  }

  const adapters::AdapterBundleManifest &manifest() const { return manifest_; }
  std::string clientID() const { return manifest_.client.id.rawValue; }
  std::filesystem::path dataDirectory() const { return support_ / "Adapter Data" / clientID(); }

  // The adapter's log: one entry per launch (with its "pid") and one per
  // line it received.
  std::vector<nlohmann::json> log() const { return adapters::testing::testAdapterLog(dataDirectory()); }
  std::vector<int> launchedProcessIDs() const { return adapters::testing::testAdapterProcessIDs(dataDirectory()); }

private:
  adapters::AdapterBundleManifest manifest_;
  std::filesystem::path support_;
};

} // namespace vesk::host::testing
