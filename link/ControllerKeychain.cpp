/*
 * Forwards credential calls to the platform key store, supplies the service name to file them
 * under and turns the store's errors into the link's own type. Nothing is cached, so each read
 * asks the store again.
 */
#include "link/ControllerKeychain.h"

#include "link/ControllerNetworkConstants.h"
#include "platform/bundle/BundleInfo.h"

namespace vesk::link {

std::string_view describe(ControllerKeychainFailure failure) {
  switch (failure) {
  case ControllerKeychainFailure::status:
    return "The controller credential could not be stored";
  }
  // Reached only by a value outside the enum; it keeps the function from ending without a result.
  return "The controller credential could not be stored";
}

std::string ControllerKeychain::service() {
  // Keys are filed by service name, so after the bundle's value changes, lookups under the new
  // name no longer find keys saved under the old one.
  return infoDictionaryString(platform::keychainServiceKey).value_or(std::string(defaultService));
}

std::optional<platform::SecretBytes> ControllerKeychain::read(std::string_view service,
                                                              std::string_view account) const {
  return store_.read(service, account);
}

core::Expected<void, ControllerKeychainError> ControllerKeychain::save(std::span<const std::uint8_t> key,
                                                                       std::string_view service,
                                                                       std::string_view account) {
  auto saved = store_.save(key, service, account);
  if (!saved)
    return core::Unexpected(ControllerKeychainError(saved.error()));
  return {};
}

void ControllerKeychain::remove(std::string_view service, std::string_view account) {
  store_.remove(service, account);
}

} // namespace vesk::link
