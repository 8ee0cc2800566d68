#!/usr/bin/env bash
# Demonstration of the Sur-Gard plugin: `tavisk` presents itself to the CMS as
# a Sur-Gard receiver. receiver-sim plays the CMS automation software reading
# the receiver's output, converter-sim plays the converter service. Two runs:
#   1. TCP server mode: tavisk listens, receiver-sim dials it;
#   2. serial mode: tavisk and receiver-sim at the two ends of a pty pair
#      made by socat.
# Each run forwards a few events and a heartbeat and shows what the converter
# got back next to what the CMS read.
#
# Usage: scripts/demo_surgard.sh [BUILD_DIR]     (default: build)
# Needs no input and ends by itself; every process it starts it ends by PID.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-${BUILD_DIR:-$ROOT/build}}"
RECEIVER="$BUILD/src/sim/receiver-sim"
CONVERTER="$BUILD/src/sim/converter-sim"
PLUGIN="$BUILD/src/plugin/tavisk/tavisk"
for program in "$RECEIVER" "$CONVERTER" "$PLUGIN"; do
  if [[ ! -x "$program" ]]; then
    echo "demo: $program is missing; build first (make build)" >&2
    exit 1
  fi
done
if ! command -v socat >/dev/null 2>&1; then
  echo "demo: socat is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

WORK="$(mktemp -d)"
PIDS=()
stop_pid() {  # ends one process this script started
  local pid="$1"
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
}
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {  # a loopback port nothing listens on: one receiver-sim was given, then ended
  local pid port=""
  "$RECEIVER" --protocol surgard --port 0 >"$WORK/probe.jsonl" 2>/dev/null &
  pid=$!
  for _ in $(seq 1 100); do
    port="$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$WORK/probe.jsonl" | head -n1)"
    [[ -n "$port" ]] && break
    sleep 0.05
  done
  stop_pid "$pid"
  echo "$port"
}

# Settings: the plugin's protocol settings travel as Base64 JSON inside the
# CMS configuration, which travels as JSON text inside the Config request.
cms_config() {  # $1: the settings JSON
  local b64
  b64="$(printf '%s' "$1" | base64 -w0)"
  printf '{"ConfigType":"cmsDynamicConfig","Value":"{\\"enable\\":true,\\"accountID\\":\\"0042\\",\\"protocol\\":\\"Sur-Gard\\",\\"pluginConfigValue\\":\\"%s\\"}"}' "$b64"
}
event() {  # $1 key, $2 deviceId, $3 message data, $4 description
  printf '{"key":"%s","deviceId":"%s","eventName":"%s","content":"{\\"UTC\\":1711029909,\\"RealUTC\\":1711029909,\\"Format\\":1,\\"MessageData\\":\\"%s\\",\\"Description\\":\\"%s\\"}"}' \
    "$1" "$2" "$4" "$3" "$4"
}
json_string() {  # a JSON string holding $1
  local s="${1//\\/\\\\}"
  printf '"%s"' "${s//\"/\\\"}"
}
TRANS='{"ConfigType":"transConfig","Value":"{\"alarm\":true,\"fault\":true,\"operation\":true,\"armingDisArming\":true,\"videoReview\":false,\"alarmForwardImmediately\":false}"}'
CODES='{"1130":{"eventName":"Burglary","originalCode":"","eventType":0,"cidCode":"1130","dscCode":"BA","enable":1},"1602":{"eventName":"Periodic test","originalCode":"","eventType":4,"cidCode":"1602","dscCode":"RP","enable":1},"3401":{"eventName":"Closing","originalCode":"","eventType":2,"cidCode":"3401","dscCode":"CL","enable":1}}'

write_script() {  # $1 script file, $2 settings JSON, $3 ms to wait after Start
  {
    printf '[\n'
    printf '{"call":"GetProtocol","arg":""},\n'
    printf '{"call":"Config","arg":%s},\n' "$(json_string "$TRANS")"
    printf '{"call":"Config","arg":%s},\n' "$(json_string "$(cms_config "$2")")"
    printf '{"call":"SetEventCodeInfo","arg":%s},\n' "$(json_string "$CODES")"
    printf '{"call":"Start","arg":""},\n'
    printf '{"sleep_ms":%s},\n' "$3"
    printf '{"call":"GetConStateInfo","arg":""},\n'
    printf '{"call":"Notify","arg":%s},\n' "$(json_string "[$(event ev-1 1234 18113001005 Burglary),$(event ev-2 Converter 160201000 'Periodic test'),$(event ev-3 1234 340102007 Closing),$(event ev-4 1234 199901001 'Unknown code')]")"
    printf '{"sleep_ms":1500},\n'
    printf '{"call":"Stop","arg":""}\n'
    printf ']\n'
  } >"$1"
}

