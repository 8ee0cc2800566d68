#!/usr/bin/env bash
# Installs the Debian packages the project needs, by purpose:
#   runtime  what the installed programs load (the .deb declares these itself)
#   build    what compiling the programs needs
#   test     what the tests, the demo and the benchmarks need on top
#   fuzz     clang and its libFuzzer runtime (`make fuzz`)
#   windows  the Windows cross build: mingw-w64, wine to run its tests, zip
#            for the package (never part of the default)
# Usage: scripts/install-deps.sh [runtime] [build] [test] [fuzz] [windows]   (default: build test)
# Idempotent: prints nothing and touches nothing when all of them are present.
set -euo pipefail

runtime=(libssl3 libcurl4 libre2-9 libsqlite3-0 libyaml-cpp0.7 libspdlog1.10 libfmt9 libpugixml1v5)
# ccache: every build compiles through it when present (see CMakeLists.txt).
build=(
  build-essential cmake ninja-build pkg-config file dpkg-dev ccache
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libssl-dev libcurl4-openssl-dev libre2-dev
  libsqlite3-dev libyaml-cpp-dev libpugixml-dev
)
# openssl: the tests verify certificate chains with it; golang-go: the wire
# judge; socat: serial demo over a pty pair.
test=(libgtest-dev libgmock-dev libbenchmark-dev golang-go socat openssl)
fuzz=(clang libclang-rt-14-dev)
# The libraries of the Windows build come from Debian's source packages
# (scripts/build-windows-deps.sh): dpkg-dev fetches them, perl configures
# OpenSSL, tcl makes SQLite's one-file source, python3 with six and
# unicode-data regenerate RE2's tables (Debian's tarball leaves them out),
# the host compiler builds SQLite's generators; apt also needs deb-src
# entries, which this group derives from the machine's deb entries
# (scripts/apt-deb-src.sh).
windows=(
  build-essential g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  wine wine64 zip unzip dpkg-dev perl make autoconf automake libtool xz-utils
  cmake ninja-build pkg-config socat tcl python3 python3-six unicode-data
)

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build test)
packages=()
for group in "${groups[@]}"; do
  case "$group" in
    runtime) packages+=("${runtime[@]}") ;;
    build) packages+=("${build[@]}") ;;
    test) packages+=("${test[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    windows) packages+=("${windows[@]}") ;;
    *) echo "install-deps: unknown group '$group' (runtime, build, test, fuzz or windows)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
need_src=0
for group in "${groups[@]}"; do
  if [ "$group" = windows ] && ! "$here/apt-deb-src.sh" check; then need_src=1; fi
done
[ ${#missing[@]} -eq 0 ] && [ $need_src -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
if [ $need_src -eq 1 ]; then
  echo "adding deb-src entries derived from this machine's deb entries:"
  "$here/apt-deb-src.sh" write
fi
"${sudo_cmd[@]}" apt-get update -qq
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
