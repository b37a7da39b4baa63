#!/usr/bin/env bash
# Measures what building costs, as the README's development section states
# it: processor time (user and system, which carries over between machines)
# beside the wall time and the machine's load average at start and end, for
#   cold   the sanitized build in a fresh clone with the compile cache off;
#   warm   the same build in another fresh clone, with the cache the cold
#          run left (as CI's fresh clone finds what earlier builds left);
#   change one line of code changed in a platform/ source, then its test
#          binary rebuilt;
#   ctest  the whole suite, pinned to two processors (taskset), with -j 4;
#          pinning reserves nothing, so other work on the machine shows in
#          the load printed beside it.
# The clones are made from this clone's HEAD in a temporary folder and
# removed at the end. Usage: scripts/measure-build.sh [cold] [warm] [change]
# [ctest] (default: all four).
set -euo pipefail
cd "$(dirname "$0")/.."
source_tree="$PWD"
steps=("$@")
if [ ${#steps[@]} -eq 0 ]; then
  steps=(cold warm change ctest)
fi
scripts/setup.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }

# Runs a command, its output into the log named, and prints one line: its
# processor and wall time and the load average before and after. A failure
# prints the log's end.
measure() {
  local label="$1" log="$2"
  shift 2
  local before times="$work/times"
  before=$(load)
  local TIMEFORMAT="%U %S %R"
  if ! { time "$@" >"$log" 2>&1; } 2>"$times"; then
    tail -n 40 "$log"
    echo "!! $label failed" >&2
    return 1
  fi
  read -r user system wall <"$times"
  awk -v label="$label" -v user="$user" -v sys="$system" -v wall="$wall" -v before="$before" -v after="$(load)" \
    'BEGIN { printf "%-8s processor %7.0f s (user %.0f, system %.0f), wall %6.0f s, load %s -> %s\n",
             label, user + sys, user, sys, wall, before, after }'
}

fresh_clone() {
  git clone -q "$source_tree" "$work/$1"
  (cd "$work/$1" && cmake --preset asan >/dev/null)
}

for step in "${steps[@]}"; do
  case "$step" in
    cold)
      fresh_clone cold
      (cd "$work/cold" && CCACHE_DISABLE=1 measure cold "$work/cold.log" cmake --build --preset asan)
      ;;
    warm)
      fresh_clone warm
      (cd "$work/warm" && measure warm "$work/warm.log" cmake --build --preset asan)
      ;;
    change)
      [ -d "$work/warm" ] || { fresh_clone warm; (cd "$work/warm" && cmake --build --preset asan >/dev/null); }
      (
        cd "$work/warm"
        # A line the compile cache has never seen.
        echo "[[maybe_unused]] static const long buildProbe = $(date +%s%N);" >>platform/x11/XcbConnection.cpp
        measure change "$work/change.log" cmake --build --preset asan --target vesk_platform_tests
        git checkout -q platform/x11/XcbConnection.cpp
      )
      ;;
    ctest)
      [ -d "$work/warm" ] || { fresh_clone warm; (cd "$work/warm" && cmake --build --preset asan >/dev/null); }
      (cd "$work/warm" && measure ctest "$work/ctest.log" taskset -c 0,1 ctest --preset asan -j 4)
      ;;
    *)
      echo "unknown step: $step (cold, warm, change or ctest)" >&2
      exit 2
      ;;
  esac
done
