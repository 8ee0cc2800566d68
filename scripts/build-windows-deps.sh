#!/usr/bin/env bash
# Builds the static x86_64-w64-mingw32 libraries the Windows programs link,
# from Debian's source packages, into a cache directory outside the work tree:
#   ${WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/cms-output-plugins/windows-deps}/<key>
# Each source package is taken at the version apt offers for it now (the one
# `apt-get source NAME` fetches through this machine's own sources; apt checks
# the archive's signature and every file's checksum). <key> stands for those
# versions and for the recipe (this script and the toolchain file), so a new
# version in the archive or a changed recipe builds a new prefix, and the
# same ones reuse a finished prefix. The versions a prefix was built from are
# in its manifest.txt and printed on every run.
#
# Usage: scripts/build-windows-deps.sh           build if needed; the prefix on
#                                                standard output, its versions
#                                                on standard error
#        scripts/build-windows-deps.sh --prefix  the prefix only, builds nothing
#        scripts/build-windows-deps.sh --plan    the versions, key, prefix and
#                                                whether it is built; downloads
#                                                and changes nothing
# WINDOWS_DEPS_VERSIONS="name=version ..." stands in for apt's answer (the
# tests of this script use it).
# Needs: scripts/install-deps.sh windows (mingw-w64, dpkg-dev, tcl, ...) and
# root or sudo to add deb-src entries (scripts/apt-deb-src.sh) and to run
# apt-get update before a build.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
host=x86_64-w64-mingw32

say() { echo "build-windows-deps: $*" >&2; }
die() { say "$*"; exit 1; }

mode=build
case "${1:-}" in
  "") ;;
  --prefix) mode=prefix ;;
  --plan) mode=plan ;;
  *) die "unknown argument '$1' (usage: $0 [--prefix|--plan])" ;;
esac

# The source packages, in build order (curl needs zlib and OpenSSL, spdlog
# needs fmt).
packages=(zlib openssl curl re2 yaml-cpp sqlite3 googletest pugixml nlohmann-json3 fmtlib spdlog)

# What the build steps below make of the sources; any change to them (or to
# the toolchain file) changes the key.
recipe=$(cat "$here/scripts/build-windows-deps.sh" "$here/cmake/toolchain-mingw64.cmake" | sha256sum | cut -c1-12)

cache_root=${WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/cms-output-plugins/windows-deps}

# --- Versions and key -----------------------------------------------------

declare -A version=()

