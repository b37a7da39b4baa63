/*
 * Turns three typed values into JSON and back, each under its own key of one settings document. A
 * load looks its key up and decodes what it finds, and an absent key yields an empty or default
 * value instead of an error. A save encodes first and passes the result to one shared write step;
 * an empty optional means success, a string is the reason for failure.
 */
#include "controller/tool/ControllerToolStore.h"

#include "core/JsonCoding.h"

namespace vesk::controller {

VESK_JSON_FIELDS(ToolHostEndpoint, address, port)
VESK_JSON_FIELDS(ToolPairing, hostID, pairedAt)

void encodeJson(json::Value &out, const ToolMemory &value) {
  // These names must stay equal to those decodeJson reads: a part renamed on one side only would
  // count as missing there, not as an error.
  json::ObjectWriter(out)
      .field("deviceNames", value.deviceNames)
      .field("lastEndpoints", value.lastEndpoints)
      .field("pairings", value.pairings);
}

void decodeJson(const json::Value &in, ToolMemory &value) {
  json::ObjectReader(in)
      .fieldIfPresent("deviceNames", value.deviceNames)
      .fieldIfPresent("lastEndpoints", value.lastEndpoints)
      .fieldIfPresent("pairings", value.pairings);
}

ControllerToolStore::ControllerToolStore(const std::filesystem::path &folder) : defaults_(folder / documentName) {}

core::Expected<HostRegistry, json::CodingError> ControllerToolStore::hostRegistry() const {
  auto stored = defaults_.value(HostRegistry::storageKey);
  if (!stored)
    return HostRegistry{};
  return json::fromValue<HostRegistry>(*stored);
}

std::optional<std::string> ControllerToolStore::saveHostRegistry(const HostRegistry &registry) {
  auto value = json::toValue(registry);
  // Returning here keeps a failed encoding away from the document, so the value stored before
  // stays.
  if (!value)
    return value.error().message();
  return save(HostRegistry::storageKey, *value);
}

core::Expected<ControllerPreferences, json::CodingError> ControllerToolStore::preferences() const {
  auto stored = defaults_.value(preferencesKey);
  if (!stored)
    return ControllerPreferences::defaultPreferences();
  return json::fromValue<ControllerPreferences>(*stored);
}

std::optional<std::string> ControllerToolStore::savePreferences(const ControllerPreferences &preferences) {
  auto value = json::toValue(preferences);
  if (!value)
    return value.error().message();
  return save(preferencesKey, *value);
}

ToolMemory ControllerToolStore::memory() const {
  auto stored = defaults_.value(memoryKey);
  if (!stored)
    return {};
  auto memory = json::fromValue<ToolMemory>(*stored);
  // The decoding error is dropped here, so a caller that saves this empty result replaces the
  // unreadable value.
  return memory ? *memory : ToolMemory{};
}

std::optional<std::string> ControllerToolStore::saveMemory(const ToolMemory &memory) {
  auto value = json::toValue(memory);
  if (!value)
    return value.error().message();
  return save(memoryKey, *value);
}

std::optional<std::string> ControllerToolStore::save(std::string_view key, const json::Value &value) {
  defaults_.setValue(key, value);
  // Asked only after setValue, so that the answer covers this write.
  if (auto failure = defaults_.lastWriteError())
    return failure->message();
  return std::nullopt;
}

} // namespace vesk::controller
