#pragma once

// The walk over an adapter bundle and the digest that approvals name.
//
// The walk lists every item below the bundle folder with lstat, never
// following a link, and orders the items by their path in canonical
// composition, compared by code point (invalid UTF-8 as U+FFFD), ties by
// the raw bytes. Then, in that order: any symbolic link, broken or not,
// refuses the bundle; items that are not regular files add nothing; each
// file's size joins a running total that may reach 64 MiB and no more,
// checked before the file is read.
//
// The digest is SHA-256 over, per regular file in that order, its path
// relative to the bundle, its permission bits in decimal ("493" for 0755)
// and its contents, each preceded by its length as 8 bytes big-endian, so
// no two different bundles give the same stream (bytes moved from the end
// of one file into the next file's name change it). It covers neither
// folders, timestamps nor the bundle's own name: a copy that keeps the
// permission bits has the same digest. It is checked again before every
// launch, so that an approval never carries over to other code.

#include <filesystem>
#include <string>

#include "adapters/AdapterBundleStoreError.h"
#include "core/Expected.h"

namespace vesk::adapters {

// 64 lower-case hex digits. Fails with symbolicLink, bundleTooLarge or the
// file system's failure (a bundle that is not a folder, an unreadable file).
core::Expected<std::string, AdapterBundleStoreError> adapterBundleDigest(const std::filesystem::path &bundle);

} // namespace vesk::adapters
