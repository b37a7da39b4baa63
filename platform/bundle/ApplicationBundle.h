#pragma once

// An application bundle on disk: a folder such as "Chat.app" whose
// "Contents/Info.plist" is the information dictionary, as an XML or a binary
// property list. Other applications' bundles are outside input, so the
// dictionary file is read with a bound and a bundle without a usable one
// still opens, with an empty dictionary; only a path that is not a readable
// folder fails to open.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/Error.h"
#include "core/Time.h"
#include "platform/files/Files.h"
#include "platform/bundle/BundleInfo.h"

namespace vesk::platform {

struct ApplicationBundle {
  std::filesystem::path url;
  BundleInfo info;
  // The folder's own modification time; none when it cannot be read.
  std::optional<core::Date> contentModificationDate;

  // Fails with notFound when nothing is at `url`, else ioFailure when it is
  // not a folder that can be listed.
  static core::Expected<ApplicationBundle, FileError> open(const std::filesystem::path &url);
};

// The top-level dictionary of a property list, XML or binary. Anything else
// (not a property list, a top level that is not a dictionary, more than
// maximumInfoPropertyListBytes) gives an empty dictionary. Only strings and
// booleans keep their values; every other value is `other`, but for the
// URL types, whose schemes are kept apart (BundleInfo::urlSchemes).
BundleInfo readInfoPropertyList(std::string_view bytes);

// An information dictionary is a few dozen short entries; a bundle that ships
// more than this is not one we need to understand, and the bound keeps a
// hostile file from costing the reader memory and time.
inline constexpr std::size_t maximumInfoPropertyListBytes = 1 << 20;

// libplist's tree of a property list in either format, for readers of other
// property lists (a plist_t, freed with the tree). Null when the bytes do not
// parse, when a binary list holds a string that would make libplist 2.2
// abort the process, or when the list is nested deeper than
// maximumPropertyListDepth or would unfold into more than
// maximumPropertyListObjects values: both are checked before libplist sees
// the bytes.
// libplist reads and frees a tree by recursing once per level, so a list
// nested some ten thousand deep overflows the stack, and its XML reader
// walks the chain of open elements at every one. Real dictionaries (Info,
// the Dock's preferences) nest fewer than ten levels; an XML element, the
// <plist> around the value included, counts as one level.
inline constexpr std::size_t maximumPropertyListDepth = 256;
// A binary list names each object once but may refer to it from many
// places, and libplist builds it again at each: a few hundred bytes can
// unfold into billions of values. A real Dock file unfolds into some ten
// thousand; no file we read needs more than this many.
inline constexpr std::uint64_t maximumPropertyListObjects = 1 << 20;

struct PropertyListTreeDeleter {
  void operator()(void *node) const;
};
using PropertyListTree = std::unique_ptr<void, PropertyListTreeDeleter>;
PropertyListTree parsePropertyList(std::string_view bytes);

// The modification time of the file or folder at `path`.
std::optional<core::Date> contentModificationDate(const std::filesystem::path &path);

} // namespace vesk::platform
