#pragma once

// A ChatGPT application bundle in a temporary folder, carrying the fake
// Codex runtime, registered with a simulated workspace; and readers of what
// the fake recorded.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/Executor.h"
#include "core/JsonCoding.h"
#include "domain/ClientValue.h"
#include "platform/simulated/SimulatedProcesses.h"
#include "platform/simulated/SimulatedWorkspace.h"
#include "test_support/BuildPaths.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::clients::codex::testing {

class FakeCodexBundle {
public:
  FakeCodexBundle() : workspace_(processes_, main_) {
    std::filesystem::create_directories(resources());
  }

  std::filesystem::path bundle() const { return folder_ / "ChatGPT.app"; }
  std::filesystem::path resources() const { return bundle() / "Contents" / "Resources"; }
  std::filesystem::path runtime() const { return resources() / "codex"; }
  const std::filesystem::path &folder() const { return folder_.path(); }
  platform::SimulatedWorkspace &workspace() { return workspace_; }

  // Registers the bundle, as an installed application does.
  void install() {
    processes_.install("com.openai.codex", bundle(), platform::BundleInfo());
  }
  // Copies the fake to `at` (the runtime's place by default); its script
  // and records go beside it.
  void copyFake(const std::filesystem::path &at) {
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::copy_file(vesk::testing::buildPath("VESK_FAKE_CODEX_APP_SERVER"), at,
                               std::filesystem::copy_options::overwrite_existing);
    fakeFolder_ = at.parent_path();
  }
  void installFake() {
    copyFake(runtime());
    install();
  }
  void writeScript(const std::string &text) {
    std::ofstream(fakeFolder_ / "fake-script.json", std::ios::trunc) << text;
  }

  // Each line the fake recorded in `name`, read as JSON.
  std::vector<domain::ClientValue> records(const std::string &name) const {
    std::vector<domain::ClientValue> values;
    std::ifstream in(fakeFolder_ / name);
    for (std::string line; std::getline(in, line);) {
      auto value = json::decode<domain::ClientValue>(line);
      EXPECT_TRUE(value) << line;
      if (value)
        values.push_back(*value);
    }
    return values;
  }
  std::vector<domain::ClientValue> received() const { return records("fake-received.jsonl"); }
  // The app-server runs (not the --version ones).
  std::vector<domain::ClientValue> serverLaunches() const {
    std::vector<domain::ClientValue> servers;
    for (auto &launch : records("fake-launches.jsonl"))
      if (launch.asObject()->at("arguments").asArray()->size() == 2)
        servers.push_back(launch);
    return servers;
  }
  std::size_t runs() const { return records("fake-launches.jsonl").size(); }

private:
  vesk::testing::TemporaryDirectory folder_;
  std::filesystem::path fakeFolder_ = resources();
  core::ManualExecutor main_;
  platform::SimulatedProcesses processes_;
  platform::SimulatedWorkspace workspace_;
};

inline domain::ClientValue jsonValue(const std::string &text) {
  auto value = json::decode<domain::ClientValue>(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : domain::ClientValue::null();
}

} // namespace vesk::clients::codex::testing
