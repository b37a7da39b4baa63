#include "VESK_Nimbo_Helper/app/HostConsole.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>

#include <glib.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Threads.h"

namespace vesk::host {

namespace {

using Clock = std::chrono::steady_clock;

// Writes `text` whole to `fd`; false when the file refused it (its reader
// gone, a full disk) or, with `until`, when it did not take it by then.
// Without `until` the write may block: only the writer's thread calls it
// so. With it, each write follows a poll and is at most a pipe's page,
// which a pipe that polls writable takes without blocking.
bool writeWhole(int fd, const std::string &text, std::optional<Clock::time_point> until) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = text.size() - at;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      pollfd writable{fd, POLLOUT, 0};
      const int ready = ::poll(&writable, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0 || (writable.revents & POLLOUT) == 0)
        return false;
      length = std::min<std::size_t>(length, PIPE_BUF);
    }
    const ssize_t written = ::write(fd, text.data() + at, length);
    if (written < 0) {
      if (errno == EINTR || (until && (errno == EAGAIN || errno == EWOULDBLOCK)))
        continue;
      return false;
    }
    at += static_cast<std::size_t>(written);
  }
  return true;
}

} // namespace

struct HostConsole::Destination {
  explicit Destination(std::size_t waitingBound) : bound(waitingBound) {}

  struct Line {
    int fd;
    std::string text;
    // Lines left out just before this one.
    std::size_t leftOutBefore;
    bool kept;
  };
  struct Write {
    int fd;
    std::string text;
    bool kept = false;
  };

  std::mutex mutex;
  // Lines came (for the writer), or a write ended (for `finish`).
  std::condition_variable changed;
  std::deque<Line> lines;
  std::size_t waitingBytes = 0;
  // Lines left out since the last one queued, and where they were going.
  std::size_t leftOut = 0;
  int leftOutFd = -1;
  bool writing = false;
  // Kept lines waiting or being written: `finish` waits for them to the
  // end's own bound, however long the reader stalls.
  std::size_t keptWaiting = 0;
  // Writes ended, for `finish` to tell a moving reader from a stalled one.
  std::uint64_t writes = 0;
  // A thread writes for it (or is being made to).
  bool writer = false;
  bool closing = false;
  const std::size_t bound;

  bool idle() const { return lines.empty() && leftOut == 0 && !writing; }

  // Under the lock: what to write next, the count of the lines left out
  // before it in front; the count alone once the lines waiting are out.
  Write take() {
    if (lines.empty())
      return {leftOutFd, leftOutLine(std::exchange(leftOut, 0)) + "\n"};
    Line line = std::move(lines.front());
    lines.pop_front();
    waitingBytes -= line.text.size();
    if (line.leftOutBefore > 0)
      line.text = leftOutLine(line.leftOutBefore) + "\n" + line.text;
    return {line.fd, std::move(line.text), line.kept};
  }
  // Under the lock, once `written` is out (or given up).
  void wrote(const Write &written) {
    ++writes;
    if (written.kept)
      --keptWaiting;
  }

  static void serve(const std::shared_ptr<Destination> &self) {
    // Named, so that a person (or a test) reading the process's threads
    // knows it.
    (void)::pthread_setname_np(::pthread_self(), "console writer");
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->changed.wait(lock, [&] { return self->closing || !self->lines.empty() || self->leftOut > 0; });
      if (self->lines.empty() && self->leftOut == 0)
        return;
      Write next = self->take();
      self->writing = true;
      lock.unlock();
      (void)writeWhole(next.fd, next.text, std::nullopt);
      lock.lock();
      self->writing = false;
      self->wrote(next);
      self->changed.notify_all();
    }
  }

  // A refused thread leaves the lines waiting: the next line asks again,
  // and `finish` writes them itself; with a kept line among them
  // ("Cannot start", the pairing code, "Stopped."), they are written
  // through at once, as far as the reader takes them without waiting.
  static void startWriter(const std::shared_ptr<Destination> &self, bool kept) {
    auto made = core::makeThread([self] { serve(self); });
    if (made) {
      made->detach();
      return;
    }
    std::unique_lock lock(self->mutex);
    self->writer = false;
    self->changed.notify_all();
    if (kept)
      (void)self->writeWaiting(lock, Clock::now() + keptWriteBound);
  }

  // A write through at once gives a reader this long to take its line: a
  // reader that reads takes it in microseconds.
  static constexpr std::chrono::milliseconds keptWriteBound{100};

  // Under the lock, on a thread that is not the writer's (none runs):
  // writes what waits until `until`, one write at a time (another thread
  // writing through is waited for), polling before each; whether all was
  // written.
  bool writeWaiting(std::unique_lock<std::mutex> &lock, Clock::time_point until) {
    while (!idle() && !writer) {
      if (writing) {
        if (changed.wait_until(lock, until) == std::cv_status::timeout)
          return false;
        continue;
      }
      Write next = take();
      writing = true;
      lock.unlock();
      const bool written = writeWhole(next.fd, next.text, until);
      lock.lock();
      writing = false;
      wrote(next);
      changed.notify_all();
      if (!written)
        return false;
    }
    return idle();
  }
};

