#pragma once

// What the controller tool keeps beside its keys: the document
// "controller.json" in its store folder, holding the paired-host registry
// under the registry's own storage key and the preferences under
// "controllerPreferences".

#include <filesystem>
#include <optional>
#include <string>

#include "controller/ControllerPreferences.h"
#include "controller/HostRegistry.h"
#include "core/Expected.h"
#include "core/JsonFwd.h"
#include "platform/settings/FileUserDefaults.h"

namespace vesk::controller {

class ControllerToolStore {
public:
  explicit ControllerToolStore(const std::filesystem::path &folder);

  static constexpr std::string_view documentName = "controller.json";
  static constexpr std::string_view preferencesKey = "controllerPreferences";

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

  const std::filesystem::path &path() const { return defaults_.path(); }

private:
  std::optional<std::string> save(std::string_view key, const json::Value &value);

  platform::FileUserDefaults defaults_;
};

} // namespace vesk::controller
