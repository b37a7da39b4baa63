#!/usr/bin/env bash
# Sets up, builds and runs every test. With --sanitize, the same tests run in
# a separate build under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=dev
if [ "${1:-}" = "--sanitize" ]; then
  preset=asan
fi
scripts/build.sh "$preset"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "build/$preset" --output-on-failure --timeout 300 -j "$(nproc)"
