#pragma once

// A wrapper script for the program under `xvfb-run -a`: it prints
// "Display: ", "Authority: " and "Host: " lines (the display xvfb-run
// chose, its authority file, and the wrapper's pid, which `exec` makes the
// program's) and then runs its arguments.

#include <filesystem>
#include <fstream>

namespace vesk::bench {

inline std::filesystem::path writeAnnounceScript(const std::filesystem::path &folder) {
  auto script = folder / "announce.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"Display: $DISPLAY\"\necho \"Authority: $XAUTHORITY\"\n"
                           "echo \"Host: $$\"\nexec \"$@\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

} // namespace vesk::bench
