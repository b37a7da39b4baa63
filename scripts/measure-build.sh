#!/usr/bin/env bash
# Measures what building costs, as the README's development section states
# it: processor time (user and system, which carries over between machines)
# beside the wall time and the machine's load average at start and end, for
#   cold   the sanitized build in a fresh clone, filling an empty compile
#          cache of its own (not the machine's: what it holds stays out);
#   warm   the same build in a second fresh clone, reading the cache the
#          cold step filled (as CI's fresh clone finds what earlier builds
#          left);
#   change one line of code changed in a platform/ source of the platform
#          library's largest unity batch, then the platform test binary
#          rebuilt;
#   ctest  the whole suite, pinned to two processors (taskset), with -j 4;
#          pinning reserves nothing, so other work on the machine shows in
#          the load printed beside it;
#   dev    the GCC debug build with tests, every unit compiled and none
#          linked (scripts/build.sh dev --objects), pinned to two
#          processors: cold (the first clone, into the same cache) and warm
#          (the second clone, from it);
#   ci     CI's whole run, .ci/run, step by step (its own lines: each step's
#          processor and wall time and the load), with the configures it
#          pays: cold in a fresh clone of its own with an empty compile
#          cache (and include check's memory) of its own, then warm in a
#          second fresh clone reading what the first left. With
#          VESK_MEASURE_PROCESSORS (a taskset list, "0,1") it runs pinned
#          to those processors, as a two-processor CI machine would; by
#          default it uses the machine (processor time changes little, the
#          wall time a lot). Before and after each run, a fixed reference
#          unit is compiled on the same processors and its processor time
#          printed, to tell a slow moment of the machine from a dearer build.
# The clones and the cache are made in a temporary folder and removed at the
# end (the logs kept in VESK_MEASURE_LOGS where it names a folder).
# Usage: scripts/measure-build.sh [cold] [warm] [change] [ctest] [dev] [ci]
# (default: the first five, in that order; warm, change, ctest and dev make
# what they need of the earlier steps when these were not asked for; ci
# stands alone, with a cache of its own).
set -euo pipefail
cd "$(dirname "$0")/.."
source_tree="$PWD"
# Every clone is of the commit checked out now, however the tree moves while
# the measurement runs: a warm clone of a later commit would compile what
# changed in between and count it as the cache's miss.
commit=$(git rev-parse HEAD)
steps=("$@")
if [ ${#steps[@]} -eq 0 ]; then
  steps=(cold warm change ctest dev)
fi
scripts/setup.sh
work=$(mktemp -d)
# Open to other users as a clone anywhere else is: a test runs the host as an
# ordinary user, who must reach the build's programs and files.
chmod 755 "$work"
# With VESK_MEASURE_LOGS (a folder), the steps' whole logs are copied there
# before the temporary folder goes, for a failure's full output.
keep_logs() {
  if [ -n "${VESK_MEASURE_LOGS:-}" ]; then
    mkdir -p "$VESK_MEASURE_LOGS"
    cp "$work"/*.log "$VESK_MEASURE_LOGS"/ 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap keep_logs EXIT
# The measured builds' own compile cache, empty at the start.
export CCACHE_DIR="$work/ccache"
mkdir -p "$CCACHE_DIR"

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
    'BEGIN { printf "%-8s processor %7.0f s = %.1f min (user %.0f, system %.0f), wall %6.0f s, load %s -> %s\n",
             label, user + sys, (user + sys) / 60, user, sys, wall, before, after }'
}

# The reference unit (scripts/measure-reference.cpp, the standard and JSON
# libraries only) compiled three times on the processors given, its
# processor time printed: on a shared machine the same compile's time moves
# by a third from one hour to the next, so each measurement says how fast
# its processors were when it ran.
reference() {
  local label="$1" times="$work/reference-times" runs=()
  shift
  local TIMEFORMAT="%U %S"
  for _ in 1 2 3; do
    { time "$@" g++ -std=c++20 -O2 -w -c -o /dev/null "$source_tree/scripts/measure-reference.cpp"; } 2>"$times"
    runs+=("$(awk '{ printf "%.1f", $1 + $2 }' "$times")")
  done
  echo "reference compile, $label: ${runs[*]} processor-s (load $(load))"
}

fresh_clone() {
  [ -d "$work/$1" ] && return 0
  git clone -q "$source_tree" "$work/$1"
  git -C "$work/$1" checkout -q "$commit"
  (cd "$work/$1" && cmake --preset asan >/dev/null && cmake --preset dev >/dev/null)
}

# The cold build, unless a step before made it: the cache's first filling.
cold_built() {
  [ -f "$work/cold.built" ] && return 0
  fresh_clone cold
  (cd "$work/cold" && cmake --build --preset asan >/dev/null)
  touch "$work/cold.built"
}

warm_built() {
  [ -f "$work/warm.built" ] && return 0
  cold_built
  fresh_clone warm
  (cd "$work/warm" && cmake --build --preset asan >/dev/null)
  touch "$work/warm.built"
}

for step in "${steps[@]}"; do
  case "$step" in
    cold)
      fresh_clone cold
      (cd "$work/cold" && measure cold "$work/cold.log" cmake --build --preset asan)
      touch "$work/cold.built"
      ;;
    warm)
      cold_built
      fresh_clone warm
      (cd "$work/warm" && measure warm "$work/warm.log" cmake --build --preset asan)
      touch "$work/warm.built"
      ;;
    change)
      warm_built
      (
        cd "$work/warm"
        # A line the compile cache has never seen, in the platform library's
        # largest batch.
        echo "[[maybe_unused]] static const long buildProbe = $(date +%s%N);" >>platform/desktop/LinuxDesktop.cpp
        measure change "$work/change.log" cmake --build --preset asan --target vesk_platform_tests
        git checkout -q platform/desktop/LinuxDesktop.cpp
      )
      ;;
    ctest)
      warm_built
      (cd "$work/warm" && measure ctest "$work/ctest.log" taskset -c 0,1 ctest --preset asan -j 4)
      ;;
    ci)
      # Its own cache, so that the other steps' builds leave nothing in it.
      pinned=()
      if [ -n "${VESK_MEASURE_PROCESSORS:-}" ]; then
        pinned=(taskset -c "$VESK_MEASURE_PROCESSORS")
      fi
      # A failed step (a test that failed) ends that run, but the warm run
      # still follows, and the measurement fails at the end.
      ci_failed=0
      for run in ci-cold ci-warm; do
        git clone -q "$source_tree" "$work/$run"
        git -C "$work/$run" checkout -q "$commit"
        (
          cd "$work/$run"
          export CCACHE_DIR="$work/ci-ccache"
          mkdir -p "$CCACHE_DIR"
          echo "$run${pinned[*]:+ (${pinned[*]})}:"
          reference "before $run" "${pinned[@]}"
          status=0
          measure "$run" "$work/$run.log" "${pinned[@]}" .ci/run || status=$?
          grep '^== ci step' "$work/$run.log" || true
          reference "after $run" "${pinned[@]}"
          if [ "$status" -ne 0 ]; then
            grep -A 30 'The following tests FAILED' "$work/$run.log" || true
          fi
          exit "$status"
        ) || ci_failed=1
      done
      [ "$ci_failed" -eq 0 ] || exit 1
      ;;
    dev)
      fresh_clone cold
      fresh_clone warm
      (cd "$work/cold" && measure dev-cold "$work/dev-cold.log" taskset -c 0,1 scripts/build.sh dev --objects)
      (cd "$work/warm" && measure dev-warm "$work/dev-warm.log" taskset -c 0,1 scripts/build.sh dev --objects)
      ;;
    *)
      echo "unknown step: $step (cold, warm, change, ctest, dev or ci)" >&2
      exit 2
      ;;
  esac
done
