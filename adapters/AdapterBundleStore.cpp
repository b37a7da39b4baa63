/*
 * Keeps adapter bundles as folders under one root, with a file there that maps client ids to
 * approved digests. The public operations move to the queue and then call a synchronous
 * counterpart, or loadBundle itself for an inspection. Listing, installing and approving all go
 * through loadBundle, so a bundle meets the same checks wherever it lies. Installing checks the
 * source, copies it to a hidden staging folder, checks the copy, renames it into place and drops
 * the id's approval. An approval counts only while the bundle's digest equals the recorded one, so
 * changed contents end it without a write.
 */
#include "adapters/AdapterBundleStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "adapters/AdapterBundleDigest.h"
#include "adapters/AdapterBundleWalk.h"
#include "adapters/AdapterLimits.h"
#include "automation/ChildProcess.h"
#include "core/JsonCoding.h"
#include "core/Unicode.h"
#include "core/Uuid.h"
#include "platform/paths/Paths.h"

namespace vesk::adapters {

namespace {

using StoreFailure = AdapterBundleStoreFailure;
using automation::UniqueFd;

// The dot is included because path::extension() returns the extension with its dot. The same text
// is appended to a client id to make its folder name.
std::string dottedExtension() { return "." + std::string(AdapterBundleStore::bundleExtension); }

// The comparison is exact, letter case included. A folder named only ".vesknimboclient" does not
// pass, because std::filesystem takes a name that merely starts with a dot as having no extension.
bool hasBundleExtension(const std::filesystem::path &path) { return path.extension() == dottedExtension(); }

// "x.vesknimboclient/" names the same folder as "x.vesknimboclient".
std::filesystem::path withoutTrailingSlash(std::filesystem::path path) {
  // A path that ends in a slash has an empty filename, and its parent_path is the same path
  // without the slash. The root "/" is its own parent, so without the last test the loop would
  // never end there.
  while (!path.has_filename() && path.has_parent_path() && path.parent_path() != path)
    path = path.parent_path();
  return path;
}

core::Unexpected<AdapterBundleStoreError> refused(StoreFailure failure, std::string detail = {}) {
  return core::Unexpected(AdapterBundleStoreError(failure, std::move(detail)));
}

// Removes the staging folder on every way out of an install.
class StagingFolder {
public:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ~StagingFolder() {
    // The error_code overload reports a file system error instead of throwing it out of a
    // destructor. After a plain rename, or when the copy never began, nothing has this name and
    // the call does nothing.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same folder when it is destroyed, while the first object may still
  // need it.
  StagingFolder(const StagingFolder &) = delete;
  StagingFolder &operator=(const StagingFolder &) = delete;
  const std::filesystem::path &path() const { return path_; }

private:
  std::filesystem::path path_;
};

// One regular file, its permission bits kept, counted against the bundle
// limit as it is copied.
AdapterBundleStoreResult<void> copyFile(const std::filesystem::path &from, const std::filesystem::path &to,
                                        std::uint64_t &total) {
  // The path may have changed since the bundle was listed, so the open protects itself. O_NOFOLLOW
  // makes a link in the last component fail with ELOOP, and O_NONBLOCK keeps a FIFO from holding
  // the queue until a writer appears.
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!source.valid())
    return core::Unexpected(errno == ELOOP ? AdapterBundleStoreError(StoreFailure::symbolicLink)
                                           : fileSystemFailure(errno, from));
  // The type and the permission bits come from the open descriptor, so they describe the very file
  // that is read below, even if the path is replaced meanwhile.
  struct stat info {};
  if (::fstat(source.get(), &info) != 0)
    return core::Unexpected(fileSystemFailure(errno, from));
  if (!S_ISREG(info.st_mode))
    return {};
  // O_EXCL refuses to write into anything that already exists. The copy is private to the user
  // until its final bits are set at the end.
  UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target.valid())
    return core::Unexpected(fileSystemFailure(errno, to));
  static constexpr std::size_t bufferSize = 256 * 1024;
  auto buffer = std::make_unique<char[]>(bufferSize);
  for (;;) {
    ssize_t got = ::read(source.get(), buffer.get(), bufferSize);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return core::Unexpected(fileSystemFailure(errno, from));
    if (got == 0)
      break;
    // The count is of bytes really read, not of the size reported earlier, so a file that grows
    // during the copy is still stopped. The total runs across all files of one bundle, and a sum
    // of exactly the limit passes.
    total += static_cast<std::uint64_t>(got);
    if (total > AdapterLimits::maximumBundleBytes)
      return refused(StoreFailure::bundleTooLarge);
    // write may take fewer bytes than it is offered. With 262144 bytes read and 100000 accepted,
    // the next turn offers the remaining 162144 from offset 100000.
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(target.get(), buffer.get() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR)
        continue;
      if (put < 0)
        return core::Unexpected(fileSystemFailure(errno, to));
      done += put;
    }
  }
  // Set after the write, and not left to the umask: the bits are part of
  // the digest.
  if (::fchmod(target.get(), info.st_mode & 07777) != 0)
    return core::Unexpected(fileSystemFailure(errno, to));
  return {};
}

