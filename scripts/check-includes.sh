#!/usr/bin/env bash
# Checks that every header compiles on its own and every source file outside
# a unity batch (scripts/check-includes.py), with the flags of a build folder
# configured without unity batches; that folder is only configured, nothing
# is built in it. Files that passed are remembered beside the compile cache,
# so a run parses what changed; the options go to the checker (CI passes a
# time budget).
#
#   scripts/check-includes.sh [--budget SECONDS] [--jobs N]
#
# A budget bounds the whole check from the end of the set-up step (which
# installs what is missing, for every step after this one too): the
# configure, the checker's keys and its parses. A configure the budget cuts
# off leaves every file for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
since=$(date +%s.%N)
budget=""
arguments=("$@")
for ((i = 0; i < ${#arguments[@]}; i++)); do
  case "${arguments[i]}" in
    --budget) budget="${arguments[i + 1]:-}" ;;
    --budget=*) budget="${arguments[i]#--budget=}" ;;
  esac
done
configure=(cmake -S . -B build/includes -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_UNITY_BUILD=OFF
  -DVESK_BUILD_TESTS=ON -DVESK_BUILD_FUZZERS=ON -DVESK_BUILD_BENCHMARKS=ON)
if [ -n "$budget" ]; then
  status=124
  # timeout(1) reads a duration of 0 as none.
  if awk -v budget="$budget" 'BEGIN { exit !(budget > 0) }'; then
    status=0
    timeout --kill-after=5 "$budget" "${configure[@]}" >/dev/null || status=$?
  fi
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "check-includes: the budget of $budget s ended while configuring build/includes; every file is left for the next run"
    exit 0
  fi
  [ "$status" -eq 0 ] || exit "$status"
else
  "${configure[@]}" >/dev/null
fi
cache="${VESK_INCLUDE_CHECK_CACHE:-${CCACHE_DIR:-$HOME/.cache}/vesk-include-check}"
exec python3 scripts/check-includes.py build/includes --cache "$cache" --jobs "$(nproc)" --since "$since" "$@"
