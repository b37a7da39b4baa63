#!/usr/bin/env bash
# Runs a copy of scripts/setup.sh beside a package list that names a
# package not installed, as a user who is not root (nobody, where the test
# runs as root), with a PATH that holds what the script uses and no sudo,
# then with a sudo that refuses as it does for a user outside its group:
# each time one sentence says what to do instead, and the script ends with
# its own status 4, not the shell's 127.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/scripts" "$work/bin"
cp "$here/../../setup.sh" "$work/scripts/setup.sh"
printf '%s\n' vesk-package-that-is-not-installed '# tests only' >"$work/scripts/debian-packages.txt"
for tool in bash env dirname sed cat grep dpkg-query id; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

status=0
check() {
  local story="$1" expected="$2" output code
  output="$(cd "$work" && "${as_user[@]}" /usr/bin/env -i PATH="$work/bin" HOME=/nonexistent \
    "$work/scripts/setup.sh" --run 2>&1 </dev/null)"
  code=$?
  local last
  last="$(printf '%s\n' "$output" | tail -n 1)"
  if [ "$code" != 4 ]; then
    echo "$story: exit status $code, expected 4; it said:"
    echo "$output"
    status=1
  fi
  case "$last" in
  "$expected"*"to the sudo group"*) ;;
  *)
    echo "$story: the last line does not say what to do instead:"
    echo "$output"
    status=1
    ;;
  esac
  if printf '%s\n' "$output" | grep -q 'command not found'; then
    echo "$story: the shell's words reached the user:"
    echo "$output"
    status=1
  fi
}

check "without sudo" "Installing needs root, and sudo is not installed: run su -c '$work/scripts/setup.sh --run' once"
# A sudo that refuses, in sudo's own words for a user outside its group.
printf '%s\n' '#!/bin/sh' 'echo "Sorry, user $(id -un) may not run sudo on $(hostname 2>/dev/null || echo this host)." >&2' \
  'exit 1' >"$work/bin/sudo"
chmod 755 "$work/bin/sudo"
check "with a sudo that refuses" "Installing needs root, and sudo refused: run su -c '$work/scripts/setup.sh --run' once"
exit $status
