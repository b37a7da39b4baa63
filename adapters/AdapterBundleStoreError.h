#pragma once

// Why the bundle store refused a bundle or an operation. The store's own
// refusals have one fixed text each; a failure of the file system passes
// through unchanged, as `fileFailure` carrying its FileError.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/EnumNames.h"
#include "core/Error.h"
#include "platform/files/Files.h"

namespace vesk::adapters {

enum class AdapterBundleStoreFailure {
  invalidManifest, // the detail says why: a reading error, a rule's name, or a stale approval
  invalidExtension,
  missingManifest,
  bundleTooLarge,
  symbolicLink,
  executableUnavailable,
  duplicateClient, // raised by no operation: an install over an installed id replaces it
  notInstalled,
  fileFailure, // the file system's own failure, in `fileError`
};

constexpr auto enumNames(AdapterBundleStoreFailure) {
  using F = AdapterBundleStoreFailure;
  using N = core::EnumName<F>;
  return std::array{N{F::invalidManifest, "invalidManifest"},
                    N{F::invalidExtension, "invalidExtension"},
                    N{F::missingManifest, "missingManifest"},
                    N{F::bundleTooLarge, "bundleTooLarge"},
                    N{F::symbolicLink, "symbolicLink"},
                    N{F::executableUnavailable, "executableUnavailable"},
                    N{F::duplicateClient, "duplicateClient"},
                    N{F::notInstalled, "notInstalled"},
                    N{F::fileFailure, "fileFailure"}};
}

std::string_view describe(AdapterBundleStoreFailure failure);

struct AdapterBundleStoreError : core::Error<AdapterBundleStoreFailure> {
  AdapterBundleStoreError() = default;
  AdapterBundleStoreError(AdapterBundleStoreFailure failure, std::string detail = {})
      : core::Error<AdapterBundleStoreFailure>(failure, std::move(detail)) {}
  AdapterBundleStoreError(platform::FileError error)
      : core::Error<AdapterBundleStoreFailure>(AdapterBundleStoreFailure::fileFailure, error.message()),
        fileError(std::move(error)) {}

  std::optional<platform::FileError> fileError;

  // The text for people: the fixed sentence ("The adapter manifest is
  // invalid: " and its detail), or the file system's own message.
  std::string description() const { return fileError ? fileError->message() : message(); }

  friend bool operator==(const AdapterBundleStoreError &, const AdapterBundleStoreError &) = default;
};

// The detail of a digest that changed between showing and approving.
inline constexpr std::string_view changedBeforeApprovalDetail = "The adapter changed before approval";

} // namespace vesk::adapters
