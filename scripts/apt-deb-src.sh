#!/usr/bin/env bash
# The deb-src entries the Windows dependency build needs, derived from this
# machine's own apt configuration: every enabled `deb` entry that no
# `deb-src` entry covers yet (same URI and suite) is repeated as `deb-src`
# with the same URIs, suites, components, keyring and other options (disc
# entries, cdrom:, have no sources to offer and are left out).
# One-line entries (sources.list, *.list) give one-line entries, deb822
# stanzas (*.sources) give stanzas, in
#   <sourceparts>/cms-output-plugins-src.list
#   <sourceparts>/cms-output-plugins-src.sources
# Both files are derived anew from the other files on every run: a second
# run changes nothing, and an entry the machine drops disappears here too.
# apt's own settings say where its files are (APT_CONFIG chooses another
# configuration, as for apt itself).
#
# Usage: scripts/apt-deb-src.sh print   what the two files should hold
#        scripts/apt-deb-src.sh check   exit 0 when they hold it already
#        scripts/apt-deb-src.sh write   make them hold it (root, or sudo when
#                                       the directory is not writable); prints
#                                       the files it changed, nothing when none
# After `write` changed a file, `apt-get update` fetches the source indexes.
set -euo pipefail

die() { echo "apt-deb-src: $*" >&2; exit 2; }

mode=${1:-}
case "$mode" in print | check | write) ;; *) die "usage: $0 print|check|write" ;; esac
command -v apt-config >/dev/null || die "apt-config missing: not a Debian machine?"

sourcelist='' sourceparts=''
eval "$(apt-config shell sourcelist Dir::Etc::sourcelist/f sourceparts Dir::Etc::sourceparts/d)"
sourceparts=${sourceparts%/}
[ -n "$sourceparts" ] || die "apt names no sources.list.d directory"
ours=$sourceparts/cms-output-plugins-src

# The files apt reads, less ours (apt skips names with other characters or
# other endings).
inputs=()
[ -f "$sourcelist" ] && inputs+=("$sourcelist")
for f in "$sourceparts"/*.list "$sourceparts"/*.sources; do
  [ -f "$f" ] || continue
  [ "$f" = "$ours.list" ] || [ "$f" = "$ours.sources" ] && continue
  case "${f##*/}" in *[!A-Za-z0-9_.-]*) continue ;; esac
  inputs+=("$f")
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/list"
: >"$work/sources"

