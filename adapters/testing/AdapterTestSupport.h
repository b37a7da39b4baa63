#pragma once

// Adapter bundles for tests: a manifest that passes every rule, and a
// bundle folder written from one, with a shell script or any bytes as its
// executable.

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/types.h>

#include "adapters/AdapterBundleManifest.h"
#include "core/JsonCoding.h"

namespace vesk::adapters::testing {

inline AdapterBundleManifest sampleAdapterManifest(std::string clientID = "com.example.tool",
                                                   std::string displayName = "Example Tool") {
  AdapterBundleManifest manifest;
  manifest.bundleSchemaVersion = 1;
  manifest.adapterProtocolVersion = 1;
  manifest.adapterVersion = "1.0.0";
  manifest.executable = "bin/adapter";
  domain::ClientManifest &client = manifest.client;
  client.id = domain::ClientID(std::move(clientID));
  client.displayName = std::move(displayName);
  client.subtitle = "An example";
  client.symbol = "hammer";
  client.surfaceStyle = domain::ControllerSurfaceStyle::application;
  domain::ControlBehaviorDescriptor open;
  open.id = "tool.open";
  open.title = "Open";
  open.description = "Opens the tool";
  open.symbol = "arrow.up";
  open.compatibleControlTypes = {domain::ControlType::acrylicKey, domain::ControlType::commandKey};
  client.behaviors = {open};
  client.defaultAssignments = {{domain::ControlID::acrylic0, domain::ControlBehaviorAssignment("tool.open")}};
  domain::ClientSettingDescriptor mode;
  mode.id = "tool.mode";
  mode.title = "Mode";
  mode.kind = domain::ClientSettingKind::choice;
  mode.options = {domain::ClientOption{"fast", "Fast", std::nullopt, true}};
  client.settings = {mode};
  return manifest;
}

// The test adapter's log in its data folder ("log.jsonl"): one entry per
// launch, with its "pid", and one per line it received.
inline std::vector<nlohmann::json> testAdapterLog(const std::filesystem::path &dataFolder) {
  std::vector<nlohmann::json> entries;
  std::ifstream in(dataFolder / "log.jsonl");
  for (std::string line; std::getline(in, line);)
    if (auto entry = nlohmann::json::parse(line, nullptr, false); entry.is_object())
      entries.push_back(std::move(entry));
  return entries;
}

// The process ids of the test adapter's launches, from its log.
inline std::vector<int> testAdapterProcessIDs(const std::filesystem::path &dataFolder) {
  std::vector<int> ids;
  for (const auto &entry : testAdapterLog(dataFolder))
    if (entry.contains("pid"))
      ids.push_back(entry["pid"].get<int>());
  return ids;
}

// The live processes, anywhere, whose environment names `dataFolder` as
// the adapter's: the adapter and all it started, setsid or not. Process ids
// as this process sees them, where a sandboxed adapter's log has its own.
inline std::vector<pid_t> adapterProcesses(const std::filesystem::path &dataFolder) {
  const std::string entry = "VESK_NIMBO_ADAPTER_DATA_DIR=" + dataFolder.string();
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto &process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat(process.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z')
      continue; // gone, or ended and waiting for its parent
    std::ifstream file(process.path() / "environ");
    std::string environment((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (std::size_t start = 0; start < environment.size();) {
      const auto end = std::min(environment.find('\0', start), environment.size());
      if (environment.compare(start, end - start, entry) == 0) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      start = end + 1;
    }
  }
  return found;
}

inline void writeBytes(const std::filesystem::path &path, const std::string &bytes, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

inline std::string manifestText(const AdapterBundleManifest &manifest) {
  return json::encode(manifest, json::Style::wire).value();
}

// The bundle folder with "adapter.json" and, at the manifest's executable
// path, `executable` (a "#!/bin/sh" script by default) with mode 0755.
inline std::filesystem::path writeAdapterBundle(const std::filesystem::path &folder,
                                                const AdapterBundleManifest &manifest,
                                                const std::string &executable = "#!/bin/sh\nexit 0\n") {
  std::filesystem::create_directories(folder);
  writeBytes(folder / "adapter.json", manifestText(manifest));
  writeBytes(folder / manifest.executable, executable, 0755);
  return folder;
}

} // namespace vesk::adapters::testing
