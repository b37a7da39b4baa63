#include "automation/FileWatch.h"

#include <asio/posix/stream_descriptor.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::automation {

static_assert(folderEntryEvents == (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO));
static_assert(folderSelfEvents == (IN_DELETE_SELF | IN_MOVE_SELF));
static_assert(folderContentEvents == (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE));
static_assert(fileObjectEvents == (IN_MODIFY | IN_MOVE_SELF | IN_DELETE_SELF));
static_assert(folderArrivalEvents == (IN_CREATE | IN_MOVED_TO));

namespace {

// The arrivals and the overflow that one read of events holds.
FolderArrivals arrivalsIn(const char *events, std::size_t size) {
  FolderArrivals arrivals;
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= size) {
    inotify_event event{};
    std::memcpy(&event, events + offset, sizeof event);
    const std::size_t next = offset + sizeof event + event.len;
    if (next > size)
      break;
    if ((event.mask & IN_Q_OVERFLOW) != 0)
      arrivals.overflowed = true;
    else if ((event.mask & folderArrivalEvents) != 0 && (event.mask & IN_ISDIR) == 0 && event.len > 0)
      // The name is NUL-padded to its length.
      arrivals.names.emplace_back(events + offset + sizeof event, ::strnlen(events + offset + sizeof event, event.len));
    offset = next;
  }
  return arrivals;
}

} // namespace

core::Expected<UniqueFd, int> openWatch(const std::filesystem::path &path,
                                        std::uint32_t folderMask, std::uint32_t fileMask) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid())
    return core::Unexpected(errno);
  if (::inotify_add_watch(fd.get(), path.c_str(), folderMask | IN_ONLYDIR) >= 0)
    return fd;
  if (errno != ENOTDIR || fileMask == 0)
    return core::Unexpected(errno);
  if (::inotify_add_watch(fd.get(), path.c_str(), fileMask) >= 0)
    return fd;
  return core::Unexpected(errno);
}

struct FileWatch::State : std::enable_shared_from_this<State> {
  std::optional<asio::posix::stream_descriptor> descriptor;
  std::function<void()> onChange;
  std::function<void(FolderArrivals)> onArrivals;
  alignas(inotify_event) std::array<char, 16 * 1024> buffer{};

  void await() {
    descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                           [self = shared_from_this()](std::error_code error) {
                             if (error || !self->descriptor)
                               return;
                             if (self->onArrivals)
                               return self->takeArrivals();
                             bool changed = false;
                             for (;;) {
                               ssize_t got = ::read(self->descriptor->native_handle(),
                                                    self->buffer.data(), self->buffer.size());
                               if (got <= 0)
                                 break;
                               changed = true;
                             }
                             // A copy: the handler may end the watch, which drops onChange.
                             if (changed && self->onChange) {
                               auto handler = self->onChange;
                               handler();
                             }
                             // The handler may have ended the watch.
                             if (self->descriptor)
                               self->await();
                           });
  }

  // One read's names at a time, in the order reported, a few reads a turn
  // of the queue, so that what else is posted there (a stop among it) runs
  // between them however fast events come. Once the kernel has no more,
  // the next look waits `arrivalPause`: a writer that drops one file at a
  // time then costs a wake-up per pause, not one per file.
  void takeArrivals() {
    constexpr int readsPerTurn = 8;
    bool drained = false;
    for (int reads = 0; reads < readsPerTurn && descriptor; ++reads) {
      ssize_t got = ::read(descriptor->native_handle(), buffer.data(), buffer.size());
      if (got <= 0) {
        drained = true;
        break;
      }
      auto arrivals = arrivalsIn(buffer.data(), static_cast<std::size_t>(got));
      if (!arrivals.names.empty() || arrivals.overflowed) {
        // A copy: the handler may end the watch, which drops it.
        auto handler = onArrivals;
        handler(std::move(arrivals));
      }
    }
    if (!descriptor)
      return;
    if (!drained)
      return await();
    queue->postAfter(FileWatch::arrivalPause, [self = shared_from_this()] {
      if (self->descriptor)
        self->await();
    });
  }

  core::SerialQueue *queue = nullptr;
};

FileWatch::~FileWatch() { end(); }

void FileWatch::begin(UniqueFd watch, std::function<void()> onChange) {
  auto state = std::make_shared<State>();
  state->onChange = std::move(onChange);
  state_ = state;
  queue_.post([state, fd = std::make_shared<UniqueFd>(std::move(watch)), &queue = queue_] {
    if (state->onChange) {
      state->descriptor.emplace(queue.context(), fd->release());
      state->await();
    }
  });
}

void FileWatch::beginWithNames(UniqueFd watch, std::function<void(FolderArrivals)> onArrivals) {
  auto state = std::make_shared<State>();
  state->onArrivals = std::move(onArrivals);
  state->queue = &queue_;
  state_ = state;
  queue_.post([state, fd = std::make_shared<UniqueFd>(std::move(watch)), &queue = queue_] {
    if (state->onArrivals) {
      state->descriptor.emplace(queue.context(), fd->release());
      state->await();
    }
  });
}

void FileWatch::end() {
  auto state = std::move(state_);
  if (!state)
    return;
  auto close = [state] {
    state->onChange = nullptr;
    state->onArrivals = nullptr;
    state->descriptor.reset(); // closes the descriptor, once
  };
  if (queue_.isCurrent())
    return close();
  std::promise<void> done;
  auto closed = done.get_future();
  queue_.post([&close, &done] {
    close();
    done.set_value();
  });
  closed.wait();
}

void FolderChanges::restart() {
  fd_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  blind_ = !fd_.valid();
  root_.reset();
}

void FolderChanges::add(const std::filesystem::path &folder) {
  if (blind_)
    return;
  if (::inotify_add_watch(fd_.get(), folder.c_str(),
                          folderEntryEvents | folderSelfEvents | folderContentEvents | IN_ONLYDIR) < 0) {
    blind_ = true;
    return;
  }
  if (root_)
    return;
  // Looked at after the watch is set: a rename in between is then seen at
  // the next ask, as a different folder or none.
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) {
    blind_ = true;
    return;
  }
  root_ = folder;
  rootDevice_ = status.st_dev;
  rootInode_ = status.st_ino;
}

bool FolderChanges::takeChanged() {
  if (!fd_.valid())
    return true;
  alignas(inotify_event) std::array<char, 4096> buffer{};
  bool heard = false;
  // Drained whole: what was heard is one answer, however many events.
  while (::read(fd_.get(), buffer.data(), buffer.size()) > 0)
    heard = true;
  if (root_ && !heard && !blind_) {
    struct stat status {};
    heard = ::stat(root_->c_str(), &status) != 0 || status.st_dev != rootDevice_ ||
            status.st_ino != rootInode_;
  }
  return heard || blind_;
}

} // namespace vesk::automation
