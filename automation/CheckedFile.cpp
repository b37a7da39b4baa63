#include "automation/CheckedFile.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace vesk::automation {

using platform::UniqueFd;

namespace {

AutomationResult<UniqueFd> reopen(int held, const std::filesystem::path &path) {
  // The descriptor's /proc entry is a link to the held file itself, not to
  // its name, so no rename or swap since the check changes what opens.
  const std::string name = "/proc/self/fd/" + std::to_string(held);
  UniqueFd readable(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!readable.valid())
    return core::Unexpected(systemFailure(errno, path.string()));
  return readable;
}

} // namespace

AutomationResult<UniqueFd> openForReading(const CheckedFile &checked) {
  if (!checked.file.valid())
    return core::Unexpected(systemFailure(checked.missing ? checked.missing : ENOENT, checked.path.string()));
  return reopen(checked.file.get(), checked.path);
}

AutomationResult<UniqueFd> openCompanion(const CheckedFile &checked, std::string_view suffix) {
  std::filesystem::path path = checked.path;
  path += std::string(suffix);
  if (!checked.folder.valid())
    return core::Unexpected(systemFailure(ENOENT, path.string()));
  const std::string name = checked.name + std::string(suffix);
  UniqueFd found(::openat(checked.folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!found.valid())
    return core::Unexpected(systemFailure(errno, path.string()));
  struct stat info {};
  if (::fstat(found.get(), &info) != 0)
    return core::Unexpected(systemFailure(errno, path.string()));
  // A link is never followed here: its target was never walked.
  if (!S_ISREG(info.st_mode))
    return core::Unexpected(systemFailure(S_ISLNK(info.st_mode) ? ELOOP : EINVAL, path.string()));
  if (checked.admitsCompanion)
    if (auto admitted = checked.admitsCompanion(info); !admitted)
      return core::Unexpected(std::move(admitted).error());
  return reopen(found.get(), path);
}

} // namespace vesk::automation
