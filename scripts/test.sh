#!/usr/bin/env bash
# Sets up, builds and runs every test. By default the build is clang's under
# AddressSanitizer and UndefinedBehaviorSanitizer (preset asan), which also
# builds the fuzz targets for scripts/fuzz.sh; with --plain, the tests run in
# the unsanitized GCC build (preset dev) that the host program comes from.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=asan
if [ "${1:-}" = "--plain" ]; then
  preset=dev
fi
scripts/build.sh "$preset"
status=0
# The test preset of the same name sets the sanitizers' options, the time-out
# and the output of a failed case (CMakePresets.json). Most cases wait on the
# programs and servers they start, so twice as many run at once as there are
# processors; the heavy ones ask for two of them.
ctest --preset "$preset" -j "$((2 * $(nproc)))" || status=$?
# A test that skips itself (a program or kernel feature missing here) passes
# inside its case: say which did, and why, so that a green run hides none.
scripts/skipped-tests.sh "build/$preset/Testing/Temporary" || true
if [ "$status" -ne 0 ]; then
  # A long failed output is easily cut where it is shown: its end, where a
  # crash says what it was, comes again here, last.
  scripts/failed-test-ends.sh "build/$preset/Testing/Temporary" || true
fi
exit "$status"
