#include "platform/bundle/ApplicationBundle.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include <dirent.h>
#include <sys/stat.h>

#include <plist/plist.h>

namespace vesk::platform {

namespace {

struct PlistDeleter {
  void operator()(void *node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistNode = std::unique_ptr<void, PlistDeleter>;

// The dictionary's iterator and each key it hands out are malloc'd by the
// library and ours to free.
struct FreeDeleter {
  void operator()(void *memory) const { std::free(memory); }
};

PlistNode parsePropertyList(std::string_view bytes) {
  plist_t root = nullptr;
#ifdef VESK_PLIST_FROM_MEMORY_REPORTS_FORMAT
  // Newer releases add a format out-parameter and an error code; the null
  // check below covers every failure either way.
  (void)plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root, nullptr);
#else
  // The three-argument form returns nothing: a failure leaves `root` null.
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
#endif
  return PlistNode(root);
}

InfoValue infoValue(plist_t node) {
  switch (plist_get_node_type(node)) {
  case PLIST_STRING: {
    std::uint64_t length = 0;
    const char *text = plist_get_string_ptr(node, &length);
    return InfoValue{InfoValue::Kind::string, text ? std::string(text, length) : std::string()};
  }
  case PLIST_BOOLEAN: {
    std::uint8_t flag = 0;
    plist_get_bool_val(node, &flag);
    return InfoValue::boolean(flag != 0);
  }
  default:
    return InfoValue{InfoValue::Kind::other, {}};
  }
}

} // namespace

BundleInfo readInfoPropertyList(std::string_view bytes) {
  BundleInfo info;
  if (bytes.empty() || bytes.size() > maximumInfoPropertyListBytes)
    return info;
  PlistNode root = parsePropertyList(bytes);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
    return info;
  plist_dict_iter rawIterator = nullptr;
  plist_dict_new_iter(root.get(), &rawIterator);
  std::unique_ptr<void, FreeDeleter> iterator(rawIterator);
  if (!iterator)
    return info;
  for (;;) {
    char *rawKey = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root.get(), rawIterator, &rawKey, &value);
    std::unique_ptr<char, FreeDeleter> key(rawKey);
    if (!value)
      break;
    if (key)
      info.setValue(key.get(), infoValue(value));
  }
  return info;
}

std::optional<core::Date> contentModificationDate(const std::filesystem::path &path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return std::nullopt;
  return core::dateFromSecondsSince1970(static_cast<double>(status.st_mtim.tv_sec) +
                                        static_cast<double>(status.st_mtim.tv_nsec) / 1e9);
}

core::Expected<ApplicationBundle, FileError> ApplicationBundle::open(const std::filesystem::path &url) {
  // A folder that cannot be listed is no bundle, although its dictionary
  // might still be reachable by name.
  DIR *folder = ::opendir(url.c_str());
  if (!folder) {
    int number = errno;
    return core::Unexpected(FileError(number == ENOENT ? FileFailure::notFound : FileFailure::ioFailure,
                                      url.string() + ": " + core::systemErrorText(number), number));
  }
  ::closedir(folder);
  ApplicationBundle bundle;
  bundle.url = url;
  // A missing, unreadable or oversized dictionary leaves the bundle without
  // values, as the system treats a bundle with a broken Info.plist.
  if (auto bytes = readFile(url / "Contents" / "Info.plist", maximumInfoPropertyListBytes))
    bundle.info = readInfoPropertyList(*bytes);
  bundle.contentModificationDate = platform::contentModificationDate(url);
  return bundle;
}

} // namespace vesk::platform
