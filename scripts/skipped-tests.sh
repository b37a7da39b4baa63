#!/usr/bin/env bash
# Says which tests skipped themselves in the last ctest run, and why, from
# ctest's own log: a GoogleTest case that skips (a program or a kernel
# feature this machine lacks) still counts as passed there, inside a case of
# many tests, so a green run would not show it. One line per test with the
# first line of its reason, then how many.
set -euo pipefail
log_dir=$1
log="$log_dir/LastTest.log"
[ -f "$log" ] || exit 0
awk '
  # A test starts: what it says until its end belongs to it.
  /^\[ RUN      \] / { test = substr($0, 14); reasonNext = 0; reason = ""; next }
  # The per-test verdict has its time after the name; the summary lines at
  # the end of a run do not.
  /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
    name = substr($0, 14)
    sub(/ \([0-9]+ ms\)$/, "", name)
    if (!(name in seen)) {
      seen[name] = 1
      count++
      lines[count] = "  " name ": " (reason == "" ? "(no reason given)" : reason)
    }
    reasonNext = 0
    next
  }
  # GoogleTest puts "<file>:<line>: Skipped" before the reason.
  /: Skipped$/ { reasonNext = 1; next }
  reasonNext && NF > 0 { reason = $0; reasonNext = 0; next }
  END {
    if (count == 0)
      exit
    print ""
    print "Skipped by the tests themselves:"
    for (i = 1; i <= count; i++)
      print lines[i]
    print count (count == 1 ? " test skipped itself" : " tests skipped themselves") " (counted as passed above)"
  }
' "$log"
