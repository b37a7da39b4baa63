#!/usr/bin/env bash
# Configures and builds one CMake preset (default: dev) after the set-up step.
# With --objects after the preset, every unit is compiled and nothing linked:
# what CI asks of the GCC build, whose links (debug information, GNU ld)
# cost more than its compiles once the compile cache holds them.
# The build's whole output is kept in build/<preset>/build.log; when a step
# fails, its whole output (ninja's "FAILED:" block, the compiler's or the
# linker's message) is printed once more at the end, so that a log cut in the
# middle still ends with what failed.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
scripts/setup.sh
# The first configuration takes a minute or two, with nothing else to show.
echo "Configuring the build…"
cmake --preset "$preset" >/dev/null
log="build/$preset/build.log"
targets=()
if [ "${2:-}" = "--objects" ]; then
  mapfile -t targets < <(ninja -C "build/$preset" -t targets all | sed -n 's/^\([^:]*\.o\): .*/\1/p')
  targets=(--target "${targets[@]}")
fi
status=0
cmake --build --preset "$preset" "${targets[@]}" 2>&1 | tee "$log" || status=$?
if [ "$status" -ne 0 ]; then
  echo
  echo "==== the failed build steps' whole output (also in $log) ===="
  awk '
    /^FAILED: / { failed = 1 }
    failed && /^\[[0-9]+\/[0-9]+\] / { failed = 0 }
    failed && /^ninja: build stopped/ { failed = 0 }
    failed { print }
  ' "$log"
fi
exit "$status"
