/*
 * Gives each store failure its fixed sentence for people, to which an error's detail may be added.
 */
#include "adapters/AdapterBundleStoreError.h"

namespace vesk::adapters {

std::string_view describe(AdapterBundleStoreFailure failure) {
  using F = AdapterBundleStoreFailure;
  // There is no default case, so a compiler that checks switches over enums can point out a new
  // failure without a text.
  switch (failure) {
  case F::invalidManifest:
    return "The adapter manifest is invalid";
  case F::invalidExtension:
    return "Choose a .vesknimboclient adapter bundle";
  case F::missingManifest:
    return "The adapter bundle has no adapter.json manifest";
  case F::bundleTooLarge:
    return "The adapter bundle exceeds 64 MB";
  case F::symbolicLink:
    return "Adapter bundles may not contain symbolic links";
  case F::executableUnavailable:
    return "The adapter executable is missing or is not executable";
  case F::duplicateClient:
    return "Another installed adapter uses this client ID";
  case F::notInstalled:
    return "The adapter is not installed";
  case F::fileFailure:
    return "The adapter's files could not be read or written";
  }
  // Reached only by a value that is none of the enumerators.
  return "The adapter's files could not be read or written";
}

} // namespace vesk::adapters
