#!/usr/bin/env bash
# The Windows programs end to end under wine: receiver-sim.exe listens on a
# loopback port, converter-sim.exe starts pomerin.exe with -rilko:proto=tcp,
# configures it for that receiver, and hands it one Contact ID event. Passes
# when the plugin reports the event forwarded (a "forwarded" notice and
# status 1 in the Notify reply) and the receiver decoded and acknowledged the
# frame.
#
# Usage: scripts/windows-e2e.sh WINDOWS_BUILD_DIR   (WINEPREFIX as set by
# scripts/test-windows.sh, or wine's default prefix)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WBUILD="$(cd "${1:?usage: windows-e2e.sh WINDOWS_BUILD_DIR}" && pwd)"
export WINEDEBUG="${WINEDEBUG:--all}"
WINE="$(command -v wine64 || command -v wine)"
find_exe() { find "$WBUILD/src" -name "$1.exe" -print -quit; }
RECEIVER="$(find_exe receiver-sim)"
CONVERTER="$(find_exe converter-sim)"
PLUGIN="$(find_exe pomerin)"
for program in "$RECEIVER" "$CONVERTER" "$PLUGIN"; do
  [[ -n "$program" && -f "$program" ]] || { echo "windows-e2e: a program is missing in $WBUILD; make windows" >&2; exit 1; }
done

WORK="$(mktemp -d)"
RECEIVER_PID=""
cleanup() {
  if [[ -n "$RECEIVER_PID" ]] && kill -0 "$RECEIVER_PID" 2>/dev/null; then
    kill -TERM "$RECEIVER_PID" 2>/dev/null || true
    wait "$RECEIVER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

"$WINE" "$RECEIVER" --port 0 >"$WORK/receiver.jsonl" 2>"$WORK/receiver.err" &
RECEIVER_PID=$!
PORT=""
for _ in $(seq 1 300); do
  PORT="$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$WORK/receiver.jsonl" | head -n1)"
  [[ -n "$PORT" ]] && break
  sleep 0.1
done
if [[ -z "$PORT" ]]; then
  echo "windows-e2e: receiver-sim.exe did not start:" >&2
  cat "$WORK/receiver.err" >&2
  exit 1
fi

# The example script of the README, pointed at this receiver.
sed "s/\"port\": 7000/\"port\": $PORT/" "$ROOT/docs/examples/pomerin.json" >"$WORK/script.json"
mkdir -p "$WORK/plugin"
set +e
timeout 120 "$WINE" "$CONVERTER" --plugin "$PLUGIN" --proto tcp --workdir "$WORK/plugin" \
  --script "$WORK/script.json" >"$WORK/converter.jsonl" 2>"$WORK/converter.err"
STATUS=$?
set -e
sleep 0.5  # the receiver prints its last line

python3 - "$WORK/converter.jsonl" "$WORK/receiver.jsonl" "$STATUS" <<'PY'
import json, sys
conv = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
recv = [json.loads(l) for l in open(sys.argv[2]) if l.strip()][1:]
status = int(sys.argv[3])
problems = []
if status != 0:
    problems.append(f"converter-sim.exe ended with status {status}")
notify = [r for r in conv if r.get("method") == "PluginObject.Notify"]
events = json.loads(notify[0]["reply"]) if notify and notify[0].get("reply") else []
if not events or events[0].get("status") != 1:
    problems.append(f"Notify reply without a forwarded event: {notify}")
notices = [r["notify"] for r in conv if "notify" in r]
if not any(isinstance(n, dict) and n.get("status") == 3 for n in notices):
    problems.append(f"no forwarded notice among {notices}")
if not any(m.get("crc_ok") and m.get("len_ok") and m.get("answer") == "ack" and "E130" in m.get("data", "")
           for m in recv):
    problems.append(f"the receiver acknowledged no Contact ID frame: {recv}")
if problems:
    print("windows-e2e: FAILED")
    for p in problems:
        print("  " + p)
    sys.exit(1)
frame = next(m for m in recv if m.get("answer") == "ack" and "E130" in m.get("data", ""))
print(f"windows-e2e: forwarded; plugin reply status {events[0].get('status')}, "
      f"receiver got {frame.get('id')} {frame.get('data')} and answered {frame.get('answer')} "
      f"({len(recv)} frames in all)")
PY
result=$?
if [[ $result -ne 0 ]]; then
  echo "-- converter-sim.exe output:"; cat "$WORK/converter.jsonl"; cat "$WORK/converter.err"
  echo "-- receiver-sim.exe output:"; cat "$WORK/receiver.jsonl"; cat "$WORK/receiver.err"
fi
exit $result
