#!/usr/bin/env bash
# Builds the libFuzzer targets (they come with the sanitized clang build,
# preset asan) and runs each one for a bounded time. Any crash, leak, timeout
# or sanitizer report fails the run; the input that caused it is kept in
# build/asan/artifacts.
#   VESK_FUZZ_SECONDS  seconds per target (default: 60 s shared equally)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh asan

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
artifacts=build/asan/artifacts
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

targets=(build/asan/fuzz/*_fuzzer)
seconds="${VESK_FUZZ_SECONDS:-$((60 / ${#targets[@]}))}"
status=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  # The committed seeds are copied, so that new inputs stay out of the tree.
  corpus="$work/$name"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$name" ]; then
    cp -r "fuzz/corpus/$name/." "$corpus/"
  fi
  echo "== $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$corpus" \
      >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log"
    echo "!! $name failed"
    status=1
  else
    grep -E '^stat::number_of_executed_units' "$work/$name.log" || true
  fi
done
exit "$status"
