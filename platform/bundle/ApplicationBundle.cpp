#include "platform/bundle/ApplicationBundle.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <plist/plist.h>

#include "platform/files/FileIdentity.h"

namespace vesk::platform {

namespace {

using PlistNode = PropertyListTree;

// The dictionary's iterator and each key it hands out are malloc'd by the
// library and ours to free.
struct FreeDeleter {
  void operator()(void *memory) const { std::free(memory); }
};

std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t index = 0; index < size; ++index)
    value = value << 8 | static_cast<unsigned char>(bytes[at + index]);
  return value;
}

// A binary list's trailer: the sizes of its offsets and references, its
// object count, top object and offset table. None when the bytes are too
// short or the table cannot lie before the trailer.
struct BinaryTrailer {
  std::size_t start = 0; // where the trailer begins
  std::size_t offsetSize = 0;
  std::size_t referenceSize = 0;
  std::uint64_t objectCount = 0;
  std::uint64_t topObject = 0;
  std::uint64_t tableOffset = 0;
};
std::optional<BinaryTrailer> binaryTrailer(std::string_view bytes) {
  constexpr std::size_t trailerSize = 32;
  if (bytes.size() < 8 + trailerSize)
    return std::nullopt;
  BinaryTrailer out;
  out.start = bytes.size() - trailerSize;
  out.offsetSize = static_cast<unsigned char>(bytes[out.start + 6]);
  out.referenceSize = static_cast<unsigned char>(bytes[out.start + 7]);
  out.objectCount = bigEndian(bytes, out.start + 8, 8);
  out.topObject = bigEndian(bytes, out.start + 16, 8);
  out.tableOffset = bigEndian(bytes, out.start + 24, 8);
  if (out.offsetSize < 1 || out.offsetSize > 8 || out.tableOffset > out.start ||
      out.objectCount > (out.start - out.tableOffset) / out.offsetSize)
    return std::nullopt;
  return out;
}

// An object's count from the low bits of its marker at `at`, or, when those
// are 0x0F, from the integer object of 1, 2, 4 or 8 bytes that follows; and
// where the object's content starts. None when the length runs past `end`.
std::optional<std::pair<std::uint64_t, std::size_t>> binaryObjectCount(std::string_view bytes, std::size_t at,
                                                                      std::size_t end) {
  std::uint64_t count = static_cast<unsigned char>(bytes[at++]) & 0x0F;
  if (count == 0x0F) {
    if (at >= end)
      return std::nullopt;
    const unsigned char lengthMarker = static_cast<unsigned char>(bytes[at++]);
    const std::size_t lengthSize = std::size_t{1} << (lengthMarker & 0x0F);
    if ((lengthMarker & 0xF0) != 0x10 || lengthSize > 8 || lengthSize > end - at)
      return std::nullopt;
    count = bigEndian(bytes, at, lengthSize);
    at += lengthSize;
  }
  return std::pair{count, at};
}

// libplist 2.2 aborts the process (an assertion that Debian keeps) when it
// hands out a dictionary key holding a NUL, which only the binary format can
// carry. So a binary property list is refused when any of its string objects
// holds one, or when its tables cannot be walked to check: no real
// dictionary needs either. Each object is checked once, however many table
// entries name it, so that a hostile table costs no more than its size.
bool binaryStringsAreSafe(std::string_view bytes) {
  auto table = binaryTrailer(bytes);
  if (!table)
    return false;
  const std::size_t trailer = table->start;
  const std::size_t offsetSize = table->offsetSize;
  const std::uint64_t objectCount = table->objectCount;
  const std::uint64_t tableOffset = table->tableOffset;
  std::vector<std::uint64_t> offsets;
  offsets.reserve(static_cast<std::size_t>(objectCount));
  for (std::uint64_t index = 0; index < objectCount; ++index)
    offsets.push_back(bigEndian(bytes, static_cast<std::size_t>(tableOffset + index * offsetSize), offsetSize));
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  for (std::uint64_t offset : offsets) {
    if (offset >= trailer)
      return false;
    const unsigned kind = static_cast<unsigned char>(bytes[static_cast<std::size_t>(offset)]) >> 4;
    if (kind != 0x5 && kind != 0x6) // ASCII and UTF-16 strings
      continue;
    auto length = binaryObjectCount(bytes, static_cast<std::size_t>(offset), trailer);
    if (!length)
      return false;
    const auto [count, at] = *length;
    const std::size_t unit = kind == 0x5 ? 1 : 2;
    if (count > (trailer - at) / unit)
      return false;
    for (std::size_t index = 0; index < count; ++index) {
      std::size_t start = at + index * unit;
      if (bytes[start] == '\0' && (unit == 1 || bytes[start + 1] == '\0'))
        return false;
    }
  }
  return true;
}

