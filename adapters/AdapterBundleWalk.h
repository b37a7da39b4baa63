#pragma once

// The listing behind the bundle digest, which the store's install copy
// follows too (adapters/AdapterBundleDigest.h says how it orders).

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/AdapterBundleStoreError.h"
#include "core/Expected.h"

namespace vesk::adapters {

struct BundleItem {
  enum class Type { regular, folder, link, other };
  std::string relativePath; // below the bundle, "/"-separated
  Type type = Type::other;
};

// Every item below `bundle`, found with lstat and never through a link, in
// the digest's order. A folder that turned into a link is symbolicLink.
core::Expected<std::vector<BundleItem>, AdapterBundleStoreError> listBundleItems(const std::filesystem::path &bundle);

// The bundle itself: a link is symbolicLink, anything but a folder
// invalidExtension, a failing lstat the file system's failure.
core::Expected<void, AdapterBundleStoreError> checkBundleFolder(const std::filesystem::path &bundle);

// A system call's failure on `path`, passed on as the file system's.
AdapterBundleStoreError fileSystemFailure(int number, const std::filesystem::path &path);

} // namespace vesk::adapters