// Regular files and folders only: a link refuses the copy, other special
// files are left behind (the digest skips them too).
AdapterBundleStoreResult<void> copyBundle(const std::filesystem::path &from, const std::filesystem::path &to) {
  auto items = listBundleItems(from);
  if (!items)
    return core::Unexpected(std::move(items).error());
  // Plain mkdir fails if the target exists, so a copy is never merged into an older folder.
  if (::mkdir(to.c_str(), 0700) != 0)
    return core::Unexpected(fileSystemFailure(errno, to));
  std::uint64_t total = 0;
  // A folder's path sorts before everything inside it.
  for (const auto &item : *items) {
    switch (item.type) {
    case BundleItem::Type::link:
      return refused(StoreFailure::symbolicLink);
    case BundleItem::Type::folder:
      // The source folder's own mode is not carried over, unlike a file's bits, and the umask may
      // narrow this one.
      if (::mkdir((to / item.relativePath).c_str(), 0755) != 0)
        return core::Unexpected(fileSystemFailure(errno, to / item.relativePath));
      break;
    case BundleItem::Type::regular:
      if (auto copied = copyFile(from / item.relativePath, to / item.relativePath, total); !copied)
        return core::Unexpected(std::move(copied).error());
      break;
    case BundleItem::Type::other:
      break;
    }
  }
  return {};
}

// lstat looks at the entry itself, so a link counts as present even when its target is gone. Only
// ENOENT means absent; another error, such as a denied search, is passed on rather than taken for
// a missing item.
AdapterBundleStoreResult<bool> itemExists(const std::filesystem::path &path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0)
    return true;
  if (errno == ENOENT)
    return false;
  return core::Unexpected(fileSystemFailure(errno, path));
}

} // namespace

std::filesystem::path AdapterBundleStore::defaultRootURL(const platform::BundleInfo &bundle) {
  return platform::applicationSupportDirectory() / platform::hostSupportFolderName(bundle) / "Adapters";
}

std::filesystem::path AdapterBundleStore::defaultRootURL() { return defaultRootURL(platform::mainBundle()); }

// The approvals path is built from the member, since the parameter has been moved from by then;
// this relies on rootURL_ being declared first. Dropping the trailing slash also matters to
// dataDirectoryNow: the parent of "/d/Adapters/" would be "/d/Adapters", not "/d".
AdapterBundleStore::AdapterBundleStore(std::filesystem::path rootURL, core::Executor &queue)
    : rootURL_(withoutTrailingSlash(std::move(rootURL))), approvalsURL_(rootURL_ / approvalsName), queue_(queue) {}

core::Task<AdapterBundleStoreResult<AdapterListing>> AdapterBundleStore::installedAdapters() {
  co_await core::resumeOn(queue_);
  co_return listNow();
}

// The path is taken by value, so the coroutine owns it across the switch to the queue; a reference
// could dangle by the time the work runs. The other operations take their arguments the same way.
core::Task<AdapterBundleStoreResult<InstalledAdapter>> AdapterBundleStore::install(std::filesystem::path source) {
  co_await core::resumeOn(queue_);
  co_return installNow(source);
}

