// Loaded into a program (LD_PRELOAD) to hold its reading of one folder, as
// a slow disk or a stalled network mount does: a folder listing opened
// through fdopendir (as the C++ library's directory iterators open theirs)
// whose path is VESK_TEST_HELD_FOLDER waits until the file
// VESK_TEST_HOLD_RELEASE exists, at most three minutes, so that a test
// whose program never got there ends all the same. On reaching the hold
// it makes the file VESK_TEST_HOLD_REACHED, so that the test knows the
// reading is held there. Built plain, as a system library is; in a
// sanitized program the sanitizer's own fdopendir, where it has one, comes
// first and calls this one.

#include <dlfcn.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using FdOpenDir = DIR *(*)(int);

bool heldHere(int fd) {
  const char *held = std::getenv("VESK_TEST_HELD_FOLDER");
  if (held == nullptr || *held == '\0')
    return false;
  char link[64];
  char path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = ::readlink(link, path, sizeof path - 1);
  if (length <= 0)
    return false;
  path[length] = '\0';
  return std::strcmp(path, held) == 0;
}

void waitForRelease() {
  if (const char *reached = std::getenv("VESK_TEST_HOLD_REACHED"); reached != nullptr) {
    const int fd = ::open(reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
      ::close(fd);
  }
  const char *release = std::getenv("VESK_TEST_HOLD_RELEASE");
  const timespec step{0, 10'000'000};
  for (int waited = 0; release != nullptr && waited < 18'000 && ::access(release, F_OK) != 0; ++waited)
    ::nanosleep(&step, nullptr);
}

} // namespace

extern "C" __attribute__((visibility("default"))) DIR *fdopendir(int fd) {
  static const auto next = reinterpret_cast<FdOpenDir>(::dlsym(RTLD_NEXT, "fdopendir"));
  if (heldHere(fd))
    waitForRelease();
  return next(fd);
}
