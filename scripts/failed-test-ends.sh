#!/usr/bin/env bash
# Prints the last lines of each failed test's output from ctest's own log,
# with the test's name, so the end of a long output is read at the end.
set -euo pipefail
log_dir=$1
lines=${2:-60}
failed="$log_dir/LastTestsFailed.log"
[ -f "$failed" ] || exit 0
while IFS=: read -r _ name; do
  [ -n "$name" ] || continue
  echo
  echo "==== the end of $name's output ===="
  awk -v name="$name" '
    $0 ~ ("Testing: " name "$") { inTest = 1; next }
    inTest && /^Output:/ { getline; reading = 1; next }
    reading && /^<end of output>/ { exit }
    reading { print }
  ' "$log_dir/LastTest.log" | tail -n "$lines"
done < "$failed"
