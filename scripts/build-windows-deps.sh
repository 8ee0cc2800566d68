#!/usr/bin/env bash
# Builds the static x86_64-w64-mingw32 libraries the Windows programs link,
# from Debian's source packages, into a cache directory outside the work tree:
#   ${WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/cms-output-plugins/windows-deps}/<key>
# Each source package is fetched by its name through this machine's own apt
# sources, at the version `apt-get source NAME` picks now (apt checks the
# archive's signature and every file's checksum); should the archive name a
# version whose files it does not serve (a mirror behind its index), the
# newest older version it offers is taken instead, and said so. <key> stands
# for the versions fetched and for the recipe (this script and the toolchain
# file, comment lines aside): a new version in the archive or a changed recipe builds a new
# prefix, the same ones reuse the finished prefix. The prefix's manifest.txt
# names the versions it was built from; every run prints them.
#
# Usage: scripts/build-windows-deps.sh          build if needed; the prefix on
#                                               standard output, the versions
#                                               on standard error
#        scripts/build-windows-deps.sh --plan   fetch what is missing, print the
#                                               versions, key, prefix and whether
#                                               it is built; build nothing
# Needs: scripts/install-deps.sh windows (mingw-w64, dpkg-dev, tcl, ...) and
# root or sudo to add deb-src entries (scripts/apt-deb-src.sh) and to run
# apt-get update first (the build goes on with the lists apt has if that
# fails).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
host=x86_64-w64-mingw32

say() { echo "build-windows-deps: $*" >&2; }
die() { say "$*"; exit 1; }

mode=build
case "${1:-}" in
  "") ;;
  --plan) mode=plan ;;
  *) die "unknown argument '$1' (usage: $0 [--plan])" ;;
esac

# The source packages, in build order (curl needs zlib and OpenSSL, spdlog
# needs fmt).
packages=(zlib openssl curl re2 yaml-cpp sqlite3 googletest pugixml nlohmann-json3 fmtlib spdlog)

# What the build steps below make of the sources: any change to this script
# or the toolchain file, comment lines aside, changes the key.
recipe=$(grep -hv '^[[:space:]]*#' "$here/scripts/build-windows-deps.sh" "$here/cmake/toolchain-mingw64.cmake" |
  sha256sum | cut -c1-12)

cache_root=${WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/cms-output-plugins/windows-deps}
downloads=$cache_root/downloads
mkdir -p "$downloads"

# apt-get update as root (sudo without a password otherwise); another apt
# run holding the lock makes it wait and try again.
apt_update() {
  local sudo_cmd=() attempt
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo -n)
  for attempt in 1 2 3; do
    "${sudo_cmd[@]}" apt-get update -qq >/dev/null 2>"$cache_root/apt-update.log" && return 0
    [ $attempt -eq 3 ] || sleep $((attempt * 10))
  done
  cat "$cache_root/apt-update.log" >&2
  return 1
}

# --- Versions -------------------------------------------------------------

declare -A version=() candidates=()

