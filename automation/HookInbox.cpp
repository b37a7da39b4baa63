#include "automation/HookInbox.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <future>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "automation/ShellQuoting.h"
#include "core/EventLoop.h"
#include "platform/files/Files.h"

namespace vesk::automation {

namespace {

core::Unexpected<AutomationError> passedOn(const platform::FileError &error) {
  if (error.errorNumber != 0)
    return core::Unexpected(AutomationError(systemFailure(error.errorNumber).kind,
                                            error.detail, error.errorNumber));
  return core::Unexpected(AutomationError(AutomationFailure::ioFailure, error.message()));
}

// Opens `name` in `parent` as a folder, refusing a link.
platform::UniqueFd openRealFolder(int parent, const char *name) {
  return platform::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

core::Unexpected<AutomationError> notAFolder(int error) {
  return core::Unexpected(AutomationError(AutomationFailure::invalidRequest, HookInbox::notAFolderText, error));
}

// Writes the script into the folder held, under a temporary name first: a
// link put in its place is replaced, never followed.
AutomationResult<void> writeScript(int folder, const std::string &text) {
  constexpr const char *temporary = ".receive.sh.new";
  ::unlinkat(folder, temporary, 0);
  platform::UniqueFd file(
      ::openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!file.valid())
    return core::Unexpected(systemFailure(errno, "receive.sh"));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t put = ::write(file.get(), text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0) {
      const int error = errno;
      ::unlinkat(folder, temporary, 0);
      return core::Unexpected(systemFailure(error, "receive.sh"));
    }
    done += static_cast<std::size_t>(put);
  }
  if (::fchmod(file.get(), 0700) != 0 || ::fsync(file.get()) != 0 ||
      ::renameat(folder, temporary, folder, "receive.sh") != 0) {
    const int error = errno;
    ::unlinkat(folder, temporary, 0);
    return core::Unexpected(systemFailure(error, "receive.sh"));
  }
  return {};
}

} // namespace

platform::UniqueFd HookEventFile::open() const {
  return platform::UniqueFd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

bool HookEventFile::remove() const { return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT; }

HookInbox::HookInbox(std::filesystem::path root, Handler handler)
    : root_(std::move(root)), command_(root_ / "receive.sh"), handler_(std::move(handler)),
      queue_(std::make_unique<core::SerialQueue>("com.tarnel.vesknimbo.automation.hooks")) {}

HookInbox::~HookInbox() {
  stop();
  // What was posted and has not run is dropped with the queue, before the
  // state it would use goes.
  queue_.reset();
}

std::string HookInbox::scriptText(const std::filesystem::path &root) {
  return "#!/bin/sh\n"
         "umask 077\n"
         "root=" + shellSingleQuoted(root.string()) + "\n"
         "tmp=$(/usr/bin/mktemp \"$root/.event.XXXXXX\") || exit 0\n"
         "/bin/cat > \"$tmp\" || { /bin/rm -f \"$tmp\"; exit 0; }\n"
         "/bin/mv \"$tmp\" \"$root/event.$$.${tmp##*.}.json\" >/dev/null 2>&1 || true";
}

bool HookInbox::isEventFileName(std::string_view name) {
  return name.starts_with("event.") && name.ends_with(".json");
}

AutomationResult<void> HookInbox::start() {
  const std::filesystem::path parent = root_.parent_path();
  if (auto made = platform::createPrivateDirectories(parent); !made)
    return passedOn(made.error());
  // The parent and the folder must be real folders: either may lie in a
  // folder that someone else writes.
  platform::UniqueFd parentFolder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parentFolder.valid())
    return errno == ELOOP || errno == ENOTDIR ? notAFolder(errno) : core::Unexpected(systemFailure(errno, parent.string()));
  const std::string name = root_.filename().string();
  if (::mkdirat(parentFolder.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return core::Unexpected(systemFailure(errno, root_.string()));
  platform::UniqueFd folder = openRealFolder(parentFolder.get(), name.c_str());
  if (!folder.valid())
    return errno == ELOOP || errno == ENOTDIR ? notAFolder(errno) : core::Unexpected(systemFailure(errno, root_.string()));
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0)
    return core::Unexpected(systemFailure(errno, root_.string()));
  if (auto written = writeScript(folder.get(), scriptText(root_)); !written)
    return written;

  // Watched through the descriptor: the folder held, wherever its path
  // leads by now. Only arrivals: the intake's own deletions, and files
  // going away, say nothing to hand over.
  auto watch = openWatch("/proc/self/fd/" + std::to_string(folder.get()), folderArrivalEvents, 0);
  if (!watch)
    return automationFailure(AutomationFailure::ioFailure, "The hook inbox could not be watched");
  stop();
  folder_ = std::move(folder);
  device_ = info.st_dev;
  inode_ = info.st_ino;
  lost_ = false;
  mailbox_ = std::make_shared<QueueMailbox>(*queue_);
  watching_ = true;
  watch_ = std::make_unique<FileWatch>(*queue_);
  watch_->beginWithNames(std::move(*watch), [this](FolderArrivals arrivals) { arrived(std::move(arrivals)); });
  deliverEventFiles();
  return {};
}

void HookInbox::stop() {
  watching_ = false;
  if (mailbox_)
    mailbox_->close();
  // Ending the watch waits for the queue: a handler under way has
  // returned, and none starts after.
  if (watch_)
    watch_->end();
  watch_.reset();
}

void HookInbox::deliverEventFiles() {
  auto listAndPass = [this] {
    listingDue_ = true;
    waitingForRoom_ = false;
    pass();
  };
  if (queue_->isCurrent())
    return listAndPass();
  std::promise<void> done;
  auto listed = done.get_future();
  queue_->post([&listAndPass, &done] {
    listAndPass();
    done.set_value();
  });
  listed.wait();
}

void HookInbox::arrived(FolderArrivals arrivals) {
  if (arrivals.overflowed)
    listingDue_ = true;
  // A listing due finds them all, in the order of their times.
  for (auto &name : arrivals.names) {
    if (listingDue_)
      break;
    if (!isEventFileName(name) || waiting_.contains(name))
      continue;
    if (names_.size() >= maximumWaitingNames) {
      listingDue_ = true;
      break;
    }
    waiting_.insert(name);
    names_.push_back(std::move(name));
  }
  // Waiting for room, the names wait too, until the owner resumes.
  if (!waitingForRoom_)
    pass();
}

bool HookInbox::stillHeld() {
  if (lost_ || !folder_.valid())
    return false;
  // The path must still name the folder held; once it does not, someone
  // moved the inbox away or put something in its place, and the inbox
  // stops handing anything over.
  struct stat named {};
  if (::lstat(root_.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) || named.st_dev != device_ ||
      named.st_ino != inode_) {
    lost_ = true;
    return false;
  }
  return true;
}

void HookInbox::pass() {
  if (!watching_ || !stillHeld())
    return;
  if (listingDue_)
    list();
  std::weak_ptr<QueueMailbox> mailbox = mailbox_;
  std::function<void()> resume = [this, mailbox] {
    if (auto box = mailbox.lock())
      box->post([this] {
        waitingForRoom_ = false;
        pass();
      });
  };
  while (!names_.empty() && watching_) {
    HookEventFile file{folder_.get(), names_.front(), root_ / names_.front(), resume};
    if (handler_(file) == HookIntake::waitForRoom) {
      waitingForRoom_ = true;
      return;
    }
    waiting_.erase(names_.front());
    names_.pop_front();
    // A listing cut short takes up where it left off.
    if (names_.empty() && listedUpTo_)
      list();
  }
}

void HookInbox::list() {
  listingDue_ = false;
  const std::optional<ListingMark> after = std::exchange(listedUpTo_, std::nullopt);
  platform::UniqueFd listed(::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed.valid())
    return; // nothing to report, and nothing to raise
  DIR *folder = ::fdopendir(listed.get());
  if (!folder)
    return;
  (void)listed.release();
  // The oldest files after the mark, at most the names kept: a heap whose
  // top is the newest kept.
  auto older = [](const ListingMark &a, const ListingMark &b) {
    return a.modified != b.modified ? a.modified < b.modified : a.name < b.name;
  };
  std::vector<ListingMark> kept;
  bool cut = false;
  while (const dirent *entry = ::readdir(folder)) {
    std::string_view name(entry->d_name);
    if (!isEventFileName(name))
      continue;
    struct stat info {};
    if (::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    ListingMark file{static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                     std::string(name)};
    if (after && !older(*after, file))
      continue;
    if (kept.size() == maximumWaitingNames) {
      cut = true;
      if (!older(file, kept.front()))
        continue;
      std::pop_heap(kept.begin(), kept.end(), older);
      kept.pop_back();
    }
    kept.push_back(std::move(file));
    std::push_heap(kept.begin(), kept.end(), older);
  }
  ::closedir(folder);
  std::sort_heap(kept.begin(), kept.end(), older);
  // The listing holds every name that waited.
  names_.clear();
  waiting_.clear();
  for (auto &file : kept) {
    waiting_.insert(file.name);
    names_.push_back(file.name);
  }
  if (cut && !kept.empty())
    listedUpTo_ = kept.back();
}

} // namespace vesk::automation
