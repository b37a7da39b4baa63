// Loaded into a program or test binary (LD_PRELOAD) to refuse threads of
// the host's own as a system short of processes does (EAGAIN): those
// std::thread and std::jthread start, whose pthread_create is called from
// the C++ library. What other libraries make on their own (GLib's, Qt's,
// libpulse's) is left alone: they abort by their own design when refused.
// Refused: the N-th such thread (VESK_TEST_REFUSED_THREAD, counted from 1),
// or every one from the N-th on (VESK_TEST_REFUSED_THREADS_FROM), for a
// program run whole, and with VESK_TEST_REFUSE_GLIB_AFTER=1 every
// thread GLib makes from then on too (its pool's, which a stream's flush
// or an asynchronous start waits for), as a process count used up stays
// used up; and, for a test in a child of its binary (see ThreadRefusal.h),
// every such thread while veskTestRefuseThreads(1) holds, or every thread
// whatever makes it while veskTestRefuseThreads(2) does (for a library's
// own thread that answers its refusal).
// Each counted thread's number is appended to the file
// VESK_TEST_THREAD_LOG names, "refused" after a refused one, and again
// with its thread id once it runs ("N tid T"); "refused one of GLib's" for
// each of GLib's refused. In a sanitized build the
// sanitizer's own pthread_create comes first and calls this one.

#include <dlfcn.h>
#include <link.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

std::atomic<long> counted{0};
// 0: none but the N-th; 1: every thread of the host's own; 2: every thread.
std::atomic<int> refusing{0};
// The N-th thread was refused (a program run whole).
std::atomic<bool> refusedOnce{false};

// Whether `address` lies in the program itself (the first object loaded).
bool inProgram(const void *address) {
  struct Search {
    std::uintptr_t address;
    bool found;
  } search{reinterpret_cast<std::uintptr_t>(address), false};
  ::dl_iterate_phdr(
      [](dl_phdr_info *info, std::size_t, void *data) {
        auto &sought = *static_cast<Search *>(data);
        for (int index = 0; index < info->dlpi_phnum; ++index) {
          const auto &segment = info->dlpi_phdr[index];
          const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
          if (segment.p_type == PT_LOAD && sought.address >= start && sought.address < start + segment.p_memsz)
            sought.found = true;
        }
        return 1; // the program alone
      },
      &search);
  return search.found;
}

// The file of the first caller outside this library and the program itself
// (where a sanitizer's interceptor sits); empty when none is known.
const char *firstCallerOutside() {
  void *frames[8];
  const int depth = ::backtrace(frames, 8);
  Dl_info self{};
  ::dladdr(reinterpret_cast<void *>(&firstCallerOutside), &self);
  for (int index = 1; index < depth; ++index) {
    Dl_info found{};
    if (!::dladdr(frames[index], &found) || !found.dli_fname)
      continue;
    if (found.dli_fbase == self.dli_fbase || inProgram(frames[index]))
      continue;
    return found.dli_fname;
  }
  return "";
}

const char *logPath() {
  const char *path = std::getenv("VESK_TEST_THREAD_LOG");
  return path && *path ? path : nullptr;
}

void append(const char *line, int length) {
  const int fd = ::open(logPath(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  (void)!::write(fd, line, static_cast<size_t>(length));
  ::close(fd);
}

void note(long number, bool refused) {
  if (!logPath())
    return;
  char line[64];
  // GLib's threads are not counted: a refused one is noted without a number.
  const int length = number == 0 ? std::snprintf(line, sizeof line, "refused one of GLib's\n")
                                 : std::snprintf(line, sizeof line, refused ? "%ld refused\n" : "%ld\n", number);
  append(line, length);
}

// A counted thread notes its number with its thread id ("N tid T") once it
// runs, so that a test can name it by its name in /proc. The creator hands
// it over in a slot of its own (threads are few; a slot is taken again only
// thousands of threads later), since nothing may be allocated here.
struct Counted {
  void *(*start)(void *);
  void *argument;
  long number;
};
constexpr std::size_t countedSlots = 4096;
Counted countedThreads[countedSlots];

void *startCounted(void *slot) {
  const Counted counted = countedThreads[reinterpret_cast<std::uintptr_t>(slot)];
  char line[64];
  const int length = std::snprintf(line, sizeof line, "%ld tid %ld\n", counted.number,
                                   static_cast<long>(::syscall(SYS_gettid)));
  append(line, length);
  return counted.start(counted.argument);
}

} // namespace

extern "C" void veskTestRefuseThreads(int which) { refusing = which; }

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                              void *argument) {
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (refusing == 2)
    return EAGAIN;
  const char *caller = firstCallerOutside();
  if (std::strstr(caller, "libstdc++") != nullptr) {
    const long number = ++counted;
    const char *refused = std::getenv("VESK_TEST_REFUSED_THREAD");
    const char *refusedFrom = std::getenv("VESK_TEST_REFUSED_THREADS_FROM");
    const bool refuse = refusing == 1 || (refused && std::atol(refused) == number) ||
                        (refusedFrom && number >= std::atol(refusedFrom));
    note(number, refuse);
    if (refuse) {
      refusedOnce = true;
      return EAGAIN;
    }
    if (logPath()) {
      const std::size_t slot = static_cast<std::size_t>(number) % countedSlots;
      countedThreads[slot] = {start, argument, number};
      return next(thread, attributes, startCounted, reinterpret_cast<void *>(slot));
    }
  } else if (refusedOnce && std::strstr(caller, "libglib") != nullptr) {
    const char *glib = std::getenv("VESK_TEST_REFUSE_GLIB_AFTER");
    if (glib && std::strcmp(glib, "1") == 0) {
      note(0, true);
      return EAGAIN;
    }
  }
  return next(thread, attributes, start, argument);
}
