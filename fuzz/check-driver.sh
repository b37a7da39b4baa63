#!/usr/bin/env bash
# The fuzz program's driver keeps its target in the copies of itself that
# libFuzzer starts: a merge adds the seeds it was given, and a crash is
# minimised. Usage: check-driver.sh PROGRAM SOURCE_DIR
set -euo pipefail
program="$1"
source_dir="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="detect_leaks=0:handle_abort=1"

mkdir "$work/merged"
if ! "$program" vesk_date_parser_fuzzer -merge=1 "$work/merged" \
    "$source_dir/fuzz/corpus/vesk_date_parser_fuzzer" >"$work/merge.log" 2>&1; then
  cat "$work/merge.log"
  echo "!! the merge failed"
  exit 1
fi
merged=$(find "$work/merged" -type f | wc -l)
if [ "$merged" -eq 0 ]; then
  cat "$work/merge.log"
  echo "!! the merge added no file"
  exit 1
fi
echo "merge: $merged files added"

printf 'crash!!' >"$work/crash"
"$program" vesk_fuzz_driver_check -minimize_crash=1 -runs=2000 \
  -exact_artifact_path="$work/minimized" "$work/crash" >"$work/minimize.log" 2>&1 || true
if [ ! -f "$work/minimized" ] || [ "$(stat -c %s "$work/minimized")" -ge "$(stat -c %s "$work/crash")" ]; then
  cat "$work/minimize.log"
  echo "!! the crash was not minimised"
  exit 1
fi
echo "minimize_crash: $(stat -c %s "$work/crash") bytes to $(stat -c %s "$work/minimized")"
