#include "automation/HookInbox.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <future>
#include <limits>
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

HookInbox::HookInbox(std::filesystem::path root, Handler handler, core::QueueFactory makeQueue)
    : root_(std::move(root)), command_(root_ / "receive.sh"), handler_(std::move(handler)),
      makeQueue_(std::move(makeQueue)) {}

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
  if (!queue_) {
    auto made = makeQueue_("com.tarnel.vesknimbo.automation.hooks");
    if (!made)
      return automationFailure(AutomationFailure::creationFailed,
                               "The hook inbox could not start: " + made.error().message());
    queue_ = std::move(*made);
  }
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
  resume_ = [this, mailbox = std::weak_ptr<QueueMailbox>(mailbox_)] {
    if (auto box = mailbox.lock())
      box->post([this] {
        waitingForRoom_ = false;
        pass();
      });
  };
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
  if (!queue_)
    return;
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
  auto handOver = [&](const std::string &name) {
    const HookEventFile file{folder_.get(), name, root_, resume_};
    if (handler_(file) != HookIntake::waitForRoom)
      return true;
    waitingForRoom_ = true;
    return false;
  };
  while (watching_) {
    if (nextListed_ < listed_.size()) {
      if (!handOver(listed_[nextListed_].name))
        return;
      ++nextListed_;
      continue;
    }
    // A listing cut short takes up where it left off, before the names
    // reported since.
    if (listedUpTo_) {
      list();
      continue;
    }
    if (names_.empty())
      break;
    if (!handOver(names_.front()))
      return;
    waiting_.erase(names_.front());
    names_.pop_front();
  }
  if (nextListed_ == listed_.size()) {
    listed_.clear();
    listed_.shrink_to_fit();
    nextListed_ = 0;
  }
}

void HookInbox::list() {
  if (listingDue_) {
    // A listing from the start, which finds every name that waited.
    listingDue_ = false;
    listedUpTo_.reset();
    names_.clear();
    waiting_.clear();
  }
  const std::optional<ListingMark> after = std::exchange(listedUpTo_, std::nullopt);
  listed_.clear();
  nextListed_ = 0;
  platform::UniqueFd listing(::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid())
    return; // nothing to report, and nothing to raise
  DIR *folder = ::fdopendir(listing.get());
  if (!folder)
    return;
  (void)listing.release();
  // Oldest first by time, then by name.
  auto older = [](std::int64_t aTime, std::string_view aName, std::int64_t bTime, std::string_view bName) {
    return aTime != bTime ? aTime < bTime : aName < bName;
  };
  auto heapOrder = [&older](const ListingMark &a, const ListingMark &b) {
    return older(a.modified, a.name, b.modified, b.name);
  };
  // What the first listing of this folder found; a later one remembers.
  constexpr std::int64_t notAnEvent = std::numeric_limits<std::int64_t>::min();
  const bool first = !after;
  if (first)
    remembered_.clear();
  auto timeOf = [&](const dirent *entry) {
    if (!first) {
      auto found = std::lower_bound(remembered_.begin(), remembered_.end(), entry->d_ino,
                                    [](const auto &known, ino_t inode) { return known.first < inode; });
      if (found != remembered_.end() && found->first == entry->d_ino)
        return found->second;
    }
    struct stat info {};
    const std::int64_t modified =
        ::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
                info.st_nlink != 1
            ? notAnEvent
            : static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    if (first && remembered_.size() < maximumRememberedFiles)
      remembered_.emplace_back(entry->d_ino, modified);
    return modified;
  };
  // The oldest files after the mark, at most `maximumListedFiles`: a heap
  // whose top is the newest kept. A name is copied only when it is kept.
  bool cut = false;
  while (const dirent *entry = ::readdir(folder)) {
    std::string_view name(entry->d_name);
    if (!isEventFileName(name) || (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN))
      continue;
    const std::int64_t modified = timeOf(entry);
    if (modified == notAnEvent || (after && !older(after->modified, after->name, modified, name)))
      continue;
    if (listed_.size() == maximumListedFiles) {
      cut = true;
      if (!older(modified, name, listed_.front().modified, listed_.front().name))
        continue;
      std::pop_heap(listed_.begin(), listed_.end(), heapOrder);
      listed_.pop_back();
    }
    listed_.push_back(ListingMark{modified, std::string(name)});
    std::push_heap(listed_.begin(), listed_.end(), heapOrder);
  }
  ::closedir(folder);
  std::sort_heap(listed_.begin(), listed_.end(), heapOrder);
  if (cut && !listed_.empty())
    listedUpTo_ = listed_.back();
  if (!listedUpTo_) {
    remembered_.clear();
    remembered_.shrink_to_fit();
  } else if (first) {
    std::sort(remembered_.begin(), remembered_.end());
  }
}

} // namespace vesk::automation
