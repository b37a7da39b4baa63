#!/usr/bin/env bash
# Runs a copy of scripts/setup.sh beside a package list that names a
# package not installed, as a user who is not root (nobody, where the test
# runs as root), with a PATH that holds what the script uses and no sudo,
# then with a sudo that refuses as it does for a user outside its group, and
# as it does after three mistyped passwords: each time one sentence says
# what to do instead, and the script ends with its own status 4, not the
# shell's 127. In a clone whose path holds a space and a quote, the `su -c`
# command that sentence gives runs the script (su stubbed to run its
# command as the shell it starts would).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(mktemp -d)"
trap 'rm -rf "$top"' EXIT
chmod 755 "$top"

# A clone's scripts folder at `$1`, with the tools the script uses on the
# PATH folder `$1/bin`.
make_clone() {
  local work="$1"
  mkdir -p "$work/scripts" "$work/bin"
  chmod 755 "$work"
  cp "$here/../../setup.sh" "$work/scripts/setup.sh"
  printf '%s\n' vesk-package-that-is-not-installed '# tests only' >"$work/scripts/debian-packages.txt"
  for tool in bash env dirname sed cat grep dpkg-query id; do
    ln -s "$(command -v "$tool")" "$work/bin/$tool"
  done
}

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

# Runs `command...` in the clone `work` as that user, with only its PATH;
# sets `output` and `code`.
run_in() {
  local work="$1"
  shift
  output="$(cd "$work" && "${as_user[@]}" /usr/bin/env -i PATH="$work/bin" HOME=/nonexistent "$@" 2>&1 </dev/null)"
  code=$?
}

status=0
check() {
  local work="$1" story="$2" expected="$3"
  run_in "$work" "$work/scripts/setup.sh" --run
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

# A sudo that ends with status 1 after saying `$1` on its error output.
sudo_saying() {
  printf '%s\n' '#!/bin/sh' "echo \"$1\" >&2" 'exit 1' >"$2/bin/sudo"
  chmod 755 "$2/bin/sudo"
}

work="$top/clone"
make_clone "$work"
check "$work" "without sudo" "Installing needs root, and sudo is not installed: run su -c '$work/scripts/setup.sh --run' once"
refused="Installing needs root, and sudo refused (this user may not use it, or its password was mistyped three times): run this again to type the password again; otherwise run su -c '$work/scripts/setup.sh --run' once"
# In sudo's own words for a user outside its group, and after three
# mistyped passwords.
sudo_saying 'Sorry, user $(id -un) may not run sudo on $(hostname 2>/dev/null || echo this host).' "$work"
check "$work" "with a sudo that refuses" "$refused"
sudo_saying 'sudo: 3 incorrect password attempts' "$work"
check "$work" "with a password mistyped three times" "$refused"

# A clone whose path holds a space and a quote: the command the sentence
# gives, typed into a shell as it stands, runs the script.
work="$top/the user's clone"
make_clone "$work"
printf '%s\n' '#!/bin/sh' '[ "$1" = -c ] || exit 125' 'exec /bin/sh -c "$2"' >"$work/bin/su"
chmod 755 "$work/bin/su"
ln -s "$(command -v sh)" "$work/bin/sh"
check "$work" "in a clone whose path holds a space and a quote" "Installing needs root, and sudo is not installed: run su -c "
command="$(printf '%s\n' "$output" | tail -n 1 | sed -n "s/.*: run \(su -c .*\) once (it asks for root's password).*/\1/p")"
run_in "$work" bash -c "$command"
case "$output" in
"Installing: vesk-package-that-is-not-installed"*) ;;
*)
  echo "the printed command \"$command\" did not run the script; it said:"
  echo "$output"
  status=1
  ;;
esac
exit $status
