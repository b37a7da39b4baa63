// The probe the benchmarks load into the running host program
// (LD_PRELOAD): it stands in front of epoll_wait, xcb_test_fake_input,
// xcb_flush, xcb's event reads, SSL_read and SSL_write, memcpy and memmove
// and libpulse's sink reading and volume write, calls the real ones, and notes what
// bench/ProgramProbe.h describes in the file $VESK_PROBE_FILE names. Each
// note is a clock read and a few stores into that mapped file, no system
// call, so the program's road is timed as it runs. Without the variable it
// notes nothing.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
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

std::int64_t threadCpuNow() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// What this thread's SSL_write calls took of its processor time, and the
// bytes they wrote.
thread_local std::int64_t threadWriteCpu = 0;
thread_local std::int64_t threadWriteBytes = 0;
// What this thread's socket sends took of its processor time (outside an
// SSL_write, which may send itself): the kernel's share of sending.
thread_local std::int64_t threadSendCpu = 0;
thread_local bool threadInWrite = false;
// How many of each this thread made (each timed by two clock reads).
thread_local std::int64_t threadWriteCalls = 0;
thread_local std::int64_t threadSendCalls = 0;
// The bytes this thread's memcpy and memmove calls moved. Initial-exec:
// memcpy runs before anything that would set up a dynamic block.
__attribute__((tls_model("initial-exec"))) thread_local std::int64_t threadCopyBytes = 0;
// The X events the program's connections read, all and the pointer's.
std::atomic<std::int64_t> xEvents{0};
std::atomic<std::int64_t> xPointerEvents{0};

void countEvent(const xcb_generic_event_t *event) {
  if (!area || !event)
    return;
  xEvents.fetch_add(1, std::memory_order_relaxed);
  const std::uint8_t type = event->response_type & 0x7f;
  // Motion, enter and leave, and XInput's events (generic events).
  if (type == XCB_MOTION_NOTIFY || type == XCB_ENTER_NOTIFY || type == XCB_LEAVE_NOTIFY || type == XCB_GE_GENERIC)
    xPointerEvents.fetch_add(1, std::memory_order_relaxed);
}

Noted madeNote(Kind kind, std::int64_t woke, std::int64_t at) {
  Noted made{};
  made.kind = kind;
  made.woke = woke;
  made.at = at;
  return made;
}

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
  record.threadCpu = noted.threadCpu;
  record.writeCpu = noted.writeCpu;
  record.writeBytes = noted.writeBytes;
  record.sendCpu = noted.sendCpu;
  record.copyBytes = noted.copyBytes;
  record.writeCalls = noted.writeCalls;
  record.sendCalls = noted.sendCalls;
  record.xEvents = noted.xEvents;
  record.xPointerEvents = noted.xPointerEvents;
  record.sequence.store(index + 1, std::memory_order_release);
}

template <class Function>
Function real(const char *name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// The copies: counted, then made by the C library's own. Until that is
// found (dlsym may copy on its way) a plain loop copies.
using Copy = void *(*)(void *, const void *, std::size_t);
__attribute__((tls_model("initial-exec"))) thread_local bool findingCopy = false;

Copy libraryCopy(std::atomic<Copy> &found, const char *name) {
  Copy copy = found.load(std::memory_order_acquire);
  if (copy || findingCopy)
    return copy;
  findingCopy = true;
  copy = real<Copy>(name);
  findingCopy = false;
  found.store(copy, std::memory_order_release);
  return copy;
}

void *plainCopy(void *destination, const void *source, std::size_t count) {
  auto *to = static_cast<volatile unsigned char *>(destination);
  const auto *from = static_cast<const volatile unsigned char *>(source);
  if (to < from)
    for (std::size_t at = 0; at < count; ++at)
      to[at] = from[at];
  else
    for (std::size_t at = count; at > 0; --at)
      to[at - 1] = from[at - 1];
  return destination;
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
    note(madeNote(Kind::wakeUpWritten, threadWoke, monotonicNow()));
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
    pending = madeNote(Kind::pointerMove, handedOver ? moverWoke.load(std::memory_order_acquire) : threadWoke,
                    monotonicNow());
    pending.x = rootX;
    pending.y = rootY;
    pending.handedOver = handedOver;
    pending.xEvents = xEvents.load(std::memory_order_relaxed);
    pending.xPointerEvents = xPointerEvents.load(std::memory_order_relaxed);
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
    Noted read = madeNote(Kind::markedRead, threadWoke, monotonicNow());
    read.threadCpu = threadCpuNow();
    read.writeCpu = threadWriteCpu;
    read.writeBytes = threadWriteBytes;
    read.sendCpu = threadSendCpu;
    read.copyBytes = threadCopyBytes;
    read.writeCalls = threadWriteCalls;
    read.sendCalls = threadSendCalls;
    note(read);
    afterMarkedRead = true;
  }
  return result;
}

