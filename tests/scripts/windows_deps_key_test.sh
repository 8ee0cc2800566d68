#!/usr/bin/env bash
# Which versions scripts/build-windows-deps.sh fetches and how it keys its
# cache, through its --plan mode against a stand-in for apt-get and apt-cache
# (first on PATH) that serves an archive described in a text file: nothing is
# downloaded or built. The archive moving on is an edit of that file.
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

# The archive: "name version [gone]" per line, the first line of a name is
# the version `apt-get source NAME` picks; "gone" versions are in the index
# but their files are not served (404).
archive=$tmp/archive
mkdir -p "$tmp/bin"
cat >"$tmp/bin/apt-cache" <<'EOF'
#!/usr/bin/env bash
# apt-cache showsrc --only-source NAME...
[ "$1 $2" = "showsrc --only-source" ] || exit 100
shift 2
awk -v names=" $* " 'index(names, " " $1 " ") { printf "Package: %s\nVersion: %s\n\n", $1, $2 }' "$ARCHIVE"
EOF
cat >"$tmp/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
# apt-get source --print-uris -qq NAME... | apt-get source --download-only -qq NAME=VERSION
[ "$1" = source ] || exit 100
case "$2" in
  --print-uris)
    shift 3
    declare -A pick=()
    while read -r n v _; do [ -n "${pick[$n]:-}" ] || pick[$n]=$v; done <"$ARCHIVE"
    for name in "$@"; do
      v=${pick[$name]:-}
      [ -n "$v" ] || { echo "E: Unable to find a source package for $name" >&2; exit 100; }
      echo "'http://archive.invalid/${name}_${v#*:}.dsc' ${name}_${v#*:}.dsc 100 SHA256:00"
    done ;;
  --download-only)
    name=${4%%=*} v=${4#*=}
    echo "$name=$v" >>"$FETCH_LOG"
    line=$(awk -v n="$name" -v v="$v" '$1 == n && $2 == v' "$ARCHIVE")
    [ -n "$line" ] || { echo "E: Can not find version '$v' of package '$name'" >&2; exit 100; }
    case "$line" in *gone) echo "E: Failed to fetch http://archive.invalid/x.dsc  404  Not Found" >&2; exit 100 ;; esac
    echo data >"${name}_${v#*:}.orig.tar.xz"
    printf 'Format: 3.0 (quilt)\nSource: %s\nVersion: %s\nChecksums-Sha256:\n 00 5 %s\n' \
      "$name" "$v" "${name}_${v#*:}.orig.tar.xz" >"${name}_${v#*:}.dsc" ;;
  *) exit 100 ;;
esac
EOF
chmod +x "$tmp/bin/apt-cache" "$tmp/bin/apt-get"
export PATH="$tmp/bin:$PATH" ARCHIVE=$archive FETCH_LOG=$tmp/fetched WINDOWS_DEPS_CACHE=$tmp/cache

cat >"$archive" <<'EOF'
zlib 1:1.2.13.dfsg-1
openssl 3.0.20-1
openssl 3.0.17-1
curl 7.88.1-10
re2 20220601+dfsg-1
yaml-cpp 0.7.0+dfsg-8
sqlite3 3.40.1-2
googletest 1.12.1-0.2
pugixml 1.13-0.2
nlohmann-json3 3.11.2-2
fmtlib 9.1.0+ds1-2
spdlog 1:1.10.0+ds-0.4
EOF

script=$src/scripts/build-windows-deps.sh
plan() { "${1:-$script}" --plan 2>"$tmp/stderr"; }
field() { sed -n "s/^$1 //p"; }

out=$(plan) || fail "--plan failed: $(cat "$tmp/stderr")"
key=$(field key <<<"$out")
prefix=$(field prefix <<<"$out")

# Every package at apt's pick, with its epoch, in build order, and the recipe;
# the prefix is the key under WINDOWS_DEPS_CACHE.
expect_eq "versions" "$(head -11 <<<"$out" | tr '\n' ' ')" \
  "zlib 1:1.2.13.dfsg-1 openssl 3.0.20-1 curl 7.88.1-10 re2 20220601+dfsg-1 yaml-cpp 0.7.0+dfsg-8 sqlite3 3.40.1-2 googletest 1.12.1-0.2 pugixml 1.13-0.2 nlohmann-json3 3.11.2-2 fmtlib 9.1.0+ds1-2 spdlog 1:1.10.0+ds-0.4 "