# One pass collects the deb entries and the (URI, suite) pairs deb-src
# entries cover; the end writes what the deb entries need beyond those.
[ ${#inputs[@]} -eq 0 ] || awk -v out_list="$work/list" -v out_sources="$work/sources" '
function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
function norm(uri) { sub(/\/+$/, "", uri); return uri }
function has_word(list, word,   n, i, w) {
  n = split(list, w, /[ \t]+/)
  for (i = 1; i <= n; i++) if (w[i] == word) return 1
  return 0
}
function cover(uris, suites,   nu, ns, u, s, i, j) {
  nu = split(trim(uris), u, /[ \t]+/)
  ns = split(trim(suites), s, /[ \t]+/)
  for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++) covered[norm(u[i]) SUBSEP s[j]] = 1
}

# deb822: stanzas apart by blank lines, "#" lines are comments, a line that
# starts with white space continues the field before it. A deb stanza is
# kept as its URIs, its suites and the rest of its lines.
function stanza_reset() {
  st_body = ""; st_types = ""; st_uris = ""; st_suites = ""; st_enabled = "yes"; st_field = ""; st_any = 0
}
function stanza_end() {
  if (st_any && tolower(st_enabled) != "no") {
    if (has_word(st_types, "deb-src")) cover(st_uris, st_suites)
    else if (has_word(st_types, "deb")) {
      entries++
      kind[entries] = "sources"; uris[entries] = trim(st_uris); suites[entries] = trim(st_suites)
      body[entries] = st_body
    }
  }
  stanza_reset()
}
function stanza_line(line,   name, value) {
  st_any = 1
  if (line ~ /^[ \t]/) {
    if (st_field == "types") st_types = st_types " " line
    else if (st_field == "uris") st_uris = st_uris " " line
    else if (st_field == "suites") st_suites = st_suites " " line
    else st_body = st_body line "\n"
    return
  }
  name = tolower(trim(substr(line, 1, index(line, ":") - 1)))
  value = trim(substr(line, index(line, ":") + 1))
  st_field = name
  if (name == "types") st_types = value
  else if (name == "uris") st_uris = value
  else if (name == "suites") st_suites = value
  else {
    st_body = st_body line "\n"
    if (name == "enabled") st_enabled = value
  }
}

# One-line: type, optional [options], URI, suite, components.
function one_line(line,   n, w, i, type, rest) {
  sub(/#.*/, "", line)
  line = trim(line)
  if (line == "") return
  n = split(line, w, /[ \t]+/)
  type = w[1]
  if (type != "deb" && type != "deb-src") return
  i = 2
  if (substr(w[i], 1, 1) == "[") {
    while (i <= n && w[i] !~ /\]$/) i++
    i++
  }
  if (i + 1 > n) return
  if (type == "deb-src") { cover(w[i], w[i + 1]); return }
  rest = line
  sub(/^deb[ \t]+/, "", rest)
  entries++
  kind[entries] = "list"; uris[entries] = w[i]; suites[entries] = w[i + 1]; body[entries] = "deb-src " rest "\n"
}

FNR == 1 { if (deb822) stanza_end(); deb822 = (FILENAME ~ /\.sources$/); stanza_reset() }
deb822 && /^[ \t]*$/ { stanza_end(); next }
deb822 && /^#/ { next }
deb822 { stanza_line($0); next }
{ one_line($0) }

# A stanza whose suites are covered in part gives one stanza per URI with the
# suites still missing.
END {
  if (deb822) stanza_end()
  for (e = 1; e <= entries; e++) {
    nu = split(uris[e], u, /[ \t]+/)
    ns = split(suites[e], s, /[ \t]+/)
    if (kind[e] == "list") {
      if (u[1] !~ /^cdrom:/ && !((norm(u[1]) SUBSEP s[1]) in covered)) printf "%s", body[e] >out_list
      continue
    }
    for (i = 1; i <= nu; i++) {
      if (u[i] ~ /^cdrom:/) continue
      missing = ""
      for (j = 1; j <= ns; j++) if (!((norm(u[i]) SUBSEP s[j]) in covered)) missing = missing " " s[j]
      if (missing == "") continue
      if (stanzas++) printf "\n" >out_sources
      printf "Types: deb-src\nURIs: %s\nSuites:%s\n%s", u[i], missing, body[e] >out_sources
    }
  }
}
' "${inputs[@]}"

header="# deb-src entries derived from this machine's deb entries by the
# cms-output-plugins scripts (scripts/apt-deb-src.sh); made anew when those change."
for kind in list sources; do
  if [ -s "$work/$kind" ]; then
    { echo "$header"; echo; cat "$work/$kind"; } >"$work/$kind.want"
  fi
done

# Whether a file holds what it should (absent when it should hold nothing).
same() {  # same KIND
  if [ -f "$work/$1.want" ]; then cmp -s "$work/$1.want" "$ours.$1"; else [ ! -e "$ours.$1" ]; fi
}

case "$mode" in
  print)
    for kind in list sources; do
      [ -f "$work/$kind.want" ] || continue
      echo "### $ours.$kind"
      cat "$work/$kind.want"
    done
    ;;
  check)
    if same list && same sources; then exit 0; else exit 1; fi
    ;;
  write)
    as_root=()
    if [ ! -w "$sourceparts" ]; then
      [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    fi
    for kind in list sources; do
      same "$kind" && continue
      if [ -f "$work/$kind.want" ]; then
        "${as_root[@]}" install -m 0644 "$work/$kind.want" "$ours.$kind"
      else
        "${as_root[@]}" rm -f "$ours.$kind"
      fi
      echo "$ours.$kind"
    done
    ;;
esac