# Fills `version` with the version of each package that apt fetches now:
# `apt-get source NAME` picks it (the source of the candidate of a binary
# package of that name, else the newest source), and the source records give
# it back its epoch, which file names leave out. Fails when apt has no
# source record for one of them.
query_versions() {
  version=()
  local name
  if [ -n "${WINDOWS_DEPS_VERSIONS:-}" ]; then
    local pair
    for pair in $WINDOWS_DEPS_VERSIONS; do
      name=${pair%%=*}
      [ -n "$name" ] && [ "$name" != "$pair" ] && [ -n "${pair#*=}" ] || die "WINDOWS_DEPS_VERSIONS: '$pair' is not name=version"
      version[$name]=${pair#*=}
    done
    for name in "${packages[@]}"; do
      [ -n "${version[$name]:-}" ] || die "WINDOWS_DEPS_VERSIONS names no version of $name"
    done
    return 0
  fi
  local empty dscs records dsc plain p v
  empty=$(mktemp -d)  # --print-uris leaves out files the current directory holds
  dscs=$(cd "$empty" && apt-get source --print-uris -qq "${packages[@]}" 2>/dev/null) || { rmdir "$empty"; return 1; }
  rmdir "$empty"
  records=$(apt-cache showsrc --only-source "${packages[@]}" 2>/dev/null |
    awk '/^Package: / { p = $2 } /^Version: / { print p, $2 }')
  for name in "${packages[@]}"; do
    dsc=$(awk -v prefix="${name}_" 'substr($2, 1, length(prefix)) == prefix && $2 ~ /\.dsc$/ { print $2; exit }' <<<"$dscs")
    [ -n "$dsc" ] || return 1
    plain=${dsc#"${name}_"}
    plain=${plain%.dsc}
    version[$name]=$plain
    while read -r p v; do
      if [ "$p" = "$name" ] && [ "${v#*:}" = "$plain" ]; then version[$name]=$v; fi
    done <<<"$records"
  done
}

# The versions and the recipe: the manifest of a prefix, and what its key is
# the hash of.
manifest() {
  local name
  for name in "${packages[@]}"; do echo "$name ${version[$name]}"; done
  echo "recipe $recipe"
}

set_prefix() {
  key=$(manifest | sha256sum | cut -c1-12)
  prefix=$cache_root/$key
}
complete() { [ -f "$prefix/manifest.txt" ]; }

report() {
  say "$prefix, built from:"
  grep -v '^#' "$prefix/manifest.txt" | sed 's/^/build-windows-deps:   /' >&2
}

# apt-get update as root (sudo otherwise); another apt run holding the lock
# makes it wait and try again.
apt_update() {
  local sudo_cmd=() attempt
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  for attempt in 1 2 3 4 5; do
    "${sudo_cmd[@]}" apt-get update -qq >/dev/null 2>"$cache_root/apt-update.log" && return 0
    say "apt-get update failed (attempt $attempt), trying again"
    sleep $((attempt * 10))
  done
  cat "$cache_root/apt-update.log" >&2
  return 1
}

no_source() {
  die "apt has no source record for one of: ${packages[*]}; run scripts/install-deps.sh windows (it adds the deb-src entries) or apt-get update"
}

if [ "$mode" != build ]; then
  query_versions || no_source
  set_prefix
  if [ "$mode" = prefix ]; then
    echo "$prefix"
  else
    manifest
    echo "key $key"
    echo "prefix $prefix"
    if complete; then echo "state built"; else echo "state to build"; fi
  fi
  exit 0
fi

for tool in ${host}-gcc-posix ${host}-g++-posix dpkg-source apt-get cmake ninja tclsh perl make flock; do
  command -v "$tool" >/dev/null || die "missing $tool; run scripts/install-deps.sh windows"
done
mkdir -p "$cache_root"

# --- Debian sources -------------------------------------------------------

if [ -z "${WINDOWS_DEPS_VERSIONS:-}" ]; then
  if ! "$here/scripts/apt-deb-src.sh" check; then
    say "adding deb-src entries derived from this machine's deb entries"
    "$here/scripts/apt-deb-src.sh" write >&2
    apt_update || die "apt-get update failed"
  fi
  if ! query_versions; then
    apt_update || die "apt-get update failed"
    query_versions || no_source
  fi
else
  query_versions
fi
set_prefix
if complete; then
  report
  echo "$prefix"
  exit 0
fi

# Not built yet: take what the archive offers now (lists older than its last
# update may name files it no longer has).
if [ -z "${WINDOWS_DEPS_VERSIONS:-}" ]; then
  apt_update || say "apt-get update failed; going on with the lists apt has"
  query_versions || no_source
  set_prefix
fi

# One build per key at a time; a second run waits for the first, then finds
# the prefix finished.
exec 9>"$cache_root/$key.lock"
if ! flock -n 9; then
  say "another run is building $prefix; waiting for it"
  flock 9
fi
if complete; then
  report
  echo "$prefix"
  exit 0
fi

jobs=${JOBS:-2}
run() { nice -n 10 "$@"; }

work=$cache_root/work-$key
downloads=$cache_root/downloads
mkdir -p "$work" "$downloads" "$prefix"

# Each library leaves a stamp in the prefix; a run after a failure starts
# with the first library that has none.
done_already() { [ -f "$prefix/.built-$1" ]; }
mark_done() { touch "$prefix/.built-$1"; }

# Fetches one source package at its version into $downloads (kept between
# runs; apt checks what is there and downloads only what is missing or
# damaged) and unpacks it with Debian's patches into $work, checking the
# checksums the .dsc names; echoes the source directory.
fetch() {
  local name=$1 v=${version[$1]}
  local dsc=$downloads/${name}_${v#*:}.dsc
  # The archive is there but a mirror can drop a connection: try again.
  local attempt
  for attempt in 1 2 3; do
    (cd "$downloads" && flock "$downloads/.lock" apt-get source --download-only -qq "$name=$v" \
      >"$downloads/$name.log" 2>&1) && break
    [ $attempt -lt 3 ] || { cat "$downloads/$name.log" >&2; die "could not download $name $v"; }
    say "download of $name failed, trying again"
    sleep $((attempt * 10))
  done
  [ "$(sed -n 's/^Version: //p' "$dsc" 2>/dev/null)" = "$v" ] || die "$dsc is not $name $v"
  local dir=$work/$name
  rm -rf "$dir"
  dpkg-source -x "$dsc" "$dir" >"$work/$name-unpack.log" 2>&1 ||
    { tail -5 "$work/$name-unpack.log" >&2; die "could not unpack $dsc"; }
  echo "$dir"
}

cmake_build() {  # cmake_build SRC_DIR [cmake options...]
  local src=$1
  shift
  local build=$src/_build
  run cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-mingw64.cmake" \
    -DWINDOWS_DEPS_PREFIX="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF \
    "$@" >"$build.log" 2>&1 || { tail -30 "$build.log" >&2; die "configure of $src failed"; }
  run cmake --build "$build" -j "$jobs" >>"$build.log" 2>&1 || { tail -30 "$build.log" >&2; die "build of $src failed"; }
  run cmake --install "$build" >>"$build.log" 2>&1 || { tail -30 "$build.log" >&2; die "install of $src failed"; }
}

start=$(date +%s)
say "building into $prefix"

# zlib (gzip bodies in libcurl)
if ! done_already zlib; then
say "zlib"
src=$(fetch zlib)
# Debian's tarball has no Windows makefile; the library is its core files.
(cd "$src" && for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast \
    inflate inftrees trees uncompr zutil; do
  run ${host}-gcc-posix -O2 -c $f.c -o $f.o || exit 1
done >"$work/zlib.log" 2>&1 && ${host}-ar rcs libz.a ./*.o) || die "zlib build failed (see $work/zlib.log)"
mkdir -p "$prefix/include" "$prefix/lib"
cp "$src/zlib.h" "$src/zconf.h" "$prefix/include/"
cp "$src/libz.a" "$prefix/lib/"

mark_done zlib
fi

# OpenSSL 3
if ! done_already openssl; then
say "openssl"
src=$(fetch openssl)
(cd "$src" &&
  run ./Configure mingw64 --cross-compile-prefix=${host}- --prefix="$prefix" --libdir=lib \
    no-shared no-tests no-module no-legacy >"$work/openssl.log" 2>&1 &&
  run make -j "$jobs" build_libs >>"$work/openssl.log" 2>&1 &&
  run make install_dev >>"$work/openssl.log" 2>&1) ||
  { tail -30 "$work/openssl.log" >&2; die "openssl build failed"; }

mark_done openssl
fi

# libcurl over that OpenSSL (HTTP and HTTPS only)
if ! done_already curl; then
say "curl"
src=$(fetch curl)
cmake_build "$src" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
  -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DOPENSSL_ROOT_DIR="$prefix" \
  -DCURL_ZLIB=ON -DZLIB_ROOT="$prefix" \
  -DCURL_USE_LIBSSH2=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_UNIX_SOCKETS=OFF

mark_done curl
fi

# RE2 (the 2022 release needs no abseil)
if ! done_already re2; then
say "re2"
src=$(fetch re2)
# Debian's tarball leaves out the generated tables; make them as Debian does.
(cd "$src" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
  python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
  python3 re2/make_unicode_groups.py >re2/unicode_groups.cc) 2>"$work/re2-tables.log" ||
  { cat "$work/re2-tables.log" >&2; die "re2 tables could not be generated"; }
cmake_build "$src" -DRE2_BUILD_TESTING=OFF
mkdir -p "$prefix/lib/pkgconfig"
cat >"$prefix/lib/pkgconfig/re2.pc" <<EOF
prefix=$prefix
Name: re2
Description: RE2 is a fast, safe, thread-friendly regular expression engine.
Version: 0.0.0
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lre2
EOF

mark_done re2
fi

# yaml-cpp
if ! done_already yaml-cpp; then
say "yaml-cpp"
src=$(fetch yaml-cpp)
cmake_build "$src" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF \
  -DYAML_BUILD_SHARED_LIBS=OFF

mark_done yaml-cpp
fi

# SQLite: the source tree makes its one-file form with host tools, which is
# then compiled for Windows.
if ! done_already sqlite3; then
say "sqlite3"
src=$(fetch sqlite3)
mkdir -p "$src/_host"
(cd "$src/_host" && run ../configure --disable-tcl >"$work/sqlite3.log" 2>&1 &&
  run make sqlite3.c >>"$work/sqlite3.log" 2>&1 &&
  run ${host}-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c sqlite3.c -o sqlite3.o \
    >>"$work/sqlite3.log" 2>&1 &&
  ${host}-ar rcs libsqlite3.a sqlite3.o) ||
  { tail -30 "$work/sqlite3.log" >&2; die "sqlite3 build failed"; }
cp "$src/_host/sqlite3.h" "$src/_host/sqlite3ext.h" "$prefix/include/" 2>/dev/null ||
  cp "$src/_host/sqlite3.h" "$prefix/include/"
cp "$src/_host/libsqlite3.a" "$prefix/lib/"

mark_done sqlite3
fi

# GoogleTest and GoogleMock
if ! done_already googletest; then
say "googletest"
src=$(fetch googletest)
cmake_build "$src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

mark_done googletest
fi

# pugixml
if ! done_already pugixml; then
say "pugixml"
src=$(fetch pugixml)
cmake_build "$src" -DPUGIXML_BUILD_TESTS=OFF

mark_done pugixml
fi

# nlohmann-json (headers and its CMake package)
if ! done_already nlohmann-json; then
say "nlohmann-json"
src=$(fetch nlohmann-json3)
cmake_build "$src" -DJSON_BuildTests=OFF -DJSON_Install=ON

mark_done nlohmann-json
fi

# fmt, then spdlog over it (as Debian builds spdlog)
if ! done_already fmt; then
say "fmt"
src=$(fetch fmtlib)
cmake_build "$src" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
mark_done fmt
fi

if ! done_already spdlog; then
say "spdlog"
src=$(fetch spdlog)
cmake_build "$src" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF \
  -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_BUILD_SHARED=OFF -DSPDLOG_INSTALL=ON
mark_done spdlog
fi

# The manifest comes last: a prefix with one is finished.
{ echo "# The source packages (and recipe) this prefix was built from."; manifest; } >"$prefix/manifest.txt"
rm -rf "$work"
say "done in $(( $(date +%s) - start )) s"
report
echo "$prefix"
