#!/usr/bin/env bash
# Checks that every header compiles on its own and every source file outside
# a unity batch (scripts/check-includes.py), with the flags of a build folder
# configured without unity batches; that folder is only configured, nothing
# is built in it. Files that passed are remembered beside the compile cache,
# so a run parses what changed; the options go to the checker (CI passes a
# time budget).
#
#   scripts/check-includes.sh [--budget SECONDS] [--jobs N]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build/includes
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_UNITY_BUILD=OFF \
  -DVESK_BUILD_TESTS=ON -DVESK_BUILD_FUZZERS=ON >/dev/null
cache="${VESK_INCLUDE_CHECK_CACHE:-${CCACHE_DIR:-$HOME/.cache}/vesk-include-check}"
exec python3 scripts/check-includes.py "$build" --cache "$cache" --jobs "$(nproc)" "$@"
