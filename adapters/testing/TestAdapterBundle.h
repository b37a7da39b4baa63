#pragma once

// The test adapter's bundle in a temporary folder: the program copied in
// (links are refused in bundles), its manifest and scenario, approved by
// digest; or the same bundle with a /bin/sh script or any bytes as its
// executable. Its data folder sits beside it, with the adapter's log.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/AdapterBundleStore.h"
#include "adapters/testing/AdapterTestSupport.h"
#include "test_support/BuildPaths.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::adapters::testing {

class TestAdapterBundle {
public:
  // `executable` is the manifest's path of the program in the bundle.
  explicit TestAdapterBundle(const nlohmann::json &scenario = nlohmann::json::object(),
                             std::string clientID = "com.example.tool", std::string executable = "bin/adapter")
      : manifest_(sampleAdapterManifest(std::move(clientID))) {
    manifest_.executable = std::move(executable);
    std::filesystem::create_directories(bundle());
    std::filesystem::create_directories(dataDirectory());
    std::filesystem::create_directories((bundle() / manifest_.executable).parent_path());
    std::filesystem::copy_file(vesk::testing::buildPath("VESK_TEST_ADAPTER"), bundle() / manifest_.executable,
                               std::filesystem::copy_options::overwrite_existing);
    writeBytes(bundle() / "adapter.json", manifestText(manifest_));
    setScenario(scenario);
  }

  // The executable replaced by a script ("#!/bin/sh" prepended) or bytes.
  void useScript(const std::string &body) { writeBytes(bundle() / manifest_.executable, "#!/bin/sh\n" + body + "\n", 0755); }
  void useExecutableBytes(const std::string &bytes) { writeBytes(bundle() / manifest_.executable, bytes, 0755); }
  void setScenario(const nlohmann::json &scenario) { writeBytes(bundle() / "scenario.json", scenario.dump()); }

  const std::filesystem::path &root() const { return temporary_.path(); }
  std::filesystem::path bundle() const { return temporary_ / "tool.vesknimboclient"; }
  std::filesystem::path dataDirectory() const { return temporary_ / "Adapter Data" / "com.example.tool"; }
  const AdapterBundleManifest &manifest() const { return manifest_; }
  std::string clientID() const { return manifest_.client.id.rawValue; }

  // Loaded as the store loads it, approved for its digest now.
  InstalledAdapter installed(bool approved = true) const {
    auto loaded = AdapterBundleStore::loadBundle(bundle(), {});
    if (!loaded)
      throw std::runtime_error(loaded.error().description());
    loaded->isApproved = approved;
    return *loaded;
  }

  // The adapter's log: its launches and every line it received.
  std::vector<nlohmann::json> log() const { return testAdapterLog(dataDirectory()); }
  std::vector<nlohmann::json> launches() const { return entriesWith("pid"); }
  // The messages received, parsed.
  std::vector<nlohmann::json> received() const {
    std::vector<nlohmann::json> messages;
    for (const auto &entry : entriesWith("received"))
      messages.push_back(nlohmann::json::parse(entry["received"].get<std::string>(), nullptr, false));
    return messages;
  }

private:
  std::vector<nlohmann::json> entriesWith(const char *key) const {
    std::vector<nlohmann::json> found;
    for (auto &entry : log())
      if (entry.contains(key))
        found.push_back(std::move(entry));
    return found;
  }

  vesk::testing::TemporaryDirectory temporary_;
  AdapterBundleManifest manifest_;
};

} // namespace vesk::adapters::testing
