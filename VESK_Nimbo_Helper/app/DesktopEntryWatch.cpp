#include "VESK_Nimbo_Helper/app/DesktopEntryWatch.h"

#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>

#include "core/Error.h"

namespace vesk::host {

namespace {

// An entry folder's own watch: entries added, removed or renamed, written
// in place (the end of the write is what counts), and the folder itself
// deleted or moved away, after which it is waited for again.
constexpr std::uint32_t entryFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                            IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// A folder above an entry folder that does not exist yet: whatever is made
// or moved in there may be the next folder of its path (a name is not
// compared: one look at the paths costs less than keeping names right),
// and the folder itself going means waiting higher up. Not writes: a home
// folder's files are written all the time.
constexpr std::uint32_t parentFolderEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// What says a watch has gone or is about to: the kernel drops the watch of
// a deleted folder (IN_IGNORED) and of an unmounted one.
constexpr std::uint32_t watchGoneEvents = IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF;

// Why a watch cannot be had, with what a person can change where the
// kernel's words do not say it.
std::string watchRefusal(int error, bool instance) {
  std::string text = core::systemErrorText(error);
  if (instance && error == EMFILE)
    text += ": this user's inotify instances (fs.inotify.max_user_instances) may be used up";
  else if (!instance && error == ENOSPC)
    text += ": this user's inotify watches (fs.inotify.max_user_watches) may be used up";
  return text;
}

} // namespace

DesktopEntryWatch::Settling::Settling(core::Executor &executor, std::function<void()> due)
    : executor_(executor), timer_(executor), due_(std::move(due)) {}

void DesktopEntryWatch::Settling::heard() {
  const core::Instant now = executor_.now();
  if (!firstHeard_)
    firstHeard_ = now;
  const core::Instant due = std::min(now + quietTime, *firstHeard_ + longestWait);
  timer_.arm(due - now, [this] {
    firstHeard_.reset();
    due_();
  });
}

void DesktopEntryWatch::Settling::cancel() {
  timer_.cancel();
  firstHeard_.reset();
}

struct DesktopEntryWatch::State : std::enable_shared_from_this<State> {
  // One entry folder, and where it is watched: itself, or while it does not
  // exist the nearest folder above it that does.
  struct Folder {
    std::filesystem::path path;
    int watch = -1;
    bool direct = false;
    // Said that it cannot be watched; said again only after it was.
    bool refusalSaid = false;
  };

  State(core::SerialQueue &queue, Handlers handlers) : handlers(std::move(handlers)), settling(queue, [this] {
    if (this->handlers.changed)
      this->handlers.changed();
  }) {}

  // Where one folder is watched by a look.
  struct Watched {
    int watch = -1;
    std::filesystem::path path;
    // Why none could be had.
    int error = 0;
  };

  // Watches `folder`, or the nearest folder above it that exists. A folder
  // made below the one watched before its watch was set is heard by none
  // (mkdir -p makes them one right after the other): once a watch is set
  // above the folder, the one below it is looked at again, and the walk
  // goes again while it appeared. Each walk ends a folder further down, so
  // the path's depth bounds them. Every watch added is noted in `added`.
  Watched watchNearest(int fd, const std::filesystem::path &folder, std::set<int> &added) {
    const auto depth = std::distance(folder.begin(), folder.end());
    Watched watched;
    for (std::ptrdiff_t walk = 0; walk <= depth; ++walk) {
      std::filesystem::path path = folder;
      std::filesystem::path below;
      for (;;) {
        // Added to what the folder's watch already hears: one folder may
        // be an entry folder and the folder above another's at once.
        const int watch = ::inotify_add_watch(
            fd, path.c_str(), (path == folder ? entryFolderEvents : parentFolderEvents) | IN_MASK_ADD | IN_ONLYDIR);
        watched = {watch, path, watch >= 0 ? 0 : errno};
        if (watch >= 0) {
          added.insert(watch);
          break;
        }
        // Not there (yet), or a file where a folder should be: wait above.
        if ((watched.error == ENOENT || watched.error == ENOTDIR) && path.has_relative_path()) {
          below = std::exchange(path, path.parent_path());
          continue;
        }
        return watched;
      }
      std::error_code unknown;
      if (watched.path == folder || !std::filesystem::is_directory(below, unknown))
        return watched;
    }
    return watched;
  }

