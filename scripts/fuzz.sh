#!/usr/bin/env bash
# Builds the fuzz program (it comes with the sanitized clang build, preset
# asan) and runs each of its targets for a bounded time, or only the one
# named (`scripts/fuzz.sh vesk_credential_document_damage_fuzzer`). Any
# crash, leak, timeout or sanitizer report fails the run; the input that
# caused it is kept in build/asan/artifacts.
#   VESK_FUZZ_SECONDS  seconds per target (default: 60 s shared equally)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh asan

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
program=build/asan/fuzz/vesk_fuzz
artifacts=build/asan/artifacts
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mapfile -t targets < <("$program" --list)
if [ ${#targets[@]} -eq 0 ]; then
  echo "!! $program names no fuzz targets"
  exit 1
fi
if [ $# -gt 1 ]; then
  echo "!! usage: scripts/fuzz.sh [TARGET]"
  exit 2
fi
if [ $# -eq 1 ]; then
  if ! printf '%s\n' "${targets[@]}" | grep -qxF -- "$1"; then
    echo "!! $1 is no fuzz target of $program (its targets: $program --list)"
    exit 2
  fi
  targets=("$1")
fi
seconds="${VESK_FUZZ_SECONDS:-$((60 / ${#targets[@]}))}"
if [ "$seconds" -lt 1 ]; then
  seconds=1
fi
# One target's run: its seeds copied (new inputs stay out of the tree), its
# log kept, and its verdict said once it ends.
fuzz_one() {
  local name="$1" corpus="$work/$1"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$name" ]; then
    cp -r "fuzz/corpus/$name/." "$corpus/"
  fi
  if ! "$program" "$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$corpus" \
      >"$work/$name.log" 2>&1; then
    { tail -n 60 "$work/$name.log"; echo "!! $name failed"; } >"$work/$name.verdict"
    return 1
  fi
  { echo "== $name for ${seconds}s"; grep -E '^stat::number_of_executed_units' "$work/$name.log" || true; } \
    >"$work/$name.verdict"
}

# Most of a short run is the program's start, so the targets run as many
# at a time as there are processors; their verdicts are printed in order.
jobs_at_once="$(nproc)"
status=0
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$jobs_at_once" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz_one "$name" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
for name in "${targets[@]}"; do
  cat "$work/$name.verdict"
done
exit "$status"
