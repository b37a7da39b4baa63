#pragma once

// The program under `xvfb-run -a`, as the benchmarks run it.

#include <filesystem>
#include <fstream>

#include <signal.h>
#include <sys/types.h>

namespace vesk::bench {

// A wrapper script for the program: it prints "Display: ", "Authority: "
// and "Host: " lines (the display xvfb-run chose, its authority file, and
// the wrapper's pid, which `exec` makes the program's) and then runs its
// arguments.
inline std::filesystem::path writeAnnounceScript(const std::filesystem::path &folder) {
  auto script = folder / "announce.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"Display: $DISPLAY\"\necho \"Authority: $XAUTHORITY\"\n"
                           "echo \"Host: $$\"\nexec \"$@\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

// xvfb-run waits for the program: unless the benchmark marks it ended, the
// program is sent SIGTERM when this goes.
struct ProgramEnd {
  pid_t pid;
  bool ended = false;
  ~ProgramEnd() {
    if (!ended)
      kill(pid, SIGTERM);
  }
};

} // namespace vesk::bench
