#!/usr/bin/env bash
# The version and key logic of scripts/build-windows-deps.sh, through its
# --plan and --prefix modes with WINDOWS_DEPS_VERSIONS standing in for apt:
# nothing is downloaded or built.
# Usage: windows_deps_key_test.sh SOURCE_DIR
set -uo pipefail

src=${1:?usage: $0 SOURCE_DIR}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() {  # expect_eq WHAT GOT WANT
  [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"
}

base="zlib=1:1.2.13.dfsg-1 openssl=3.0.20-1 curl=7.88.1-10 re2=20220601+dfsg-1 yaml-cpp=0.7.0+dfsg-8
  sqlite3=3.40.1-2 googletest=1.12.1-0.2 pugixml=1.13-0.2 nlohmann-json3=3.11.2-2 fmtlib=9.1.0+ds1-2
  spdlog=1:1.10.0+ds-0.4"
updated=${base/openssl=3.0.20-1/openssl=3.0.21-1}

export WINDOWS_DEPS_CACHE=$tmp/cache

plan() {  # plan SCRIPT VERSIONS: the --plan output
  WINDOWS_DEPS_VERSIONS=$2 "$1" --plan
}
field() { sed -n "s/^$1 //p"; }

script=$src/scripts/build-windows-deps.sh
out=$(plan "$script" "$base") || fail "--plan failed: $out"
key=$(field key <<<"$out")
prefix=$(field prefix <<<"$out")

# The plan names every package with its version, in build order, and the
# recipe; the prefix is the key under WINDOWS_DEPS_CACHE.
expect_eq "packages in the plan" "$(head -11 <<<"$out" | tr '\n' ' ')" \
  "zlib 1:1.2.13.dfsg-1 openssl 3.0.20-1 curl 7.88.1-10 re2 20220601+dfsg-1 yaml-cpp 0.7.0+dfsg-8 sqlite3 3.40.1-2 googletest 1.12.1-0.2 pugixml 1.13-0.2 nlohmann-json3 3.11.2-2 fmtlib 9.1.0+ds1-2 spdlog 1:1.10.0+ds-0.4 "
[[ $(sed -n 12p <<<"$out") =~ ^recipe\ [0-9a-f]{12}$ ]] || fail "no recipe line: $(sed -n 12p <<<"$out")"
[[ $key =~ ^[0-9a-f]{12}$ ]] || fail "key '$key' is not 12 hex digits"
expect_eq "prefix" "$prefix" "$WINDOWS_DEPS_CACHE/$key"
expect_eq "state of an empty cache" "$(field state <<<"$out")" "to build"
expect_eq "--prefix" "$(WINDOWS_DEPS_VERSIONS=$base "$script" --prefix)" "$prefix"
expect_eq "key of the same versions again" "$(plan "$script" "$base" | field key)" "$key"

# A prefix with a manifest is built and is reused.
mkdir -p "$prefix"
echo "# made by the test" >"$prefix/manifest.txt"
expect_eq "state after the build" "$(plan "$script" "$base" | field state)" "built"

# The archive moves on (a new openssl): a new key whose prefix is to be
# built, where a fixed version would have stopped the run; the old one stays.
out=$(plan "$script" "$updated") || fail "--plan after an archive update failed: $out"
new_key=$(field key <<<"$out")
[ "$new_key" != "$key" ] || fail "a new openssl version kept the key $key"
expect_eq "openssl after the update" "$(field openssl <<<"$out")" "3.0.21-1"
expect_eq "state after the update" "$(field state <<<"$out")" "to build"
expect_eq "old prefix after the update" "$(plan "$script" "$base" | field state)" "built"

# The epoch alone is a different version.
[ "$(plan "$script" "${base/zlib=1:/zlib=2:}" | field key)" != "$key" ] || fail "another epoch kept the key"

# The recipe is the script and the toolchain file: the same text elsewhere
# gives the same key, one more line in either gives another.
for changed in "" scripts/build-windows-deps.sh cmake/toolchain-mingw64.cmake; do
  copy=$tmp/copy
  rm -rf "$copy"
  mkdir -p "$copy/scripts" "$copy/cmake"
  cp "$script" "$copy/scripts/"
  cp "$src/cmake/toolchain-mingw64.cmake" "$copy/cmake/"
  [ -z "$changed" ] || echo "# one more line" >>"$copy/$changed"
  got=$(plan "$copy/scripts/build-windows-deps.sh" "$base" | field key)
  if [ -z "$changed" ]; then
    expect_eq "key of an unchanged copy" "$got" "$key"
  else
    [ "$got" != "$key" ] || fail "a changed $changed kept the key"
  fi
done

# A version list that leaves a package out or is malformed stops the script.
for bad in "${base/ fmtlib=9.1.0+ds1-2/}" "$base fmtlib" "$base =1.0"; do
  if err=$(plan "$script" "$bad" 2>&1); then
    fail "WINDOWS_DEPS_VERSIONS='$bad' was accepted"
  elif ! grep -q "WINDOWS_DEPS_VERSIONS" <<<"$err"; then
    fail "the error for '$bad' does not name WINDOWS_DEPS_VERSIONS: $err"
  fi
done

[ $failures -eq 0 ] && echo "all cases passed"
exit $((failures > 0))
