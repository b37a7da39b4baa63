// The fuzz program's driver: the first argument names the target, which
// libFuzzer then runs with the arguments that follow.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzTargets.h"

namespace {

const vesk::fuzz::Target *chosen = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  // libFuzzer calls this before it reads its flags, so the target's name can
  // be taken out of the arguments it then reads.
  const char *program = *argc > 0 ? (*argv)[0] : "vesk_fuzz";
  if (*argc < 2 || (*argv)[1][0] == '-') {
    if (*argc >= 2 && std::strcmp((*argv)[1], "--list") == 0) {
      for (const auto &target : vesk::fuzz::targets())
        std::printf("%s\n", target.name);
      std::exit(0);
    }
    std::fprintf(stderr, "Usage: %s TARGET [libFuzzer arguments]; %s --list names the targets\n", program, program);
    std::exit(2);
  }
  for (const auto &target : vesk::fuzz::targets()) {
    if (std::strcmp(target.name, (*argv)[1]) == 0)
      chosen = &target;
  }
  if (chosen == nullptr) {
    std::fprintf(stderr, "No fuzz target is named %s; %s --list names them\n", (*argv)[1], program);
    std::exit(2);
  }
  // The name leaves the arguments; the program's own name stays first.
  for (int index = 1; index + 1 < *argc; ++index)
    (*argv)[index] = (*argv)[index + 1];
  --*argc;
  (*argv)[*argc] = nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return chosen->run(data, size);
}