// The number of references a binary container object holds (a
// dictionary's keys and values both), and where they start; none when the
// object is no container or its header runs past `end`.
struct BinaryContainer {
  std::uint64_t references = 0;
  std::size_t at = 0;
};
std::optional<BinaryContainer> binaryContainer(std::string_view bytes, std::size_t at, std::size_t end) {
  const unsigned kind = static_cast<unsigned char>(bytes[at]) >> 4;
  // Arrays, sets and dictionaries; nothing else refers to other objects.
  if (kind != 0xA && kind != 0xC && kind != 0xD)
    return BinaryContainer{0, at + 1};
  auto length = binaryObjectCount(bytes, at, end);
  if (!length)
    return std::nullopt;
  auto [count, start] = *length;
  at = start;
  if (kind == 0xD) {
    if (count > std::numeric_limits<std::uint64_t>::max() / 2)
      return std::nullopt;
    count *= 2;
  }
  return BinaryContainer{count, at};
}

// libplist builds a binary list's tree by recursing once per level and
// builds an object again for every reference to it. So the object graph is
// walked here first, without recursion and visiting each object's
// references once: the list is refused when a path from the top object is
// deeper than maximumPropertyListDepth, when it has a cycle, or when the
// tree it unfolds into (every reference counted again) would hold more than
// maximumPropertyListObjects values.
bool binaryGraphIsBounded(std::string_view bytes) {
  auto table = binaryTrailer(bytes);
  if (!table || table->referenceSize < 1 || table->referenceSize > 8 ||
      table->objectCount > maximumPropertyListObjects || table->topObject >= table->objectCount)
    return false;
  const std::size_t offsetSize = table->offsetSize;
  const std::size_t referenceSize = table->referenceSize;
  const std::uint64_t objectCount = table->objectCount;
  const std::uint64_t topObject = table->topObject;
  const std::uint64_t tableOffset = table->tableOffset;
  auto offsetOf = [&](std::uint64_t object) {
    return bigEndian(bytes, static_cast<std::size_t>(tableOffset + object * offsetSize), offsetSize);
  };

  // Per object: 0 not seen, 1 on the current path, 2 done; and, once done,
  // how many values its unfolded tree holds.
  std::vector<std::uint8_t> state(static_cast<std::size_t>(objectCount), 0);
  std::vector<std::uint64_t> unfolded(static_cast<std::size_t>(objectCount), 0);
  struct Frame {
    std::uint64_t object;
    BinaryContainer container;
    std::uint64_t next = 0;  // the next reference to follow
    std::uint64_t total = 1; // the object itself and what is done below it
  };
  std::vector<Frame> path;
  auto enter = [&](std::uint64_t object) {
    const std::uint64_t offset = offsetOf(object);
    if (offset >= tableOffset || path.size() >= maximumPropertyListDepth)
      return false;
    auto container = binaryContainer(bytes, static_cast<std::size_t>(offset), static_cast<std::size_t>(tableOffset));
    if (!container || container->references > (tableOffset - container->at) / referenceSize)
      return false;
    state[static_cast<std::size_t>(object)] = 1;
    path.push_back(Frame{object, *container});
    return true;
  };
  if (!enter(topObject))
    return false;
  while (!path.empty()) {
    Frame &frame = path.back();
    if (frame.next == frame.container.references) {
      state[static_cast<std::size_t>(frame.object)] = 2;
      unfolded[static_cast<std::size_t>(frame.object)] = frame.total;
      const std::uint64_t total = frame.total;
      path.pop_back();
      if (!path.empty())
        path.back().total += total;
      if (!path.empty() && path.back().total > maximumPropertyListObjects)
        return false;
      continue;
    }
    const std::uint64_t child = bigEndian(
        bytes, static_cast<std::size_t>(frame.container.at + frame.next * referenceSize), referenceSize);
    ++frame.next;
    if (child >= objectCount)
      return false;
    switch (state[static_cast<std::size_t>(child)]) {
    case 0:
      if (!enter(child))
        return false;
      break;
    case 1:
      return false; // a cycle
    default:
      frame.total += unfolded[static_cast<std::size_t>(child)];
      if (frame.total > maximumPropertyListObjects)
        return false;
    }
  }
  return true;
}

