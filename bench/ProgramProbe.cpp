// The probe the benchmarks load into the running host program
// (LD_PRELOAD): it stands in front of epoll_wait, xcb_test_fake_input,
// xcb_flush, SSL_read and libpulse's sink reading and volume write, calls
// the real ones, and notes what
// bench/ProgramProbe.h describes in the file $VESK_PROBE_FILE names. Each
// note is a clock read and a few stores into that mapped file, no system
// call, so the program's road is timed as it runs. Without the variable it
// notes nothing.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include <pulse/introspect.h>
#include <xcb/xcb.h>

#include "bench/ProgramProbe.h"

struct ssl_st;

namespace {

using namespace vesk::bench::probe;

Area *area = nullptr;
// Plain storage, set by the constructor below whatever the order of
// initialisation.
char mark[64];
std::size_t markLength = 0;

std::int64_t monotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

__attribute__((constructor)) void openProbe() {
  const char *path = std::getenv(fileVariableName);
  if (!path || !*path)
    return;
  if (const char *marked = std::getenv(markVariableName)) {
    markLength = std::min(std::strlen(marked), sizeof mark);
    std::memcpy(mark, marked, markLength);
  }
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return;
  void *mapped = ::mmap(nullptr, sizeof(Area), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped != MAP_FAILED)
    area = static_cast<Area *>(mapped);
}

// When this thread last returned from epoll_wait, and whether it is the
// event loop that makes the pointer motions (it made one after a wake-up).
thread_local std::int64_t threadWoke = 0;
thread_local bool threadMoves = false;
// When this thread last returned from poll (libpulse's and xcb's loops).
thread_local std::int64_t threadPolled = 0;
// Whether this thread returned a marked read and has written no wake-up
// (8 bytes, an eventfd's) since.
thread_local bool afterMarkedRead = false;
// That event loop's last wake-up, for a motion another thread writes.
std::atomic<std::int64_t> moverWoke{0};

// A motion noted on this thread and not yet written out: it waits for the
// flush that follows it.
thread_local bool pendingMotion = false;
thread_local Noted pending{};

void note(const Noted &noted) {
  if (!area)
    return;
  const std::uint64_t index = area->written.fetch_add(1, std::memory_order_acq_rel);
  Record &record = area->records[index % capacity];
  record.sequence.store(0, std::memory_order_relaxed);
  record.kind = noted.kind;
  record.x = noted.x;
  record.y = noted.y;
  record.handedOver = noted.handedOver ? 1 : 0;
  record.woke = noted.woke;
  record.at = noted.at;
  record.flushed = noted.flushed;
  record.sequence.store(index + 1, std::memory_order_release);
}

template <class Function>
Function real(const char *name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int epoll_wait(int epfd, epoll_event *events, int maxevents, int timeout) {
  using Real = int (*)(int, epoll_event *, int, int);
  static const Real next = real<Real>("epoll_wait");
  const int result = next(epfd, events, maxevents, timeout);
  if (area && result >= 0) {
    threadWoke = monotonicNow();
    if (threadMoves)
      moverWoke.store(threadWoke, std::memory_order_release);
  }
  return result;
}

ssize_t write(int fd, const void *buffer, std::size_t count) {
  using Real = ssize_t (*)(int, const void *, std::size_t);
  static const Real next = real<Real>("write");
  if (afterMarkedRead && count == 8) {
    afterMarkedRead = false;
    note(Noted{Kind::wakeUpWritten, 0, 0, false, threadWoke, monotonicNow(), 0});
  }
  return next(fd, buffer, count);
}

int poll(pollfd *fds, nfds_t count, int timeout) {
  using Real = int (*)(pollfd *, nfds_t, int);
  static const Real next = real<Real>("poll");
  const int result = next(fds, count, timeout);
  if (area && result >= 0)
    threadPolled = monotonicNow();
  return result;
}

xcb_void_cookie_t xcb_test_fake_input(xcb_connection_t *c, std::uint8_t type, std::uint8_t detail, std::uint32_t time,
                                      xcb_window_t root, std::int16_t rootX, std::int16_t rootY,
                                      std::uint8_t deviceid) {
  using Real = xcb_void_cookie_t (*)(xcb_connection_t *, std::uint8_t, std::uint8_t, std::uint32_t, xcb_window_t,
                                     std::int16_t, std::int16_t, std::uint8_t);
  static const Real next = real<Real>("xcb_test_fake_input");
  const xcb_void_cookie_t cookie = next(c, type, detail, time, root, rootX, rootY, deviceid);
  if (area && type == XCB_MOTION_NOTIFY) {
    if (pendingMotion)
      note(pending);
    const bool handedOver = threadWoke == 0;
    if (!handedOver)
      threadMoves = true;
    pending = Noted{Kind::pointerMove,
                    rootX,
                    rootY,
                    handedOver,
                    handedOver ? moverWoke.load(std::memory_order_acquire) : threadWoke,
                    monotonicNow(),
                    0};
    pendingMotion = true;
  }
  return cookie;
}

int xcb_flush(xcb_connection_t *c) {
  using Real = int (*)(xcb_connection_t *);
  static const Real next = real<Real>("xcb_flush");
  const int result = next(c);
  if (pendingMotion) {
    pendingMotion = false;
    pending.flushed = monotonicNow();
    note(pending);
  }
  return result;
}

int SSL_read(ssl_st *ssl, void *buffer, int size) {
  using Real = int (*)(ssl_st *, void *, int);
  static const Real next = real<Real>("SSL_read");
  const int result = next(ssl, buffer, size);
  if (area && result > 0 && markLength > 0 &&
      ::memmem(buffer, static_cast<std::size_t>(result), mark, markLength) != nullptr)
  {
    note(Noted{Kind::markedRead, 0, 0, false, threadWoke, monotonicNow(), 0});
    afterMarkedRead = true;
  }
  return result;
}

pa_operation *pa_context_get_sink_info_by_name(pa_context *context, const char *name, pa_sink_info_cb_t callback,
                                               void *data) {
  using Real = pa_operation *(*)(pa_context *, const char *, pa_sink_info_cb_t, void *);
  static const Real next = real<Real>("pa_context_get_sink_info_by_name");
  if (area)
    note(Noted{Kind::sinkRead, 0, 0, false, threadPolled, monotonicNow(), 0});
  return next(context, name, callback, data);
}

pa_operation *pa_context_set_sink_volume_by_index(pa_context *context, std::uint32_t index, const pa_cvolume *volume,
                                                  pa_context_success_cb_t callback, void *data) {
  using Real = pa_operation *(*)(pa_context *, std::uint32_t, const pa_cvolume *, pa_context_success_cb_t, void *);
  static const Real next = real<Real>("pa_context_set_sink_volume_by_index");
  if (area)
    note(Noted{Kind::sinkVolumeWrite, 0, 0, false, threadPolled, monotonicNow(), 0});
  return next(context, index, volume, callback, data);
}

} // extern "C"