core::Task<AdapterBundleStoreResult<InstalledAdapter>> AdapterBundleStore::inspectBundle(std::filesystem::path bundle) {
  co_await core::resumeOn(queue_);
  co_return loadBundle(bundle, {});
}

core::Task<AdapterBundleStoreResult<InstalledAdapter>> AdapterBundleStore::approve(std::string clientID,
                                                                                   std::string digest) {
  co_await core::resumeOn(queue_);
  co_return approveNow(clientID, digest);
}

core::Task<AdapterBundleStoreResult<void>> AdapterBundleStore::revokeApproval(std::string clientID) {
  co_await core::resumeOn(queue_);
  co_return revokeNow(clientID);
}

core::Task<AdapterBundleStoreResult<void>> AdapterBundleStore::uninstall(std::string clientID) {
  co_await core::resumeOn(queue_);
  co_return uninstallNow(clientID);
}

core::Task<AdapterBundleStoreResult<std::filesystem::path>> AdapterBundleStore::dataDirectory(std::string clientID) {
  co_await core::resumeOn(queue_);
  co_return dataDirectoryNow(clientID);
}

// Works on the text of the paths alone and touches no file. An absolute executable replaces the
// base when joined, so "/bin/sh" stays "/bin/sh" and fails the prefix test.
std::optional<std::filesystem::path> AdapterBundleStore::executableInside(const std::filesystem::path &bundle,
                                                                          std::string_view executable) {
  std::filesystem::path base = withoutTrailingSlash(bundle.lexically_normal());
  std::filesystem::path path = (base / executable).lexically_normal();
  // The prefix ends in a slash so that a sibling whose name merely begins with the bundle's name
  // does not match. The root already ends in one.
  std::string prefix = base.native() == "/" ? "/" : base.native() + "/";
  // The size test refuses an executable of "." too, which normalises to the bundle folder with its
  // slash, exactly as long as the prefix.
  if (path.native().size() <= prefix.size() || !path.native().starts_with(prefix))
    return std::nullopt;
  return path;
}

AdapterBundleStoreResult<InstalledAdapter> AdapterBundleStore::loadBundle(const std::filesystem::path &bundleURL,
                                                                          const AdapterApprovals &approvals) {
  std::filesystem::path bundle = withoutTrailingSlash(bundleURL);
  if (!hasBundleExtension(bundle))
    return refused(StoreFailure::invalidExtension);
  // The folder and every file in it first: a link or an oversized bundle is
  // refused before its manifest is looked at.
  auto digest = adapterBundleDigest(bundle);
  if (!digest)
    return core::Unexpected(std::move(digest).error());

  std::filesystem::path manifestPath = bundle / manifestName;
  // A separate look tells a manifest that is absent from one that cannot be read, which is
  // reported as invalid.
  auto present = itemExists(manifestPath);
  if (!present)
    return core::Unexpected(std::move(present).error());
  if (!*present)
    return refused(StoreFailure::missingManifest);
  auto text = platform::readFile(manifestPath, maximumDocumentBytes);
  if (!text)
    return refused(StoreFailure::invalidManifest, text.error().message());
  auto manifest = json::decode<AdapterBundleManifest>(*text);
  if (!manifest)
    return refused(StoreFailure::invalidManifest, manifest.error().message());
  if (auto valid = validateAdapterManifest(*manifest); !valid)
    return refused(StoreFailure::invalidManifest, std::string(core::enumName(valid.error())));

  auto executable = executableInside(bundle, manifest->executable);
  if (!executable || !automation::isExecutableFile(*executable))
    return refused(StoreFailure::executableUnavailable);

  InstalledAdapter installed;
  installed.manifest = std::move(*manifest);
  installed.bundleURL = bundleURL;
  installed.executableURL = std::move(*executable);
  installed.digest = std::move(*digest);
  auto approval = approvals.find(installed.clientID());
  // Both the id and the digest must match. A bundle edited in place therefore loads as unapproved
  // although its entry is still in the approvals file.
  installed.isApproved = approval != approvals.end() && approval->second == installed.digest;
  return installed;
}

