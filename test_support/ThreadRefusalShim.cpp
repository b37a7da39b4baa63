// Loaded into a program or test binary (LD_PRELOAD) to refuse threads of
// the host's own as a system short of processes does (EAGAIN): those
// std::thread and std::jthread start, whose pthread_create is called from
// the C++ library. What other libraries make on their own (GLib's, Qt's,
// libpulse's) is left alone: they abort by their own design when refused.
// Refused: the N-th such thread (VESK_TEST_REFUSED_THREAD, counted from 1),
// for a program run whole; and, for a test in a child of its binary (see
// ThreadRefusal.h), every such thread while veskTestRefuseThreads(1)
// holds, or every thread whatever makes it while veskTestRefuseThreads(2)
// does (for a library's own thread that answers its refusal).
// Each counted thread's number is appended to the file
// VESK_TEST_THREAD_LOG names, "refused" after a refused one. In a
// sanitized build the sanitizer's own pthread_create comes first and calls
// this one.

#include <dlfcn.h>
#include <link.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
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

// Whether the first caller outside this library and the program itself
// (where a sanitizer's interceptor sits) is the C++ library.
bool calledByTheCxxLibrary() {
  void *frames[8];
  const int depth = ::backtrace(frames, 8);
  Dl_info self{};
  ::dladdr(reinterpret_cast<void *>(&calledByTheCxxLibrary), &self);
  for (int index = 1; index < depth; ++index) {
    Dl_info found{};
    if (!::dladdr(frames[index], &found) || !found.dli_fname)
      continue;
    if (found.dli_fbase == self.dli_fbase || inProgram(frames[index]))
      continue;
    return std::strstr(found.dli_fname, "libstdc++") != nullptr;
  }
  return false;
}

void note(long number, bool refused) {
  const char *path = std::getenv("VESK_TEST_THREAD_LOG");
  if (!path || !*path)
    return;
  char line[64];
  const int length = std::snprintf(line, sizeof line, refused ? "%ld refused\n" : "%ld\n", number);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  (void)!::write(fd, line, static_cast<size_t>(length));
  ::close(fd);
}

} // namespace

extern "C" void veskTestRefuseThreads(int which) { refusing = which; }

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                              void *argument) {
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (refusing == 2)
    return EAGAIN;
  if (calledByTheCxxLibrary()) {
    const long number = ++counted;
    const char *refused = std::getenv("VESK_TEST_REFUSED_THREAD");
    const bool refuse = refusing == 1 || (refused && std::atol(refused) == number);
    note(number, refuse);
    if (refuse)
      return EAGAIN;
  }
  return next(thread, attributes, start, argument);
}