// The XML form's element nesting, measured as libplist reads the document:
// the prolog, processing instructions, comments, a document type (with an
// internal subset) and character data sections nest nothing, and a quoted
// attribute value may hold '>'. Every other '<' opens an element, closed at
// once by "/>" or later by "</". A document libplist would refuse anyway
// may be measured roughly; one it accepts is measured exactly, so nesting
// it would build is never undercounted.
bool xmlNestingIsBounded(std::string_view text) {
  std::size_t depth = 0;
  std::size_t at = 0;
  // Past `from`, the end of the first `marker` outside double quotes when
  // `quoted`; npos when there is none.
  auto skipTo = [&](std::size_t from, std::string_view marker, bool quoted) {
    for (std::size_t index = from; index < text.size(); ++index) {
      if (quoted && text[index] == '"') {
        index = text.find('"', index + 1);
        if (index == std::string_view::npos)
          return std::string_view::npos;
        continue;
      }
      if (text.compare(index, marker.size(), marker) == 0)
        return index + marker.size();
    }
    return std::string_view::npos;
  };
  while ((at = text.find('<', at)) != std::string_view::npos) {
    std::string_view rest = text.substr(at);
    std::size_t next;
    if (rest.starts_with("<?")) {
      next = skipTo(at + 2, "?>", true);
    } else if (rest.starts_with("<!--")) {
      next = skipTo(at + 4, "-->", false);
    } else if (rest.starts_with("<![CDATA[")) {
      next = skipTo(at + 9, "]]>", false);
    } else if (rest.starts_with("<!")) {
      // A document type: up to its '>', or past "]>" when an internal
      // subset opens first.
      std::size_t index = at + 2;
      while (index < text.size() && text[index] != '>' && text[index] != '[') {
        if (text[index] == '"') {
          index = text.find('"', index + 1);
          if (index == std::string_view::npos)
            return true;
        }
        ++index;
      }
      if (index >= text.size())
        return true;
      next = text[index] == '>' ? index + 1 : skipTo(index, "]>", true);
    } else if (rest.starts_with("</")) {
      if (depth > 0)
        --depth;
      next = skipTo(at + 2, ">", true);
    } else {
      next = skipTo(at + 1, ">", true);
      if (next == std::string_view::npos)
        return true;
      if (text[next - 2] != '/' && ++depth > maximumPropertyListDepth)
        return false;
    }
    // What libplist cannot finish reading, it refuses: nothing deeper follows.
    if (next == std::string_view::npos)
      return true;
    at = next;
  }
  return true;
}

} // namespace

void PropertyListTreeDeleter::operator()(void *node) const { plist_free(static_cast<plist_t>(node)); }

PropertyListTree parsePropertyList(std::string_view bytes) {
  if (bytes.starts_with("bplist00")) {
    if (!binaryStringsAreSafe(bytes) || !binaryGraphIsBounded(bytes))
      return nullptr;
  } else if (!xmlNestingIsBounded(bytes)) {
    return nullptr;
  }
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

namespace {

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

// The strings of the URL types' scheme arrays; entries of another shape
// are passed over, as the system passes over a malformed URL type.
std::vector<std::string> urlSchemes(plist_t types) {
  std::vector<std::string> schemes;
  if (plist_get_node_type(types) != PLIST_ARRAY)
    return schemes;
  for (std::uint32_t type = 0; type < plist_array_get_size(types); ++type) {
    plist_t entry = plist_array_get_item(types, type);
    if (!entry || plist_get_node_type(entry) != PLIST_DICT)
      continue;
    plist_t names = plist_dict_get_item(entry, std::string(bundleURLSchemesKey).c_str());
    if (!names || plist_get_node_type(names) != PLIST_ARRAY)
      continue;
    for (std::uint32_t index = 0; index < plist_array_get_size(names); ++index)
      if (plist_t name = plist_array_get_item(names, index); name && plist_get_node_type(name) == PLIST_STRING) {
        std::uint64_t length = 0;
        const char *text = plist_get_string_ptr(name, &length);
        if (text && length > 0)
          schemes.emplace_back(text, length);
      }
  }
  return schemes;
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
    if (!key)
      continue;
    info.setValue(key.get(), infoValue(value));
    if (bundleURLTypesKey == key.get())
      info.setURLSchemes(urlSchemes(value));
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

namespace {

// The catalogue, the clients' version checks and the workspace open the same
// bundles again and again (the Cursor client every half second): each
// dictionary is parsed once per change of its file. The bundles a host
// opens are those on the computer, a few hundred at most; paths not opened
// between two sweeps are forgotten.
FileDerivationCache<BundleInfo> &infoPropertyLists() {
  static FileDerivationCache<BundleInfo> cache;
  return cache;
}
std::atomic<std::uint64_t> opensSinceSweep{0};
constexpr std::uint64_t opensBetweenSweeps = 4096;

} // namespace

core::Expected<ApplicationBundle, FileError> ApplicationBundle::open(const std::filesystem::path &url) {
  if (++opensSinceSweep % opensBetweenSweeps == 0)
    infoPropertyLists().sweep();
  // A folder that cannot be listed is no bundle, although its dictionary
  // might still be reachable by name. Opened as opendir would, without the
  // listing buffer it allocates: the catalogue and the clients' polls open
  // bundles often.
  const int folder = ::open(url.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    int number = errno;
    return core::Unexpected(FileError(number == ENOENT ? FileFailure::notFound : FileFailure::ioFailure,
                                      url.string() + ": " + core::systemErrorText(number), number));
  }
  ::close(folder);
  ApplicationBundle bundle;
  bundle.url = url;
  // A missing, unreadable or oversized dictionary leaves the bundle without
  // values, as the system treats a bundle with a broken Info.plist.
  const auto dictionary = url / "Contents" / "Info.plist";
  bundle.info = infoPropertyLists().value(
      dictionary, [&](const std::optional<FileIdentity> &identity, const FileDerivationCache<BundleInfo>::Previous *) {
        if (!identity)
          return BundleInfo();
        auto bytes = readFile(dictionary, maximumInfoPropertyListBytes);
        return bytes ? readInfoPropertyList(*bytes) : BundleInfo();
      });
  bundle.contentModificationDate = platform::contentModificationDate(url);
  return bundle;
}

} // namespace vesk::platform
