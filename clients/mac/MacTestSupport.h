#pragma once

// Helpers for the Mac controls' tests: the diagnostics they record, and
// Dock preferences files written by libplist.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "core/Executor.h"
#include "observability/ObservabilityCenter.h"
#include "platform/systemlog/SimulatedSystemLog.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::clients::testing {

// A shared diagnostics center on the test's executor for the helper's life.
class MacDiagnostics {
public:
  explicit MacDiagnostics(core::ManualExecutor &executor)
      : executor_(executor),
        center_(std::make_shared<observability::ObservabilityCenter>(
            executor, executor, executor.clock().wallClock(), std::make_shared<platform::SimulatedSystemLog>(),
            platform::BundleInfo(), observability::ObservabilityRole::host, folder_ / "host.jsonl")) {
    observability::ObservabilityCenter::setShared(center_);
  }
  ~MacDiagnostics() { observability::ObservabilityCenter::setShared(nullptr); }
  MacDiagnostics(const MacDiagnostics &) = delete;
  MacDiagnostics &operator=(const MacDiagnostics &) = delete;

  // The failure codes of the diagnostics recorded so far
  // ("mac.applications.line245.error"), after running what is due.
  std::vector<std::string> codes() {
    executor_.runUntilIdle();
    std::vector<std::string> codes;
    for (const auto &event : center_->events())
      if (event.name == observability::ObservabilityEventName::diagnostic && event.failureCode)
        codes.emplace_back(event.failureCode->rawValue());
    return codes;
  }

private:
  vesk::testing::TemporaryDirectory folder_;
  core::ManualExecutor &executor_;
  std::shared_ptr<observability::ObservabilityCenter> center_;
};

// A Dock preferences file's bytes: each key holds tiles whose "tile-data"
// names the bundle identifier; binary unless asked for XML.
inline std::string dockPreferencesBytes(const std::vector<std::pair<std::string, std::vector<std::string>>> &lists,
                                        bool binary = true) {
  plist_t root = plist_new_dict();
  for (const auto &[key, identifiers] : lists) {
    plist_t tiles = plist_new_array();
    for (const auto &identifier : identifiers) {
      plist_t tileData = plist_new_dict();
      plist_dict_set_item(tileData, "bundle-identifier", plist_new_string(identifier.c_str()));
      plist_dict_set_item(tileData, "file-label", plist_new_string("label"));
      plist_t tile = plist_new_dict();
      plist_dict_set_item(tile, "tile-data", tileData);
      plist_dict_set_item(tile, "tile-type", plist_new_string("file-tile"));
      plist_array_append_item(tiles, tile);
    }
    plist_dict_set_item(root, key.c_str(), tiles);
  }
  char *bytes = nullptr;
  std::uint32_t length = 0;
  if (binary)
    plist_to_bin(root, &bytes, &length);
  else
    plist_to_xml(root, &bytes, &length);
  std::string out(bytes, length);
  if (binary)
    plist_to_bin_free(bytes);
  else
    plist_to_xml_free(bytes);
  plist_free(root);
  return out;
}

} // namespace vesk::clients::testing
