#!/usr/bin/env bash
# Sets up, builds and runs the host with its default embedded set-up.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh dev
exec build/dev/VESK_Nimbo_Helper/app/vesk-nimbo-host "$@"
