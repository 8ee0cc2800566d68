#!/usr/bin/env bash
# Builds the static x86_64-w64-mingw32 libraries the Windows programs link,
# from Debian's source packages, into a cache directory outside the work tree:
#   ${WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/cms-output-plugins/windows-deps}/<key>
# where <key> stands for the pinned versions below and the build recipe. A
# finished prefix is reused as long as neither changes; otherwise the
# libraries are built anew (a measured cold run is in the README).
#
# Usage: scripts/build-windows-deps.sh            build if needed, print the prefix
#        scripts/build-windows-deps.sh --prefix   print the prefix only
# Needs: scripts/install-deps.sh windows (mingw-w64, dpkg-dev, tcl, ...) and
# root for adding the source entry to apt (once).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
host=x86_64-w64-mingw32

# The source packages and the exact versions this recipe was made for.
# When the archive moves on, the fetch fails with the versions it offers;
# update the pin here after checking the new version builds.
pins=(
  "zlib=1:1.2.13.dfsg-1"
  "openssl=3.0.20-1~deb12u2"
  "curl=7.88.1-10+deb12u15"
  "re2=20220601+dfsg-1"
  "yaml-cpp=0.7.0+dfsg-8"
  "sqlite3=3.40.1-2+deb12u2"
  "googletest=1.12.1-0.2"
  "pugixml=1.13-0.2"
  "nlohmann-json3=3.11.2-2"
  "fmtlib=9.1.0+ds1-2"
  "spdlog=1:1.10.0+ds-0.4"
)
# Bump when the build steps below change in a way that changes the result.
recipe=1

key=$( (printf '%s\n' "${pins[@]}"; echo "recipe=$recipe") | sha256sum | cut -c1-12)
cache_root=${WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/cms-output-plugins/windows-deps}
prefix=$cache_root/$key

if [ "${1:-}" = "--prefix" ]; then
  echo "$prefix"
  exit 0
fi
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

say() { echo "build-windows-deps: $*" >&2; }
die() { say "$*"; exit 1; }

jobs=${JOBS:-2}
run() { nice -n 10 "$@"; }

for tool in ${host}-gcc-posix ${host}-g++-posix dpkg-source apt-get cmake ninja tclsh perl make; do
  command -v "$tool" >/dev/null || die "missing $tool; run scripts/install-deps.sh windows"
done

# --- Debian sources -------------------------------------------------------

have_deb_src() {
  grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/ &&
    apt-cache showsrc zlib 2>/dev/null | grep -q '^Version:'
}
if ! have_deb_src; then
  [ "$(id -u)" -eq 0 ] || die "apt has no deb-src entry for bookworm; run scripts/install-deps.sh windows"
  say "adding a deb-src entry for bookworm"
  cat >/etc/apt/sources.list.d/bookworm-src.sources <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get update -qq
fi

work=$cache_root/work-$key
downloads=$cache_root/downloads
mkdir -p "$work" "$downloads" "$prefix"

# Each library leaves a stamp in the prefix; a run after a failure starts
# with the first library that has none.
done_already() { [ -f "$prefix/.built-$1" ]; }
mark_done() { touch "$prefix/.built-$1"; }

# Fetches one pinned source package into $downloads (kept between runs) and
# unpacks it with Debian's patches into $work; echoes the source directory.
fetch() {
  local pin=$1 name=${1%%=*} version=${1#*=}
  local upstream=${version#*:}  # the file names carry no epoch
  local dsc=$downloads/${name}_${upstream}.dsc
  if [ ! -f "$dsc" ]; then
    local offered
    offered=$(apt-cache showsrc "$name" 2>/dev/null | sed -n 's/^Version: //p' | sort -u | tr '\n' ' ')
    case " $offered " in
      *" $version "*) ;;
      *) die "expected $name $version, but apt offers: ${offered:-nothing}. Check that version, then update the pin in scripts/build-windows-deps.sh" ;;
    esac
    # The archive is there but a mirror can drop a connection: try again.
    local attempt
    for attempt in 1 2 3; do
      (cd "$downloads" && apt-get source --download-only -qq "$pin" >"$downloads/$name.log" 2>&1) && break
      [ $attempt -lt 3 ] || { cat "$downloads/$name.log" >&2; die "could not download $name $version"; }
      say "download of $name failed, trying again"
      sleep $((attempt * 10))
    done
  fi
  local dir=$work/$name
  rm -rf "$dir"
  dpkg-source --no-check -x "$dsc" "$dir" >/dev/null 2>&1 || die "could not unpack $dsc"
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
src=$(fetch "${pins[0]}")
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
src=$(fetch "${pins[1]}")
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
src=$(fetch "${pins[2]}")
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
src=$(fetch "${pins[3]}")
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
src=$(fetch "${pins[4]}")
cmake_build "$src" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF \
  -DYAML_BUILD_SHARED_LIBS=OFF

mark_done yaml-cpp
fi

# SQLite: the source tree makes its one-file form with host tools, which is
# then compiled for Windows.
if ! done_already sqlite3; then
say "sqlite3"
src=$(fetch "${pins[5]}")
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
src=$(fetch "${pins[6]}")
cmake_build "$src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

mark_done googletest
fi

# pugixml
if ! done_already pugixml; then
say "pugixml"
src=$(fetch "${pins[7]}")
cmake_build "$src" -DPUGIXML_BUILD_TESTS=OFF

mark_done pugixml
fi

# nlohmann-json (headers and its CMake package)
if ! done_already nlohmann-json; then
say "nlohmann-json"
src=$(fetch "${pins[8]}")
cmake_build "$src" -DJSON_BuildTests=OFF -DJSON_Install=ON

mark_done nlohmann-json
fi

# fmt, then spdlog over it (as Debian builds spdlog)
if ! done_already fmt; then
say "fmt"
src=$(fetch "${pins[9]}")
cmake_build "$src" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
mark_done fmt
fi

if ! done_already spdlog; then
say "spdlog"
src=$(fetch "${pins[10]}")
cmake_build "$src" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF \
  -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_BUILD_SHARED=OFF -DSPDLOG_INSTALL=ON
mark_done spdlog
fi

printf '%s\n' "${pins[@]}" "recipe=$recipe" >"$prefix/.complete"
rm -rf "$work"
say "done in $(( $(date +%s) - start )) s"
echo "$prefix"