AdapterBundleStoreResult<void> AdapterBundleStore::ensureRootDirectory() const {
  if (auto made = platform::createPrivateDirectories(rootURL_); !made)
    return core::Unexpected(AdapterBundleStoreError(std::move(made).error()));
  return {};
}

// A file that is absent or cannot be read gives an empty map, so doubt about the approvals leaves
// bundles unapproved instead of failing the operation.
AdapterApprovals AdapterBundleStore::readApprovals() const {
  auto text = platform::readFile(approvalsURL_, maximumDocumentBytes);
  if (!text)
    return {};
  return readAdapterApprovals(*text);
}

AdapterBundleStoreResult<void> AdapterBundleStore::writeApprovals(const AdapterApprovals &approvals) const {
  if (auto written = platform::writeFileAtomically(approvalsURL_, writeAdapterApprovals(approvals), 0600); !written)
    return core::Unexpected(AdapterBundleStoreError(std::move(written).error()));
  return {};
}

AdapterBundleStoreResult<std::filesystem::path> AdapterBundleStore::installedFolder(const std::string &clientID,
                                                                                   bool mustExist) const {
  if (!isValidAdapterClientID(clientID))
    return refused(StoreFailure::notInstalled);
  std::filesystem::path folder = rootURL_ / (clientID + dottedExtension());
  if (mustExist) {
    auto present = itemExists(folder);
    if (!present)
      return core::Unexpected(std::move(present).error());
    if (!*present)
      return refused(StoreFailure::notInstalled);
  }
  return folder;
}

AdapterBundleStoreResult<AdapterListing> AdapterBundleStore::listNow() const {
  if (auto root = ensureRootDirectory(); !root)
    return core::Unexpected(std::move(root).error());
  AdapterApprovals approvals = readApprovals();
  std::unique_ptr<DIR, int (*)(DIR *)> listing(::opendir(rootURL_.c_str()), ::closedir);
  if (!listing)
    return core::Unexpected(fileSystemFailure(errno, rootURL_));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and success does not clear errno.
    // Without this reset an older errno would turn a normal end into a failure.
    errno = 0;
    dirent *entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0)
        return core::Unexpected(fileSystemFailure(errno, rootURL_));
      break;
    }
    std::string name = entry->d_name;
    // Hidden entries (staging folders among them) are never listed.
    if (name.starts_with(".") || !hasBundleExtension(name))
      continue;
    names.push_back(std::move(name));
  }
  // readdir promises no order. Sorting here fixes the order of the broken bundles and, through the
  // stable sort below, of adapters with equal display names.
  std::sort(names.begin(), names.end());
  AdapterListing result;
  for (const auto &name : names) {
    auto loaded = loadBundle(rootURL_ / name, approvals);
    if (loaded)
      result.adapters.push_back(std::move(*loaded));
    else
      result.broken.push_back(BrokenAdapterBundle{name, std::move(loaded).error()});
  }
  std::stable_sort(result.adapters.begin(), result.adapters.end(), [](const auto &a, const auto &b) {
    return core::unicode::compareCaseInsensitive(a.manifest.client.displayName, b.manifest.client.displayName) < 0;
  });
  return result;
}

