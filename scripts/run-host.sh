#!/usr/bin/env bash
# Sets up, builds the host program and the controller tool optimised (the
# release preset, in build/release: the build the benchmarks measure), and
# runs the host with its default embedded set-up. The tests are not built
# here: scripts/test.sh builds and runs every one of them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --run
# The first configuration takes a minute or two, with nothing else to show.
echo "Configuring the build…"
cmake --preset release >/dev/null
cmake --build --preset release --target vesk-nimbo-host vesk-nimbo-controller
exec build/release/VESK_Nimbo_Helper/app/vesk-nimbo-host "$@"