int SSL_write(ssl_st *ssl, const void *buffer, int size) {
  using Real = int (*)(ssl_st *, const void *, int);
  static const Real next = real<Real>("SSL_write");
  if (!area)
    return next(ssl, buffer, size);
  const std::int64_t before = threadCpuNow();
  threadInWrite = true;
  const int result = next(ssl, buffer, size);
  threadInWrite = false;
  threadWriteCpu += threadCpuNow() - before;
  ++threadWriteCalls;
  if (result > 0)
    threadWriteBytes += result;
  return result;
}

ssize_t send(int fd, const void *buffer, std::size_t count, int flags) {
  using Real = ssize_t (*)(int, const void *, std::size_t, int);
  static const Real next = real<Real>("send");
  if (!area || threadInWrite)
    return next(fd, buffer, count, flags);
  const std::int64_t before = threadCpuNow();
  const ssize_t result = next(fd, buffer, count, flags);
  threadSendCpu += threadCpuNow() - before;
  ++threadSendCalls;
  return result;
}

ssize_t sendmsg(int fd, const msghdr *message, int flags) {
  using Real = ssize_t (*)(int, const msghdr *, int);
  static const Real next = real<Real>("sendmsg");
  if (!area || threadInWrite)
    return next(fd, message, flags);
  const std::int64_t before = threadCpuNow();
  const ssize_t result = next(fd, message, flags);
  threadSendCpu += threadCpuNow() - before;
  ++threadSendCalls;
  return result;
}

void *memcpy(void *destination, const void *source, std::size_t count) {
  static std::atomic<Copy> found{nullptr};
  threadCopyBytes += static_cast<std::int64_t>(count);
  const Copy copy = libraryCopy(found, "memcpy");
  return copy ? copy(destination, source, count) : plainCopy(destination, source, count);
}

void *memmove(void *destination, const void *source, std::size_t count) {
  static std::atomic<Copy> found{nullptr};
  threadCopyBytes += static_cast<std::int64_t>(count);
  const Copy copy = libraryCopy(found, "memmove");
  return copy ? copy(destination, source, count) : plainCopy(destination, source, count);
}

xcb_generic_event_t *xcb_poll_for_event(xcb_connection_t *c) {
  using Real = xcb_generic_event_t *(*)(xcb_connection_t *);
  static const Real next = real<Real>("xcb_poll_for_event");
  xcb_generic_event_t *event = next(c);
  countEvent(event);
  return event;
}

xcb_generic_event_t *xcb_poll_for_queued_event(xcb_connection_t *c) {
  using Real = xcb_generic_event_t *(*)(xcb_connection_t *);
  static const Real next = real<Real>("xcb_poll_for_queued_event");
  xcb_generic_event_t *event = next(c);
  countEvent(event);
  return event;
}

xcb_generic_event_t *xcb_wait_for_event(xcb_connection_t *c) {
  using Real = xcb_generic_event_t *(*)(xcb_connection_t *);
  static const Real next = real<Real>("xcb_wait_for_event");
  xcb_generic_event_t *event = next(c);
  countEvent(event);
  return event;
}

pa_operation *pa_context_get_sink_info_by_name(pa_context *context, const char *name, pa_sink_info_cb_t callback,
                                               void *data) {
  using Real = pa_operation *(*)(pa_context *, const char *, pa_sink_info_cb_t, void *);
  static const Real next = real<Real>("pa_context_get_sink_info_by_name");
  if (area)
    note(madeNote(Kind::sinkRead, threadPolled, monotonicNow()));
  return next(context, name, callback, data);
}

pa_operation *pa_context_set_sink_volume_by_index(pa_context *context, std::uint32_t index, const pa_cvolume *volume,
                                                  pa_context_success_cb_t callback, void *data) {
  using Real = pa_operation *(*)(pa_context *, std::uint32_t, const pa_cvolume *, pa_context_success_cb_t, void *);
  static const Real next = real<Real>("pa_context_set_sink_volume_by_index");
  if (area)
    note(madeNote(Kind::sinkVolumeWrite, threadPolled, monotonicNow()));
  return next(context, index, volume, callback, data);
}

} // extern "C"
