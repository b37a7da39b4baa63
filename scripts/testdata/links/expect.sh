#!/usr/bin/env bash
# Runs the link check on one fixture tree and compares its report and exit
# status with the fixture's expected-output and expected-status.
#   expect.sh <fixture folder>
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
fixture="$1"
output="$("$here/../../check-links.py" "$fixture" 2>&1)"
status=$?
expected_status="$(cat "$fixture/expected-status")"
if [ "$status" != "$expected_status" ]; then
  echo "exit status $status, expected $expected_status; the report was:"
  echo "$output"
  exit 1
fi
if ! diff -u "$fixture/expected-output" <(printf '%s\n' "$output" | sed '/^$/d'); then
  echo "the report differs from $fixture/expected-output"
  exit 1
fi
