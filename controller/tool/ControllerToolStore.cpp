#include "controller/tool/ControllerToolStore.h"

#include "core/JsonCoding.h"

namespace vesk::controller {

ControllerToolStore::ControllerToolStore(const std::filesystem::path &folder) : defaults_(folder / documentName) {}

core::Expected<HostRegistry, json::CodingError> ControllerToolStore::hostRegistry() const {
  auto stored = defaults_.value(HostRegistry::storageKey);
  if (!stored)
    return HostRegistry{};
  return json::fromValue<HostRegistry>(*stored);
}

std::optional<std::string> ControllerToolStore::saveHostRegistry(const HostRegistry &registry) {
  auto value = json::toValue(registry);
  if (!value)
    return value.error().message();
  defaults_.setValue(HostRegistry::storageKey, *value);
  if (auto failure = defaults_.lastWriteError())
    return failure->message();
  return std::nullopt;
}

} // namespace vesk::controller
