#pragma once

// What the controller tool keeps beside its keys: the document
// "controller.json" in its store folder, holding the paired-host registry
// under the registry's own storage key, the preferences under
// "controllerPreferences", and what the tool remembers for itself under
// "controllerTool".

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "controller/ControllerPreferences.h"
#include "controller/HostRegistry.h"
#include "core/Expected.h"
#include "core/JsonFwd.h"
#include "core/Time.h"
#include "platform/settings/FileUserDefaults.h"

namespace vesk::controller {

struct ToolHostEndpoint {
  std::string address;
  std::uint16_t port = 0;

  friend bool operator==(const ToolHostEndpoint &, const ToolHostEndpoint &) = default;
};
VESK_JSON_CODABLE(ToolHostEndpoint);

// A device's last pairing: with which host, and when.
struct ToolPairing {
  std::string hostID;
  core::Date pairedAt;

  friend bool operator==(const ToolPairing &, const ToolPairing &) = default;
};
VESK_JSON_CODABLE(ToolPairing);

// What a controller would know without being told each time: the name each
// device paired under (its hello repeats it), where each host was last
// reached, and each device's last pairing (a refusal of its key just after
// it is tried again). Read tolerantly: a missing part is empty.
struct ToolMemory {
  std::map<std::string, std::string> deviceNames;        // by device id
  std::map<std::string, ToolHostEndpoint> lastEndpoints; // by host id
  std::map<std::string, ToolPairing> pairings;           // by device id

  friend bool operator==(const ToolMemory &, const ToolMemory &) = default;
};
VESK_JSON_CODABLE(ToolMemory);

class ControllerToolStore {
public:
  explicit ControllerToolStore(const std::filesystem::path &folder);

  static constexpr std::string_view documentName = "controller.json";
  static constexpr std::string_view preferencesKey = "controllerPreferences";
  static constexpr std::string_view memoryKey = "controllerTool";

  // The stored registry as written (not normalised); an empty one when none
  // is stored; the reason when the stored one does not decode, which the
  // caller leaves as it is.
  core::Expected<HostRegistry, json::CodingError> hostRegistry() const;
  // Writes the registry; the reason when the document could not be written.
  std::optional<std::string> saveHostRegistry(const HostRegistry &registry);

  // The stored preferences, read tolerantly; the defaults when none are
  // stored; the reason when the stored ones do not decode.
  core::Expected<ControllerPreferences, json::CodingError> preferences() const;
  std::optional<std::string> savePreferences(const ControllerPreferences &preferences);

  // What the tool remembers; empty when nothing is stored or what is stored
  // does not decode (it only saves typing).
  ToolMemory memory() const;
  std::optional<std::string> saveMemory(const ToolMemory &memory);

  const std::filesystem::path &path() const { return defaults_.path(); }

private:
  std::optional<std::string> save(std::string_view key, const json::Value &value);

  platform::FileUserDefaults defaults_;
};

} // namespace vesk::controller
