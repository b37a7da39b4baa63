// The fuzz program's driver: the first argument names the target, which
// libFuzzer then runs with the arguments that follow.
//
// libFuzzer starts copies of itself for -merge, -jobs, -fork and
// -minimize_crash with the arguments it read, which no longer hold the
// target's name; so the first run leaves the name in the environment, where
// those children find it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzTargets.h"

namespace {

constexpr const char *targetVariable = "VESK_FUZZ_TARGET";

const vesk::fuzz::Target *chosen = nullptr;

// A target the driver's own test runs and --list leaves out: it crashes on
// an input that begins with "crash", so that -minimize_crash has something
// to shrink, and the timed runs never meet it.
int driverCheck(const std::uint8_t *data, std::size_t size) {
  if (size >= 5 && std::memcmp(data, "crash", 5) == 0)
    std::abort();
  return 0;
}

const vesk::fuzz::Target driverCheckTarget{"vesk_fuzz_driver_check", driverCheck};

const vesk::fuzz::Target *targetNamed(const char *name) {
  for (const auto &target : vesk::fuzz::targets()) {
    if (std::strcmp(target.name, name) == 0)
      return &target;
  }
  if (std::strcmp(driverCheckTarget.name, name) == 0)
    return &driverCheckTarget;
  return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  // libFuzzer calls this before it reads its flags, so the target's name can
  // be taken out of the arguments it then reads.
  const char *program = *argc > 0 ? (*argv)[0] : "vesk_fuzz";
  const char *first = *argc >= 2 ? (*argv)[1] : nullptr;
  if (first != nullptr && std::strcmp(first, "--list") == 0) {
    for (const auto &target : vesk::fuzz::targets())
      std::printf("%s\n", target.name);
    std::exit(0);
  }
  if (first != nullptr && first[0] != '-') {
    chosen = targetNamed(first);
    if (chosen != nullptr) {
      // The name leaves the arguments; the program's own name stays first.
      for (int index = 1; index + 1 < *argc; ++index)
        (*argv)[index] = (*argv)[index + 1];
      --*argc;
      (*argv)[*argc] = nullptr;
      setenv(targetVariable, chosen->name, 1);
      return 0;
    }
  }
  // A child libFuzzer started: its arguments are libFuzzer's alone.
  if (const char *inherited = std::getenv(targetVariable); inherited != nullptr && *inherited != '\0') {
    chosen = targetNamed(inherited);
    if (chosen != nullptr)
      return 0;
    std::fprintf(stderr, "No fuzz target is named %s (from %s); %s --list names them\n", inherited, targetVariable,
                 program);
    std::exit(2);
  }
  if (first == nullptr || first[0] == '-') {
    std::fprintf(stderr, "Usage: %s TARGET [libFuzzer arguments]; %s --list names the targets\n", program, program);
    std::exit(2);
  }
  std::fprintf(stderr, "No fuzz target is named %s; %s --list names them\n", first, program);
  std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return chosen->run(data, size);
}
