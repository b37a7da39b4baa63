#!/usr/bin/env bash
# Installs the Debian packages listed in debian-packages.txt that are missing;
# with --run, only those the host's build and run need (the list up to its
# line "# tests only").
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
missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
