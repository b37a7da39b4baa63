#!/usr/bin/env bash
# Checks that the run command (scripts/run-host.sh, which runs
# scripts/setup.sh --run) installs nothing that only the tests, the
# benchmarks or the fuzz targets use: no package of the table below may
# stand in the package list before its line "# tests only", the part that
# setup.sh --run installs. A package the host comes to need leaves the
# table in the same change that moves it above that line. Names each
# package out of place with its line, and fails.
#
#   scripts/check-run-packages.sh [PACKAGE-LIST]   (default: scripts/debian-packages.txt)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
list="${1:-$here/debian-packages.txt}"

# Each test-only package, and what uses it.
declare -A testOnly=(
  [libgtest-dev]="GoogleTest, for the test binaries"
  [libgmock-dev]="GoogleMock, for the test binaries"
  [libbenchmark-dev]="Google Benchmark, for the benchmarks"
  [clang]="the sanitized build's compiler"
  [lld]="the sanitized build's linker"
  [libclang-rt-14-dev]="the sanitizers' and libFuzzer's runtimes"
  [dbus-tests]="dbus-test-tool, for the keychain tests"
  [libsecret-tools]="secret-tool, for the keychain tests"
  [xvfb]="the tests' virtual X server"
  [openbox]="the window manager on the tests' X server"
  [xdotool]="the X tests' reader of windows"
  [x11-apps]="xclock, a window of the X tests"
  [xterm]="the X tests' terminal window"
  [imagemagick]="the window screenshots' comparison"
  [trayer]="the tray screenshots' system tray"
  [espeak-ng]="the dictation tests' speech"
  [sox]="the dictation tests' audio measurements"
  [mutter]="the Wayland tests' GNOME compositor"
  [xwayland]="the Wayland tests' X server"
  [weston]="the Wayland tests' event logger"
  [python3-gi]="the Wayland tests' GTK 4 windows"
  [gir1.2-gtk-4.0]="the Wayland tests' GTK 4 windows"
  [at-spi2-core]="the accessibility bus the GNOME session fixture starts"
)

marker="# tests only"
markers="$(grep -c -x -- "$marker" "$list" || true)"
if [ "$markers" != 1 ]; then
  echo "$list: the line \"$marker\" stands $markers times, not once: scripts/setup.sh --run installs up to it"
  exit 1
fi

status=0
number=0
while IFS= read -r line; do
  number=$((number + 1))
  [ "$line" = "$marker" ] && break
  case "$line" in '#'* | '') continue ;; esac
  package="${line//[[:space:]]/}"
  if [ -n "${testOnly[$package]+set}" ]; then
    echo "$list:$number: $package is for the tests only (${testOnly[$package]}), yet the run command installs it: move it below the line \"$marker\""
    status=1
  fi
done <"$list"
exit $status
