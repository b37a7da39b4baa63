#include "adapters/AdapterBundleDigest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "adapters/AdapterBundleWalk.h"
#include "adapters/AdapterLimits.h"
#include "automation/ChildProcess.h"
#include "core/Unicode.h"

namespace vesk::adapters {

namespace {

using DigestFailure = AdapterBundleStoreFailure;

using Descriptor = automation::UniqueFd;

struct DigestContextFree {
  void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

class Sha256 {
public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(const void *bytes, std::size_t size) {
    ok_ = ok_ && EVP_DigestUpdate(context_.get(), bytes, size) == 1;
  }
  // Its length as 8 bytes big-endian, then the bytes.
  void updateFramed(std::string_view bytes) {
    updateLength(bytes.size());
    update(bytes.data(), bytes.size());
  }
  void updateLength(std::uint64_t length) {
    std::array<unsigned char, 8> encoded{};
    for (int i = 7; i >= 0; --i, length >>= 8)
      encoded[static_cast<std::size_t>(i)] = static_cast<unsigned char>(length & 0xFF);
    update(encoded.data(), encoded.size());
  }
  std::optional<std::string> hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest.data(), &size) != 1)
      return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
      text += digits[digest[i] >> 4];
      text += digits[digest[i] & 0x0F];
    }
    return text;
  }

private:
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context_;
  bool ok_ = false;
};

// The path's sort key: its canonical composition, whose UTF-8 bytes order
// as its code points do.
std::string sortKey(const std::string &relative) { return core::unicode::canonicalComposition(relative); }

// Hashes one regular file, framed, reading exactly the size it had when
// counted: a file that grows meanwhile is not read past it, one that
// shrinks fails the walk.
core::Expected<void, AdapterBundleStoreError> hashFile(Sha256 &hash, const std::filesystem::path &bundle,
                                                       const BundleItem &item, std::uint64_t &total) {
  std::filesystem::path path = bundle / item.relativePath;
  // Not following a link that replaced the file since the listing, and not
  // waiting on a FIFO that did.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0)
    return core::Unexpected(errno == ELOOP ? AdapterBundleStoreError(DigestFailure::symbolicLink)
                                           : fileSystemFailure(errno, path));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return core::Unexpected(fileSystemFailure(errno, path));
  if (!S_ISREG(info.st_mode))
    return {};
  auto size = static_cast<std::uint64_t>(info.st_size);
  total += size;
  if (total > AdapterLimits::maximumBundleBytes)
    return core::Unexpected(AdapterBundleStoreError(DigestFailure::bundleTooLarge));
  hash.updateFramed(item.relativePath);
  hash.updateFramed(std::to_string(info.st_mode & 07777));
  hash.updateLength(size);
  static constexpr std::size_t bufferSize = 256 * 1024;
  auto buffer = std::make_unique<unsigned char[]>(bufferSize);
  std::uint64_t left = size;
  while (left > 0) {
    ssize_t got = ::read(fd.get(), buffer.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, bufferSize)));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return core::Unexpected(fileSystemFailure(errno, path));
    if (got == 0)
      return core::Unexpected(platform::FileError(platform::FileFailure::ioFailure,
                                                  path.string() + ": The file changed while it was read"));
    hash.update(buffer.get(), static_cast<std::size_t>(got));
    left -= static_cast<std::uint64_t>(got);
  }
  return {};
}

} // namespace

AdapterBundleStoreError fileSystemFailure(int number, const std::filesystem::path &path) {
  return platform::FileError(number == ENOENT ? platform::FileFailure::notFound : platform::FileFailure::ioFailure,
                             path.string() + ": " + core::systemErrorText(number), number);
}

core::Expected<std::vector<BundleItem>, AdapterBundleStoreError> listBundleItems(const std::filesystem::path &bundle) {
  std::vector<BundleItem> items;
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    std::string relative = std::move(folders.back());
    folders.pop_back();
    std::filesystem::path folder = relative.empty() ? bundle : bundle / relative;
    // Opened without following a link that replaced the folder since it
    // was listed.
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
      return core::Unexpected(errno == ELOOP ? AdapterBundleStoreError(DigestFailure::symbolicLink)
                                             : fileSystemFailure(errno, folder));
    DIR *listing = ::fdopendir(fd.get());
    if (!listing)
      return core::Unexpected(fileSystemFailure(errno, folder));
    std::unique_ptr<DIR, int (*)(DIR *)> closer(listing, ::closedir);
    const int descriptor = fd.release();
    for (;;) {
      errno = 0;
      dirent *entry = ::readdir(listing);
      if (!entry) {
        if (errno != 0)
          return core::Unexpected(fileSystemFailure(errno, folder));
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..")
        continue;
      struct stat info {};
      if (::fstatat(descriptor, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return core::Unexpected(fileSystemFailure(errno, folder / entry->d_name));
      BundleItem item;
      item.relativePath = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
      item.type = S_ISLNK(info.st_mode)   ? BundleItem::Type::link
                  : S_ISDIR(info.st_mode) ? BundleItem::Type::folder
                  : S_ISREG(info.st_mode) ? BundleItem::Type::regular
                                          : BundleItem::Type::other;
      if (item.type == BundleItem::Type::folder)
        folders.push_back(item.relativePath);
      items.push_back(std::move(item));
    }
  }
  std::vector<std::pair<std::string, BundleItem>> keyed;
  keyed.reserve(items.size());
  for (auto &item : items)
    keyed.emplace_back(sortKey(item.relativePath), std::move(item));
  std::sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
    if (a.first != b.first)
      return a.first < b.first;
    return a.second.relativePath < b.second.relativePath;
  });
  items.clear();
  for (auto &[key, item] : keyed)
    items.push_back(std::move(item));
  return items;
}

core::Expected<void, AdapterBundleStoreError> checkBundleFolder(const std::filesystem::path &bundle) {
  struct stat info {};
  if (::lstat(bundle.c_str(), &info) != 0)
    return core::Unexpected(fileSystemFailure(errno, bundle));
  if (S_ISLNK(info.st_mode))
    return core::Unexpected(AdapterBundleStoreError(DigestFailure::symbolicLink));
  if (!S_ISDIR(info.st_mode))
    return core::Unexpected(AdapterBundleStoreError(DigestFailure::invalidExtension));
  return {};
}

core::Expected<std::string, AdapterBundleStoreError> adapterBundleDigest(const std::filesystem::path &bundle) {
  if (auto folder = checkBundleFolder(bundle); !folder)
    return core::Unexpected(std::move(folder).error());
  auto items = listBundleItems(bundle);
  if (!items)
    return core::Unexpected(std::move(items).error());
  Sha256 hash;
  std::uint64_t total = 0;
  for (const auto &item : *items) {
    if (item.type == BundleItem::Type::link)
      return core::Unexpected(AdapterBundleStoreError(DigestFailure::symbolicLink));
    if (item.type != BundleItem::Type::regular)
      continue;
    if (auto hashed = hashFile(hash, bundle, item, total); !hashed)
      return core::Unexpected(std::move(hashed).error());
  }
  auto digest = hash.hex();
  if (!digest)
    return core::Unexpected(platform::FileError(platform::FileFailure::ioFailure,
                                                bundle.string() + ": The digest could not be computed"));
  return std::move(*digest);
}

} // namespace vesk::adapters