AdapterBundleStoreResult<InstalledAdapter> AdapterBundleStore::installNow(const std::filesystem::path &sourceURL) const {
  std::filesystem::path source = withoutTrailingSlash(sourceURL);
  if (!hasBundleExtension(source))
    return refused(StoreFailure::invalidExtension);
  if (auto root = ensureRootDirectory(); !root)
    return core::Unexpected(std::move(root).error());
  // Checking the source first refuses a bad bundle before anything is copied. The result is
  // dropped, because the source can still change before the copy is made.
  if (auto checked = loadBundle(source, {}); !checked)
    return core::Unexpected(std::move(checked).error());

  // Staging lies inside the root so that the rename stays within one folder. The name needs the
  // bundle extension, or loadBundle would refuse it, and its leading dot keeps it out of listings.
  StagingFolder staging(rootURL_ / (".install-" + core::Uuid::random().string() + dottedExtension()));
  if (auto copied = copyBundle(source, staging.path()); !copied)
    return core::Unexpected(std::move(copied).error());
  // The copy is what gets installed, so it is what is checked, and its
  // client id names the destination.
  auto staged = loadBundle(staging.path(), {});
  if (!staged)
    return core::Unexpected(std::move(staged).error());
  const std::string clientID = staged->clientID();
  std::filesystem::path destination = rootURL_ / (clientID + dottedExtension());

  auto present = itemExists(destination);
  if (!present)
    return core::Unexpected(std::move(present).error());
  if (*present) {
    // rename(2) refuses to replace a folder that is not empty; the swap
    // leaves the old bundle under the staging name, which is removed.
    if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) != 0)
      return core::Unexpected(fileSystemFailure(errno, destination));
  } else if (::rename(staging.path().c_str(), destination.c_str()) != 0) {
    return core::Unexpected(fileSystemFailure(errno, destination));
  }

  // The approval goes even when the same contents are installed again, so each install has to be
  // approved anew.
  AdapterApprovals approvals = readApprovals();
  approvals.erase(clientID);
  if (auto written = writeApprovals(approvals); !written)
    return core::Unexpected(std::move(written).error());
  // Loading again from the destination makes the returned paths point there and not at the staging
  // name.
  return loadBundle(destination, approvals);
}

AdapterBundleStoreResult<InstalledAdapter> AdapterBundleStore::approveNow(const std::string &clientID,
                                                                          const std::string &digest) const {
  auto folder = installedFolder(clientID, true);
  if (!folder)
    return core::Unexpected(std::move(folder).error());
  AdapterApprovals approvals = readApprovals();
  auto loaded = loadBundle(*folder, approvals);
  if (!loaded)
    return core::Unexpected(std::move(loaded).error());
  // A folder named for one id that holds another's bundle: approving it
  // under this id would approve nothing that is ever launched.
  if (loaded->clientID() != clientID)
    return refused(StoreFailure::notInstalled);
  // The digest was computed just now from the files on disk, so a bundle altered since the user
  // saw it is refused and no approval is written.
  if (loaded->digest != digest)
    return refused(StoreFailure::invalidManifest, std::string(changedBeforeApprovalDetail));
  approvals[clientID] = digest;
  if (auto written = writeApprovals(approvals); !written)
    return core::Unexpected(std::move(written).error());
  return loadBundle(*folder, approvals);
}

// The id serves only as a key here and never becomes a path, so it needs no validity check; an
// unknown id erases nothing.
AdapterBundleStoreResult<void> AdapterBundleStore::revokeNow(const std::string &clientID) const {
  AdapterApprovals approvals = readApprovals();
  approvals.erase(clientID);
  return writeApprovals(approvals);
}

AdapterBundleStoreResult<void> AdapterBundleStore::uninstallNow(const std::string &clientID) const {
  auto folder = installedFolder(clientID, true);
  if (!folder)
    return core::Unexpected(std::move(folder).error());
  // remove_all removes a link itself, never what it points to.
  std::error_code error;
  // The bundle goes before its approval. If the removal fails, the function returns early and the
  // approval entry stays as it was.
  std::filesystem::remove_all(*folder, error);
  if (error)
    return core::Unexpected(AdapterBundleStoreError(
        platform::FileError(platform::FileFailure::ioFailure, folder->string() + ": " + error.message(), error.value())));
  return revokeNow(clientID);
}

AdapterBundleStoreResult<std::filesystem::path> AdapterBundleStore::dataDirectoryNow(const std::string &clientID) const {
  if (!isValidAdapterClientID(clientID))
    return refused(StoreFailure::notInstalled);
  // The folder lies beside the root, out of reach of installs and uninstalls. The id only has to
  // be valid, so an adapter that is not installed can be given one too.
  std::filesystem::path folder = rootURL_.parent_path() / "Adapter Data" / clientID;
  if (auto made = platform::createPrivateDirectories(folder); !made)
    return core::Unexpected(AdapterBundleStoreError(std::move(made).error()));
  return folder;
}

} // namespace vesk::adapters
