#!/usr/bin/env bash
# Runs the run list's check on one fixture list and compares its report
# and exit status with the fixture's expected-output and expected-status.
#   expect.sh <fixture folder>
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$1" || exit 1
output="$("$here/../../check-run-packages.sh" debian-packages.txt 2>&1)"
status=$?
expected_status="$(cat expected-status)"
if [ "$status" != "$expected_status" ]; then
  echo "exit status $status, expected $expected_status; the report was:"
  echo "$output"
  exit 1
fi
if ! diff -u expected-output <(printf '%s\n' "$output" | sed '/^$/d'); then
  echo "the report differs from $1/expected-output"
  exit 1
fi
