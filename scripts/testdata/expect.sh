#!/usr/bin/env bash
# Runs one of the tree's checks in a fixture folder and compares its report
# and exit status with the fixture's expected-output and expected-status.
#   expect.sh <fixture folder> <check> [its arguments...]
set -uo pipefail
fixture="$1"
shift
cd "$fixture" || exit 1
output="$("$@" 2>&1)"
status=$?
expected_status="$(cat expected-status)"
if [ "$status" != "$expected_status" ]; then
  echo "exit status $status, expected $expected_status; the report was:"
  echo "$output"
  exit 1
fi
if ! diff -u expected-output <(printf '%s\n' "$output" | sed '/^$/d'); then
  echo "the report differs from $fixture/expected-output"
  exit 1
fi