[[ $(sed -n 12p <<<"$out") =~ ^recipe\ [0-9a-f]{12}$ ]] || fail "no recipe line: $(sed -n 12p <<<"$out")"
[[ $key =~ ^[0-9a-f]{12}$ ]] || fail "key '$key' is not 12 hex digits"
expect_eq "prefix" "$prefix" "$WINDOWS_DEPS_CACHE/$key"
expect_eq "state of an empty cache" "$(field state <<<"$out")" "to build"
expect_eq "downloads" "$(wc -l <"$tmp/fetched")" 11

# Again: the same key, and what was downloaded is not asked for again.
: >"$tmp/fetched"
expect_eq "key of the same archive again" "$(plan | field key)" "$key"
expect_eq "downloads the second time" "$(wc -l <"$tmp/fetched")" 0

# A prefix with a manifest is built, and is reused.
mkdir -p "$prefix"
echo "# made by the test" >"$prefix/manifest.txt"
expect_eq "state after the build" "$(plan | field state)" "built"

# The archive moves on to a new openssl: a new key whose prefix is to be
# built (where a fixed version stopped the run); the old prefix stays.
sed -i 's/^openssl 3.0.20-1$/openssl 3.0.21-1\nopenssl 3.0.20-1/' "$archive"
out=$(plan) || fail "--plan after an archive update failed: $(cat "$tmp/stderr")"
updated_key=$(field key <<<"$out")
[ "$updated_key" != "$key" ] || fail "a new openssl version kept the key $key"
expect_eq "openssl after the update" "$(field openssl <<<"$out")" "3.0.21-1"
expect_eq "state after the update" "$(field state <<<"$out")" "to build"

# The index names a newer one before its files are served: the newest older
# one is fetched (never one newer than apt's pick), and the run says so.
sed -i 's/^openssl 3.0.21-1$/openssl 3.0.22-1 gone\nopenssl 3.0.21-1/' "$archive"
echo "openssl 3.1.0-1" >>"$archive"
out=$(plan) || fail "--plan with a version not served failed: $(cat "$tmp/stderr")"
expect_eq "openssl when the new one is not served" "$(field openssl <<<"$out")" "3.0.21-1"
expect_eq "key when the new one is not served" "$(field key <<<"$out")" "$updated_key"
grep -q "openssl 3.0.22-1 but does not serve" "$tmp/stderr" ||
  fail "no word of the version not served: $(cat "$tmp/stderr")"

# No version of a package served at all (into an empty cache): the run stops
# and says which.
sed -i '/^re2 /s/$/ gone/' "$archive"
if WINDOWS_DEPS_CACHE=$tmp/empty-cache plan >/dev/null; then
  fail "--plan went on without re2"
else
  grep -q "none of the versions of re2" "$tmp/stderr" || fail "the error does not name re2: $(cat "$tmp/stderr")"
fi
sed -i '/^re2 /s/ gone$//' "$archive"

# The recipe is the script and the toolchain file: the same text elsewhere,
# or with one more comment line, gives the same key; one more command in
# either gives another.
want=$(plan | field key)
for change in "" "scripts/build-windows-deps.sh # a comment" "cmake/toolchain-mingw64.cmake # a comment" \
    "scripts/build-windows-deps.sh true" "cmake/toolchain-mingw64.cmake set(X 1)"; do
  copy=$tmp/copy
  rm -rf "$copy"
  mkdir -p "$copy/scripts" "$copy/cmake"
  cp "$script" "$copy/scripts/"
  cp "$src/cmake/toolchain-mingw64.cmake" "$copy/cmake/"
  [ -z "$change" ] || echo "${change#* }" >>"$copy/${change%% *}"
  got=$(plan "$copy/scripts/build-windows-deps.sh" | field key)
  case "$change" in
    "" | *"# a comment") expect_eq "key of a copy with '$change'" "$got" "$want" ;;
    *) [ "$got" != "$want" ] || fail "'$change' kept the key" ;;
  esac
done

[ $failures -eq 0 ] && echo "all cases passed"
exit $((failures > 0))