# Fills `candidates` with the versions worth fetching of each package, best
# first: the one `apt-get source NAME` picks (the newest its sources offer,
# or the newest of APT::Default-Release when that is set), then the older
# ones apt offers, newest first. The source records give each its epoch,
# which file names leave out. Fails when apt has no source for a package.
query_candidates() {
  local empty picks records name plain pick p v line file
  local -A pick_of=()
  empty=$(mktemp -d)  # --print-uris leaves out files the current directory holds
  picks=$(cd "$empty" && apt-get source --print-uris -qq "${packages[@]}" 2>/dev/null) || { rmdir "$empty"; return 1; }
  rmdir "$empty"
  while read -r _ file _; do
    [[ $file == *_*.dsc ]] && pick_of[${file%%_*}]=${file#*_}
  done <<<"$picks"
  records=$(apt-cache showsrc --only-source "${packages[@]}" 2>/dev/null |
    awk '/^Package: / { p = $2 } /^Version: / { print p, $2 }' | sort -u)
  for name in "${packages[@]}"; do
    [ -n "${pick_of[$name]:-}" ] || return 1
    plain=${pick_of[$name]%.dsc}
    pick=$plain
    while read -r p v; do
      if [ "$p" = "$name" ] && [ "${v#*:}" = "$plain" ]; then pick=$v; fi
    done <<<"$records"
    candidates[$name]=$pick
    # Older ones, newest first (insertion into the sorted list).
    local older=() o i placed
    while read -r p v; do
      [ "$p" = "$name" ] && [ "$v" != "$pick" ] && dpkg --compare-versions "$v" lt "$pick" || continue
      placed=0
      for i in "${!older[@]}"; do
        if dpkg --compare-versions "$v" gt "${older[$i]}"; then
          older=("${older[@]:0:$i}" "$v" "${older[@]:$i}")
          placed=1
          break
        fi
      done
      [ $placed -eq 1 ] || older+=("$v")
    done <<<"$records"
    for o in "${older[@]}"; do candidates[$name]+=" $o"; done
  done
}

# Whether the .dsc of NAME VERSION and every file it names are in
# $downloads at their sizes (unpacking checks their checksums).
present() {
  local dsc=$downloads/${1}_${2#*:}.dsc line in=0 sum size file
  [ -f "$dsc" ] || return 1
  while IFS= read -r line; do
    if [ "$line" = "Checksums-Sha256:" ]; then in=1; continue; fi
    [ $in -eq 1 ] || continue
    [[ $line == " "* ]] || break
    read -r sum size file <<<"$line"
    [ -f "$downloads/$file" ] && [ "$(stat -c %s "$downloads/$file")" = "$size" ] || return 1
  done <"$dsc"
  [ $in -eq 1 ]
}

# Downloads NAME=VERSION into $downloads (apt fetches what is missing or
# damaged). Returns 2 when the archive does not serve it (404), 1 when it
# could not be had for another reason (tried three times).
download() {
  local name=$1 v=$2 attempt log=$downloads/$1.log
  for attempt in 1 2 3; do
    (cd "$downloads" && flock "$downloads/.lock" apt-get source --download-only -qq "$name=$v") >"$log" 2>&1 &&
      return 0
    grep -q ' 404 ' "$log" && return 2
    [ $attempt -eq 3 ] || { say "download of $name $v failed, trying again"; sleep $((attempt * 10)); }
  done
  return 1
}

# Fetches each package at its best candidate that the archive serves and
# sets `version` to what was fetched, as the .dsc files say.
fetch_all() {
  local name v rc dsc
  for name in "${packages[@]}"; do
    version[$name]=''
    for v in ${candidates[$name]}; do
      rc=0
      present "$name" "$v" || download "$name" "$v" || rc=$?
      if [ $rc -eq 0 ]; then
        dsc=$downloads/${name}_${v#*:}.dsc
        [ "$(sed -n 's/^Version: //p' "$dsc" 2>/dev/null)" = "$v" ] || die "$dsc is not $name $v"
        version[$name]=$v
        break
      fi
      if [ $rc -eq 2 ]; then
        say "the archive names $name $v but does not serve its files (404); trying an older version"
      else
        tail -3 "$downloads/$name.log" >&2
        say "could not download $name $v; trying an older version"
      fi
    done
    [ -n "${version[$name]}" ] || die "none of the versions of $name apt offers could be fetched: ${candidates[$name]}"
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

no_source() {
  die "apt has no source for one of: ${packages[*]}; scripts/install-deps.sh windows adds the deb-src entries"
}

if [ "$mode" = build ]; then
  for tool in ${host}-gcc-posix ${host}-g++-posix dpkg-source apt-get cmake ninja tclsh perl make flock; do
    command -v "$tool" >/dev/null || die "missing $tool; run scripts/install-deps.sh windows"
  done
  # The deb-src entries, then the lists as the archive has them now.
  if ! "$here/scripts/apt-deb-src.sh" check; then
    say "adding deb-src entries derived from this machine's deb entries"
    "$here/scripts/apt-deb-src.sh" write >&2
  fi
  apt_update || say "apt-get update failed; going on with the lists apt has"
fi
query_candidates || no_source
fetch_all
set_prefix

if [ "$mode" = plan ]; then
  manifest
  echo "key $key"
  echo "prefix $prefix"
  if complete; then echo "state built"; else echo "state to build"; fi
  exit 0
fi

if complete; then
  report
  echo "$prefix"
  exit 0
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
mkdir -p "$work" "$prefix"

# Each library leaves a stamp in the prefix; a run after a failure starts
# with the first library that has none.
done_already() { [ -f "$prefix/.built-$1" ]; }
mark_done() { touch "$prefix/.built-$1"; }

# Unpacks one fetched source package with Debian's patches into $work,
# checking the checksums its .dsc names; echoes the source directory.
unpack() {
  local name=$1 v=${version[$1]}
  local dsc=$downloads/${name}_${v#*:}.dsc dir=$work/$1
  rm -rf "$dir"
  if ! dpkg-source -x "$dsc" "$dir" >"$work/$name-unpack.log" 2>&1; then
    # A damaged download: apt fetches it again, once.
    say "unpacking $name failed; downloading it again"
    rm -rf "$dir"
    download "$name" "$v" && dpkg-source -x "$dsc" "$dir" >"$work/$name-unpack.log" 2>&1 ||
      { tail -5 "$work/$name-unpack.log" >&2; die "could not unpack $dsc"; }
  fi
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
src=$(unpack zlib)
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
src=$(unpack openssl)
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
src=$(unpack curl)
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
src=$(unpack re2)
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
src=$(unpack yaml-cpp)
cmake_build "$src" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF \
  -DYAML_BUILD_SHARED_LIBS=OFF

mark_done yaml-cpp
fi

# SQLite: the source tree makes its one-file form with host tools, which is
# then compiled for Windows.
if ! done_already sqlite3; then
say "sqlite3"
src=$(unpack sqlite3)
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
src=$(unpack googletest)
cmake_build "$src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

mark_done googletest
fi

# pugixml
if ! done_already pugixml; then
say "pugixml"
src=$(unpack pugixml)
cmake_build "$src" -DPUGIXML_BUILD_TESTS=OFF

mark_done pugixml
fi

# nlohmann-json (headers and its CMake package)
if ! done_already nlohmann-json; then
say "nlohmann-json"
src=$(unpack nlohmann-json3)
cmake_build "$src" -DJSON_BuildTests=OFF -DJSON_Install=ON

mark_done nlohmann-json
fi

# fmt, then spdlog over it (as Debian builds spdlog)
if ! done_already fmt; then
say "fmt"
src=$(unpack fmtlib)
cmake_build "$src" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
mark_done fmt
fi

if ! done_already spdlog; then
say "spdlog"
src=$(unpack spdlog)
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
