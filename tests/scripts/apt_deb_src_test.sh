#!/usr/bin/env bash
# scripts/apt-deb-src.sh against an apt configuration of its own (APT_CONFIG
# moves Dir::Etc into a temporary directory): which deb-src entries it
# derives from one-line and deb822 entries, and that writing them twice
# changes nothing. No index is fetched.
# Usage: apt_deb_src_test.sh SOURCE_DIR
set -uo pipefail

src=${1:?usage: $0 SOURCE_DIR}
command -v apt-config >/dev/null || { echo "apt-config missing: not a Debian machine"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

etc=$tmp/etc
parts=$etc/sources.list.d
mkdir -p "$parts" "$etc/apt.conf.d"
printf 'Dir::Etc "%s";\n' "$etc" >"$tmp/apt.conf"
export APT_CONFIG=$tmp/apt.conf
tool=$src/scripts/apt-deb-src.sh
header="# deb-src entries derived from this machine's deb entries by the
# cms-output-plugins scripts (scripts/apt-deb-src.sh); made anew when those change.
"

# One-line entries: options and comments kept as they are, a deb line that a
# deb-src line covers (trailing slash or not) left alone, a flat repository,
# a disc left out.
cat >"$etc/sources.list" <<'EOF'
# the main archive
deb [ arch=amd64 signed-by=/usr/share/keyrings/a.gpg ] http://a.example/debian stable main contrib # note
deb [arch=amd64] http://b.example/debian/ stable main
deb-src http://b.example/debian stable main
deb http://c.example/flat ./
deb cdrom:[Disc 1]/ stable main
EOF
# deb822: a stanza whose first suite is covered elsewhere gives the rest, one
# per URI; a key block inside the stanza is kept; a stanza that is already
# deb and deb-src, or disabled, gives nothing.
cat >"$parts/main.sources" <<'EOF'
Types: deb
# a comment inside the stanza
URIs: http://d.example/debian http://e.example/debian
Suites: stable stable-updates
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBFake
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb deb-src
URIs: http://f.example/debian
Suites: stable
Components: main

Enabled: no
Types: deb
URIs: http://g.example/debian
Suites: stable
Components: main
EOF
printf 'Types: deb-src\nURIs: http://d.example/debian/\nSuites: stable\nComponents: main\n' >"$parts/d-src.sources"
# Names apt does not read.
echo "deb http://h.example/debian stable main" >"$parts/other.list.disabled"
echo "deb http://i.example/debian stable main" >"$parts/bad name.list"

want_list="${header}
deb-src [ arch=amd64 signed-by=/usr/share/keyrings/a.gpg ] http://a.example/debian stable main contrib
deb-src http://c.example/flat ./"
want_sources="${header}
Types: deb-src
URIs: http://d.example/debian
Suites: stable-updates
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBFake
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb-src
URIs: http://e.example/debian
Suites: stable stable-updates
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBFake
 -----END PGP PUBLIC KEY BLOCK-----"

got=$("$tool" print)
want="### $parts/cms-output-plugins-src.list
$want_list
### $parts/cms-output-plugins-src.sources
$want_sources"
[ "$got" = "$want" ] || fail "print:$(diff <(echo "$want") <(echo "$got"))"

"$tool" check && fail "check passed before anything was written"
changed=$("$tool" write) || fail "write failed"
[ "$changed" = "$parts/cms-output-plugins-src.list
$parts/cms-output-plugins-src.sources" ] || fail "write reported: $changed"
[ "$(cat "$parts/cms-output-plugins-src.list")" = "$want_list" ] || fail "the .list written differs"
[ "$(cat "$parts/cms-output-plugins-src.sources")" = "$want_sources" ] || fail "the .sources written differs"
"$tool" check || fail "check failed after write"

# Again: nothing to change, and the derived files do not count as entries.
changed=$("$tool" write) || fail "second write failed"
[ -z "$changed" ] || fail "second write changed: $changed"
[ "$("$tool" print)" = "$want" ] || fail "print after write differs"

# The machine drops its one-line entries: the derived .list goes with them.
: >"$etc/sources.list"
changed=$("$tool" write) || fail "write after the change failed"
[ "$changed" = "$parts/cms-output-plugins-src.list" ] || fail "write after the change reported: $changed"
[ ! -e "$parts/cms-output-plugins-src.list" ] || fail "the derived .list is still there"
"$tool" check || fail "check failed after the change"

# A machine whose entries all have deb-src needs nothing.
rm -f "$parts"/*
printf 'Types: deb deb-src\nURIs: http://f.example/debian\nSuites: stable\nComponents: main\n' >"$parts/all.sources"
[ -z "$("$tool" print)" ] || fail "print for a covered machine: $("$tool" print)"
"$tool" check || fail "check failed for a covered machine"

[ $failures -eq 0 ] && echo "all cases passed"
exit $((failures > 0))
