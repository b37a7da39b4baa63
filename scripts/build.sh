#!/usr/bin/env bash
# Configures and builds one CMake preset (default: dev) after the set-up step.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