  // Watches each folder where it can now: whether an entry folder came to
  // be watched itself or stopped being, so that its entries are read (one
  // deleted or replaced while watched was heard by its own watch). Watches
  // that nothing needs any more are dropped.
  bool look() {
    const int fd = descriptor->native_handle();
    bool changed = false;
    std::set<int> used;
    std::set<int> added;
    std::vector<std::string> refusals;
    for (auto &folder : folders) {
      const bool directBefore = folder.direct && folder.watch >= 0;
      const Watched watched = watchNearest(fd, folder.path, added);
      folder.watch = watched.watch;
      folder.direct = watched.path == folder.path;
      if (folder.watch >= 0) {
        used.insert(folder.watch);
        folder.refusalSaid = false;
      } else if (!std::exchange(folder.refusalSaid, true)) {
        refusals.push_back("Applications installed into " + folder.path.string() + " are not seen: " +
                           (folder.direct ? std::string("the folder")
                                          : watched.path.string() + ", the nearest folder above it that exists,") +
                           " cannot be watched (" + watchRefusal(watched.error, false) + ")");
      }
      changed = changed || directBefore != (folder.direct && folder.watch >= 0);
    }
    added.insert(watches.begin(), watches.end());
    for (const int watch : added)
      if (used.count(watch) == 0)
        (void)::inotify_rm_watch(fd, watch);
    watches = std::move(used);
    for (auto &line : refusals)
      if (handlers.notice)
        handlers.notice(std::move(line));
    return changed;
  }

  void await() {
    descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                           [self = shared_from_this()](std::error_code error) {
                             if (error || !self->descriptor)
                               return;
                             self->take();
                             if (self->descriptor)
                               self->await();
                           });
  }

  // A few reads a turn of the queue, so that what else is posted there (the
  // end among it) runs between them however fast events come.
  void take() {
    constexpr int readsPerTurn = 8;
    bool entries = false;
    bool lookAgain = false;
    for (int reads = 0; reads < readsPerTurn; ++reads) {
      const ssize_t got = ::read(descriptor->native_handle(), buffer.data(), buffer.size());
      if (got <= 0)
        break;
      const auto size = static_cast<std::size_t>(got);
      for (std::size_t offset = 0; offset + sizeof(inotify_event) <= size;) {
        inotify_event event{};
        std::memcpy(&event, buffer.data() + offset, sizeof event);
        offset += sizeof event + event.len;
        // Events were lost: what is there now is known only by looking.
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
          entries = true;
          lookAgain = true;
          continue;
        }
        // An event of a watch dropped since is about a folder no longer
        // watched.
        if (watches.count(event.wd) == 0)
          continue;
        for (const auto &folder : folders) {
          if (folder.watch != event.wd)
            continue;
          if (!folder.direct || (event.mask & watchGoneEvents) != 0)
            lookAgain = true;
          if (folder.direct)
            entries = true;
        }
      }
    }
    if (lookAgain && look())
      entries = true;
    if (entries)
      settling.heard();
  }

  // Queue only, from here on.
  void end() {
    descriptor.reset(); // closes the instance, and every watch with it
    settling.cancel();
    handlers = {};
  }

  Handlers handlers;
  Settling settling;
  std::vector<Folder> folders;
  // The instance; none when the system gave none, or once ended.
  std::optional<asio::posix::stream_descriptor> descriptor;
  // The watches the last look kept.
  std::set<int> watches;
  alignas(inotify_event) std::array<char, 16 * 1024> buffer{};
};

DesktopEntryWatch::DesktopEntryWatch(std::unique_ptr<core::SerialQueue> queue, std::shared_ptr<State> state)
    : queue_(std::move(queue)), state_(std::move(state)) {}

core::Expected<std::unique_ptr<DesktopEntryWatch>, core::ThreadRefused>
DesktopEntryWatch::start(const std::vector<std::filesystem::path> &folders, const core::QueueFactory &makeQueue,
                         Handlers handlers) {
  auto queue = makeQueue("com.tarnel.vesknimbo.desktop-entry-watch");
  if (!queue)
    return core::Unexpected(queue.error());
  auto state = std::make_shared<State>(**queue, std::move(handlers));
  for (const auto &folder : folders)
    // "/usr/share//applications" is walked up as "/usr/share/applications".
    state->folders.push_back({folder.lexically_normal(), -1, false, false});
  std::unique_ptr<DesktopEntryWatch> watch(new DesktopEntryWatch(std::move(*queue), state));
  watch->queue_->post([state, &queue = *watch->queue_] {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (state->handlers.notice)
        state->handlers.notice(
            "Applications installed from now on are not seen until the next start: the entry folders cannot be "
            "watched (" +
            watchRefusal(error, true) + ")");
      return;
    }
    state->descriptor.emplace(queue.context(), fd);
    (void)state->look();
    state->await();
  });
  // Watched before the start goes on: what is installed from here on is
  // heard, and what cannot be watched is said among the start's lines.
  watch->queue_->sync();
  return watch;
}

DesktopEntryWatch::~DesktopEntryWatch() {
  // Ended on the queue, where the settling's timer is cancelled for good.
  queue_->post([state = state_] { state->end(); });
  queue_->sync();
}

} // namespace vesk::host