# Shows what the converter got back next to what the CMS read.
show() {  # $1 title, $2 converter output, $3 receiver output
  echo
  echo "== $1: what the converter got back (replies and notices, one JSON line each)"
  cat "$2"
  echo
  echo "== $1: what the CMS read (one JSON line per Sur-Gard line)"
  tail -n +2 "$3"
  if command -v python3 >/dev/null 2>&1; then
    echo
    echo "== $1: in short"
    python3 - "$2" "$3" <<'PY'
import json, sys
print("converter side (event key: status, reason, eventCode):")
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r.get("method") == "PluginObject.Notify" and r.get("reply"):
        for e in json.loads(r["reply"]):
            print(f"  {e.get('key')}: status={e.get('status')} reason={e.get('reason')!r} eventCode={e.get('eventCode')!r}")
    elif r.get("method") == "PluginObject.GetConStateInfo":
        print(f"  GetConStateInfo: {r.get('reply')}")
    elif "method" in r and r.get("error"):
        print(f"  {r['method']}: error {r['error']!r}")
print("CMS side (kind, compatibility, receiver/line, account, event, area, zone, well formed, answer):")
for line in list(open(sys.argv[2]))[1:]:
    m = json.loads(line)
    if "stats" in m:  # the counters the CMS printed as it ended
        print(f"  counters: answers {m['answers']}, connections {m['connections']}")
        continue
    ev = (m['qualifier'] + m['event']) or '-'
    meaning = m['decoded'][0]['name'] if m.get('decoded') else ''
    print(f"  {m['kind']:9} {m['compatibility']:7} R{m['receiver']}/L{m['line']:3} #{m['account'] or '-':5} {ev:4} "
          f"area={m['area'] or '-':2} zone={m['zone'] or '-':3} ok={m['well_formed']} {m['answer']:4} {meaning}")
PY
  fi
}

# shellcheck source=scripts/expect-results.sh
. "$ROOT/scripts/expect-results.sh"
run_converter() {  # $1 script, $2 output; fails the demo when converter-sim fails
  set +e
  timeout 60 "$CONVERTER" --plugin "$PLUGIN" --workdir "$WORK" --script "$1" >"$2" 2>"$2.err"
  local status=$?
  set -e
  if [[ -s "$2.err" ]]; then
    echo "-- converter-sim messages:"
    cat "$2.err"
  fi
  # The code of ev-4 is not in the table: that one is not forwarded.
  expect_results "$status" "$2" ev-1=forwarded ev-2=forwarded ev-3=forwarded "ev-4=not forwarded" || exit 1
}

# 1. TCP server mode: tavisk listens, the CMS dials it (and dials again when dropped).
PORT="$(free_port)"
"$RECEIVER" --protocol surgard --connect "127.0.0.1:$PORT" >"$WORK/server_cms.jsonl" 2>"$WORK/server_cms.err" &
PIDS+=($!)
SERVER_CMS=$!
SETTINGS="{\"compatibility\":\"MLR2000\",\"mode\":1,\"transforwardMode\":1,\"address\":\"0.0.0.0\",\"port\":$PORT,\"reciverNum\":\"01\",\"lineNum\":\"001\",\"retransmissionTimes\":3,\"responseTimeout\":2,\"heartbeatEnable\":true,\"interval\":1}"
write_script "$WORK/server.json" "$SETTINGS" 1500
echo "== Sur-Gard, TCP server mode: tavisk listens on 0.0.0.0:$PORT, receiver-sim dials it"
run_converter "$WORK/server.json" "$WORK/server_converter.jsonl"
sleep 0.2
stop_pid "$SERVER_CMS"
show "TCP server mode" "$WORK/server_converter.jsonl" "$WORK/server_cms.jsonl"

# 2. Serial mode over a pty pair: one end for the CMS, the other for tavisk.
socat "pty,rawer,link=$WORK/cms_tty" "pty,rawer,link=$WORK/plugin_tty" 2>"$WORK/socat.err" &
PIDS+=($!)
SOCAT=$!
for _ in $(seq 1 100); do
  [[ -e "$WORK/cms_tty" && -e "$WORK/plugin_tty" ]] && break
  sleep 0.05
done
if [[ ! -e "$WORK/cms_tty" || ! -e "$WORK/plugin_tty" ]]; then
  echo "demo: socat made no pty pair:" >&2
  cat "$WORK/socat.err" >&2
  exit 1
fi
"$RECEIVER" --protocol surgard --serial "$WORK/cms_tty" --baud 9600 --parity none >"$WORK/serial_cms.jsonl" 2>"$WORK/serial_cms.err" &
PIDS+=($!)
SERIAL_CMS=$!
SETTINGS="{\"compatibility\":\"MLR2\",\"mode\":0,\"reciverNum\":\"01\",\"lineNum\":\"1\",\"retransmissionTimes\":3,\"responseTimeout\":2,\"heartbeatEnable\":true,\"interval\":1,\"serialPort\":\"$WORK/plugin_tty\",\"serialBaudRate\":9600,\"serialDataBits\":8,\"serialStopBits\":1,\"serialParity\":\"None\",\"recvComHeartbeatAck\":true}"
write_script "$WORK/serial.json" "$SETTINGS" 200
echo
echo "== Sur-Gard, serial mode: tavisk on $WORK/plugin_tty, receiver-sim on $WORK/cms_tty (socat pty pair, 9600 8N1)"
run_converter "$WORK/serial.json" "$WORK/serial_converter.jsonl"
sleep 0.2
stop_pid "$SERIAL_CMS"
stop_pid "$SOCAT"
show "Serial mode" "$WORK/serial_converter.jsonl" "$WORK/serial_cms.jsonl"

echo
echo "== Sur-Gard demo finished: in both modes the alarms, the test report and the closing were"
echo "   acknowledged with ACK (0x06) and the heartbeats read; the event with an unknown code"
echo "   came back not forwarded (status 3)."
