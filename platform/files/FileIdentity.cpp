#include "platform/files/FileIdentity.h"

namespace vesk::platform {

std::optional<FileIdentity> FileIdentity::of(const std::filesystem::path &path) {
  // The name itself first, to tell a symbolic link; only a link costs the
  // second look, at what it leads to.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return std::nullopt;
  if (!S_ISLNK(info.st_mode))
    return of(info);
  if (::stat(path.c_str(), &info) != 0)
    return std::nullopt;
  FileIdentity identity = of(info);
  identity.throughSymbolicLink = true;
  return identity;
}

FileIdentity FileIdentity::of(const struct stat &info) {
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim, info.st_nlink, false};
}

core::Date FileIdentity::changedAt() const {
  return core::Date(core::Seconds(static_cast<double>(changed.tv_sec) + static_cast<double>(changed.tv_nsec) / 1e9));
}

bool isSettled(const std::optional<FileIdentity> &identity, core::Date now) {
  return !identity || now - identity->changedAt() >= fileIdentitySettleTime;
}

} // namespace vesk::platform