HostConsole::HostConsole(int output, int error, std::size_t waitingBound)
    : output_(std::make_shared<Destination>(waitingBound)), outputFd_(output), errorFd_(error) {
  struct stat outputFile {};
  struct stat errorFile {};
  const bool sameFile = ::fstat(output, &outputFile) == 0 && ::fstat(error, &errorFile) == 0 &&
                        outputFile.st_dev == errorFile.st_dev && outputFile.st_ino == errorFile.st_ino;
  error_ = sameFile ? output_ : std::make_shared<Destination>(waitingBound);
}

std::vector<std::shared_ptr<HostConsole::Destination>> HostConsole::destinations() const {
  if (error_ == output_)
    return {output_};
  return {output_, error_};
}

HostConsole::~HostConsole() {
  for (const auto &destination : destinations()) {
    std::lock_guard lock(destination->mutex);
    destination->closing = true;
    destination->changed.notify_all();
  }
}

void HostConsole::say(ConsoleStream stream, std::string line, ConsoleLine kind) {
  const auto &destination = stream == ConsoleStream::output ? output_ : error_;
  const int fd = stream == ConsoleStream::output ? outputFd_ : errorFd_;
  line += '\n';
  {
    std::lock_guard lock(destination->mutex);
    if (kind == ConsoleLine::droppable && !destination->lines.empty() &&
        destination->waitingBytes + line.size() > destination->bound) {
      ++destination->leftOut;
      destination->leftOutFd = fd;
      return;
    }
    destination->waitingBytes += line.size();
    destination->keptWaiting += kind == ConsoleLine::kept;
    destination->lines.push_back(
        {fd, std::move(line), std::exchange(destination->leftOut, 0), kind == ConsoleLine::kept});
    destination->changed.notify_all();
    if (std::exchange(destination->writer, true))
      return;
  }
  Destination::startWriter(destination, kind == ConsoleLine::kept);
}

bool HostConsole::finish(std::chrono::steady_clock::time_point until) {
  bool all = true;
  for (const auto &destination : destinations()) {
    std::unique_lock lock(destination->mutex);
    auto writes = destination->writes;
    auto moved = Clock::now();
    while (!destination->idle()) {
      // A kept line ("Stopped.", the pairing code) is waited for to the
      // end's bound: a reader that comes back within it still reads it.
      const auto giveUp = destination->keptWaiting > 0 ? until : std::min(until, moved + stallBound);
      if (Clock::now() >= giveUp) {
        all = false;
        break;
      }
      if (destination->writer || destination->writing) {
        destination->changed.wait_until(lock, giveUp);
      } else {
        Destination::Write next = destination->take();
        destination->writing = true;
        lock.unlock();
        const bool written = writeWhole(next.fd, next.text, giveUp);
        lock.lock();
        destination->writing = false;
        destination->wrote(next);
        destination->changed.notify_all();
        if (!written) {
          all = false;
          break;
        }
      }
      if (destination->writes != writes) {
        writes = destination->writes;
        moved = Clock::now();
      }
    }
  }
  return all;
}

std::string HostConsole::leftOutLine(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " line" : " lines") +
         " left out here: nothing was reading the output";
}

HostConsole &hostConsole() {
  static HostConsole *const console = new HostConsole(STDOUT_FILENO, STDERR_FILENO);
  return *console;
}

void openClosedStandardDescriptors() {
  // The lowest free descriptor is the one opened: in this order, each
  // closed one is filled in its own place. Not close-on-exec: a child
  // started with the host's standard descriptors gets these as they are.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      (void)::dup2(opened, fd);
      ::close(opened);
    }
  }
}

namespace {

GLogWriterOutput sayGLibMessage(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer) {
  if ((level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) != 0)
    return g_log_writer_default(level, fields, count, nullptr);
  const char *domain = nullptr;
  std::string message;
  for (gsize index = 0; index < count; ++index) {
    const std::string_view key = fields[index].key;
    const auto *value = static_cast<const char *>(fields[index].value);
    if (!value)
      continue;
    const auto length = fields[index].length;
    if (key == "GLIB_DOMAIN" && length < 0)
      domain = value;
    else if (key == "MESSAGE")
      message.assign(value, length < 0 ? std::char_traits<char>::length(value) : static_cast<std::size_t>(length));
  }
  // What GLib would leave out (debug messages unless asked for) stays out.
  if (g_log_writer_default_would_drop(level, domain))
    return G_LOG_WRITER_HANDLED;
  sayError(std::string(domain ? domain : "GLib") + ": " + message);
  return G_LOG_WRITER_HANDLED;
}

} // namespace

void sayGLibMessagesOnTheConsole() {
  static const bool once = [] {
    g_log_set_writer_func(sayGLibMessage, nullptr, nullptr);
    g_set_printerr_handler([](const gchar *text) { sayError(std::string(text ? text : "")); });
    return true;
  }();
  (void)once;
}

} // namespace vesk::host
