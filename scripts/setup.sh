#!/usr/bin/env bash
# Installs the Debian packages listed in debian-packages.txt that are missing;
# with --run, only those the host's build and run need (the list up to its
# line "# tests only"). A user other than root installs through sudo; where
# sudo is not installed or refuses (a user outside the sudo group, as the
# first user of a Debian installed with a root password is), it says what
# to do instead and ends with status 4.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
list() {
  if [ "${1:-}" = "--run" ]; then
    sed '/^# tests only$/,$d' "$here/debian-packages.txt"
  else
    cat "$here/debian-packages.txt"
  fi
}
mapfile -t wanted < <(list "${1:-}" | grep -v -e '^#' -e '^[[:space:]]*$')
# One query for the whole list (one per package cost 6 s of processor time,
# paid by every build): a package it does not name, one dpkg has never
# heard of, is missing too.
declare -A installed=()
while read -r package status; do
  if [ "$status" = "install ok installed" ]; then
    installed[$package]=1
  fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for package in "${wanted[@]}"; do
  if [ -z "${installed[$package]:-}" ]; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
# As root, or through sudo: sudo's own refusal (a user outside its group,
# no password given, or one mistyped three times) ends with its status 1,
# which apt-get never gives (its failures are 100).
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
    return
  fi
  local status=0
  sudo "$@" || status=$?
  if [ "$status" -eq 1 ]; then
    echo "Installing needs root, and sudo refused (this user may not use it, or its password was mistyped three times): run this again to type the password again; otherwise $instead." >&2
    exit 4
  fi
  return "$status"
}
# Once as root, or with sudo once allowed: either way the same command. The
# clone's path is quoted for the shell su starts (a space, a quote), and the
# whole command for the shell it is typed into.
command_as_root="$(printf '%q' "$here/setup.sh")${1:+ $1}"
command_as_root="'${command_as_root//\'/\'\\\'\'}'"
instead="run su -c $command_as_root once (it asks for root's password), or as root add $(id -un) to the sudo group (adduser $(id -un) sudo) and log in again; then run this again"
if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null 2>&1; then
  echo "Installing needs root, and sudo is not installed: $instead." >&2
  exit 4
fi
export DEBIAN_FRONTEND=noninteractive
as_root apt-get update -qq
as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
