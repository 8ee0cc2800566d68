#!/usr/bin/env bash
# Runs the Windows build's tests under wine:
#   1. the unit and loopback integration tests (ctest in the Windows build
#      directory; every test runs as its own .exe under wine);
#   2. the end-to-end run: pomerin.exe driven by converter-sim.exe over
#      loopback TCP forwards an event to receiver-sim.exe;
#   3. movara.exe and ketlin.exe on the fixtures of the Linux tests: the
#      Linux test programs run the Windows tools (through wine) and decrypt
#      and verify what they wrote, as they do for the Linux tools.
# A wine prefix of its own lives in the build directory; the wine server it
# starts is ended by its prefix at the end. A pseudo-terminal pair (socat)
# appears to the tests as COM7 and COM8.
#
# Usage: scripts/test-windows.sh [WINDOWS_BUILD_DIR] [LINUX_BUILD_DIR]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WBUILD="$(cd "${1:-$ROOT/build-windows}" && pwd)"
LBUILD="${2:-$ROOT/build}"
JOBS="${JOBS:-2}"

export WINEPREFIX="$WBUILD/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko installers, no crash dialogs.
export WINEDLLOVERRIDES="mscoree,mshtml="
WINE="$(command -v wine64 || command -v wine)"

say() { echo "test-windows: $*"; }

SOCAT_PID=""
cleanup() {
  if [[ -n "$SOCAT_PID" ]] && kill -0 "$SOCAT_PID" 2>/dev/null; then
    kill "$SOCAT_PID" 2>/dev/null || true
    wait "$SOCAT_PID" 2>/dev/null || true
  fi
  # Ends the wine server of this prefix only (and what runs in it).
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

start=$(date +%s)
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  say "making the wine prefix $WINEPREFIX"
  "$WINE" wineboot -i >/dev/null 2>&1 || true
  "$WINE" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
fi
# One server for the whole run instead of one per test program.
wineserver -p >/dev/null 2>&1 || true  # already running: that one serves
# The first program of a session starts wine's background services, which
# keep the standard output they inherit open: were that a test's listing
# pipe, ctest would wait for it until its time-out. Start them here.
"$WINE" wineboot >/dev/null 2>&1 </dev/null || true

# A serial cable: two pseudo-terminals joined by socat, as COM7 and COM8.
SERIAL_DIR="$WBUILD/serial"
mkdir -p "$SERIAL_DIR"
rm -f "$SERIAL_DIR/a" "$SERIAL_DIR/b"
if command -v socat >/dev/null 2>&1; then
  socat pty,raw,echo=0,link="$SERIAL_DIR/a" pty,raw,echo=0,link="$SERIAL_DIR/b" 2>/dev/null &
  SOCAT_PID=$!
  for _ in $(seq 1 50); do [[ -e "$SERIAL_DIR/a" && -e "$SERIAL_DIR/b" ]] && break; sleep 0.1; done
  ln -sfn "$(readlink -f "$SERIAL_DIR/a")" "$WINEPREFIX/dosdevices/com7"
  ln -sfn "$(readlink -f "$SERIAL_DIR/b")" "$WINEPREFIX/dosdevices/com8"
  export CMS_TEST_SERIAL_PAIR="COM7,COM8"
else
  say "socat missing: the serial pair test is skipped"
fi

# Now and then wine fails to start a program (it ends within milliseconds
# with no output, or with wine's own "wine client error"), which fails its
# test without running it. Failed tests and programs are therefore run once
# more, and every rerun is named here; a test that fails again fails the run.
rerun() {
  "$@" && return 0
  say "failed; running it once more: ${*##*/}"
  "$@"
}

status=0
say "unit and loopback integration tests under wine"
if ! ctest --test-dir "$WBUILD" --output-on-failure -j "$JOBS"; then
  say "running the failed tests once more"
  if ctest --test-dir "$WBUILD" --output-on-failure --rerun-failed; then
    say "the failed tests passed when run once more"
  else
    status=1
  fi
fi

say "end to end: converter-sim.exe drives pomerin.exe, which forwards to receiver-sim.exe"
if ! "$ROOT/scripts/windows-e2e.sh" "$WBUILD"; then status=1; fi

find_exe() { find "$WBUILD/src" -name "$1.exe" -print -quit; }
if [[ -x "$LBUILD/tests/tool/movara/movara_binary_test" && -x "$LBUILD/tests/tool/ketlin/ketlin_test" ]]; then
  say "movara.exe and ketlin.exe on the Linux tests' fixtures"
  if ! CMS_TEST_MOVARA="$WINE $(find_exe movara)" rerun "$LBUILD/tests/tool/movara/movara_binary_test"; then
    status=1
  fi
  if ! CMS_TEST_KETLIN="$WINE $(find_exe ketlin)" rerun "$LBUILD/tests/tool/ketlin/ketlin_test" \
      --gtest_filter='KetlinProgramTest.*'; then
    status=1
  fi
else
  say "the Linux build ($LBUILD) has no tool tests: build it first (make build)"
  status=1
fi

say "done in $(( $(date +%s) - start )) s"
exit $status
