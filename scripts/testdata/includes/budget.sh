#!/usr/bin/env bash
# The include check's budget bounds its whole run: with a compiler that
# takes a minute over every file, a check with a budget of 2 s ends well
# before any parse would, stops the parses still running, reports the files
# left for the next run and passes; a budget already spent before the
# checker starts (--since, as scripts/check-includes.sh passes the time
# before its configure) starts no parse at all.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
work=$(mktemp -d)
cleanup() {
  # Only the stand-in compilers this test started.
  if [ -f "$work/pids" ]; then
    while read -r pid; do kill "$pid" 2>/dev/null; done <"$work/pids"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/slow-compiler" <<SCRIPT
#!/bin/sh
[ "\$1" = "--version" ] && { echo "slow stand-in compiler"; exit 0; }
echo \$\$ >>"$work/pids"
exec sleep 60
SCRIPT
chmod +x "$work/slow-compiler"
mkdir -p "$work/build"
# One source at the tree's root: every file of the tree takes its flags.
cat >"$work/build/compile_commands.json" <<JSON
[{"directory": "$root", "file": "$root/budget-probe.cpp",
  "arguments": ["$work/slow-compiler", "-c", "$root/budget-probe.cpp", "-o", "budget-probe.o"]}]
JSON

failed=0
check() {
  local name="$1" limit="$2" expect_parses="$3"
  shift 3
  local started ended output status
  started=$(date +%s)
  output="$(python3 "$root/scripts/check-includes.py" "$work/build" --cache "$work/cache-$name" --jobs 2 "$@" 2>&1)"
  status=$?
  ended=$(date +%s)
  local summary
  summary="$(printf '%s\n' "$output" | grep '^check-includes:')"
  if [ "$status" -ne 0 ]; then
    echo "$name: exit status $status, expected 0; the report was:"; echo "$output"; failed=1
  fi
  if [ $((ended - started)) -gt "$limit" ]; then
    echo "$name: took $((ended - started)) s, expected at most $limit s"; failed=1
  fi
  if ! printf '%s\n' "$summary" | grep -Eq ' 0 parsed, 0 failed, [1-9][0-9]* left for the next run'; then
    echo "$name: expected every file left for the next run, none parsed; the summary was: $summary"; failed=1
  fi
  local started_parses=0
  [ -f "$work/pids" ] && started_parses=$(wc -l <"$work/pids")
  if [ "$expect_parses" = some ] && [ "$started_parses" -eq 0 ]; then
    echo "$name: started no parse, so none was stopped"; failed=1
  fi
  if [ "$expect_parses" = none ] && [ "$started_parses" -ne 0 ]; then
    echo "$name: started $started_parses parses after its budget had ended"; failed=1
  fi
  if [ -f "$work/pids" ]; then
    while read -r pid; do
      if kill -0 "$pid" 2>/dev/null; then
        echo "$name: a parse (pid $pid) still runs after the check ended"; failed=1
      fi
    done <"$work/pids"
  fi
  rm -f "$work/pids"
}

# Each stand-in parse takes a minute, so a check that waited for one would
# take that long: half of it is the bound, which a loaded machine's slow
# start of the checker stays well inside.
check budget-ends-running-parses 30 some --budget 2
check budget-spent-before-the-checker 30 none --budget 30 --since "$(($(date +%s) - 60))"
exit "$failed"
