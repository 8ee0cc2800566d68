#!/usr/bin/env bash
# Installs the Debian package built by `make package` into this machine, runs
# every installed program's --version, has the installed converter-sim drive
# the installed pomerin against the installed receiver-sim, then removes the
# package and checks that none of its files is left behind.
#
# Usage: scripts/package-test.sh [PACKAGE_DIR]   (default: build/package)
# Needs root (or sudo) for dpkg. Ends every process it starts, by PID.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DIR="${1:-$ROOT/build/package}"
NAME=cms-output-plugins
DEB="$(ls "$DIR"/${NAME}_*_amd64.deb 2>/dev/null | head -n1 || true)"
if [[ -z "$DEB" ]]; then
  echo "package-test: no $NAME .deb in $DIR; run make package first" >&2
  exit 1
fi
sudo_cmd=()
[[ "$(id -u)" -eq 0 ]] || sudo_cmd=(sudo)

if dpkg-query -W -f='${Status}' "$NAME" 2>/dev/null | grep -q "install ok installed"; then
  echo "package-test: $NAME is installed already; remove it first (dpkg -r $NAME)" >&2
  exit 1
fi

WORK="$(mktemp -d)"
RECEIVER_PID=""
INSTALLED=0
cleanup() {
  if [[ -n "$RECEIVER_PID" ]] && kill -0 "$RECEIVER_PID" 2>/dev/null; then
    kill -TERM "$RECEIVER_PID" 2>/dev/null || true
    wait "$RECEIVER_PID" 2>/dev/null || true
  fi
  if [[ $INSTALLED -eq 1 ]]; then "${sudo_cmd[@]}" dpkg -r "$NAME" >/dev/null 2>&1 || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "== dpkg -i $(basename "$DEB")"
"${sudo_cmd[@]}" dpkg -i "$DEB" >/dev/null
INSTALLED=1
dpkg-query -L "$NAME" >"$WORK/files"

PLUGINS=/usr/lib/$NAME/plugins
VERSION="$(dpkg-query -W -f='${Version}' "$NAME")"
echo "== --version of every installed program (package $VERSION)"
for program in /usr/bin/movara /usr/bin/ketlin /usr/bin/converter-sim /usr/bin/receiver-sim \
               "$PLUGINS/pomerin" "$PLUGINS/manitou" "$PLUGINS/tavisk"; do
  line="$(cd "$WORK" && "$program" --version)"
  echo "  $line"
  if [[ "$line" != "$(basename "$program") $VERSION" ]]; then
    echo "package-test: $program --version said '$line'" >&2
    exit 1
  fi
done
if [[ -e "$WORK/log" ]]; then
  echo "package-test: --version created $WORK/log" >&2
  exit 1
fi

echo "== installed pomerin under installed converter-sim, against installed receiver-sim"
receiver-sim --port 0 >"$WORK/receiver.jsonl" 2>"$WORK/receiver.err" &
RECEIVER_PID=$!
PORT=""
for _ in $(seq 1 100); do
  PORT="$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$WORK/receiver.jsonl" | head -n1)"
  [[ -n "$PORT" ]] && break
  sleep 0.05
done
[[ -n "$PORT" ]] || { echo "package-test: receiver-sim did not start" >&2; exit 1; }
sed "s/\"port\": 7000/\"port\": $PORT/" "/usr/share/doc/$NAME/docs/examples/pomerin.json" >"$WORK/script.json"
mkdir "$WORK/plugin"
timeout 60 converter-sim --plugin "$PLUGINS/pomerin" --workdir "$WORK/plugin" --script "$WORK/script.json" \
  >"$WORK/converter.jsonl"
if ! grep -q '"status\\":1' "$WORK/converter.jsonl"; then
  echo "package-test: the event was not reported forwarded:" >&2
  cat "$WORK/converter.jsonl" >&2
  exit 1
fi
grep -q '"id":"ADM-CID"' "$WORK/receiver.jsonl" || { echo "package-test: receiver-sim saw no alarm" >&2; exit 1; }
echo "  the event was forwarded and acknowledged"

echo "== dpkg -r $NAME"
"${sudo_cmd[@]}" dpkg -r "$NAME" >/dev/null
INSTALLED=0
left=0
while read -r path; do
  # Directories the system owns (/usr, /usr/bin, ...) stay; the package's own go.
  if [[ -f "$path" || -L "$path" ]]; then echo "  left behind: $path"; left=1; fi
done <"$WORK/files"
for dir in "/usr/lib/$NAME" "/usr/share/doc/$NAME"; do
  if [[ -e "$dir" ]]; then echo "  left behind: $dir"; left=1; fi
done
[[ $left -eq 0 ]] || exit 1
echo "== package test passed: installed, ran, removed without a trace"
