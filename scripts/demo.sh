#!/usr/bin/env bash
# Demonstration of the DC-09 plugin: a receiver simulator plays the monitoring
# station, the converter simulator plays the converter service and drives the
# `pomerin` plugin through its remote methods. Shows what the converter got
# back (replies, statuses, notices) and what the receiver decoded.
#
# Usage: scripts/demo.sh [BUILD_DIR]     (default: build)
# Needs no input and ends by itself; every process it starts it ends by PID.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-${BUILD_DIR:-$ROOT/build}}"
RECEIVER="$BUILD/src/sim/receiver-sim"
CONVERTER="$BUILD/src/sim/converter-sim"
PLUGIN="$BUILD/src/plugin/pomerin/pomerin"
for program in "$RECEIVER" "$CONVERTER" "$PLUGIN"; do
  if [[ ! -x "$program" ]]; then
    echo "demo: $program is missing; build first (make build)" >&2
    exit 1
  fi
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

# A demonstration key only; real installations configure their own.
DEMO_KEY="000102030405060708090A0B0C0D0E0F"

# 1. The receiver on a free loopback port.
"$RECEIVER" --port 0 --key "$DEMO_KEY" >"$WORK/receiver.jsonl" 2>"$WORK/receiver.err" &
RECEIVER_PID=$!
PORT=""
for _ in $(seq 1 100); do
  PORT="$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$WORK/receiver.jsonl" | head -n1)"
  [[ -n "$PORT" ]] && break
  sleep 0.05
done
if [[ -z "$PORT" ]]; then
  echo "demo: receiver-sim did not start:" >&2
  cat "$WORK/receiver.err" >&2
  exit 1
fi

# 2. Settings: the plugin's protocol settings travel as Base64 JSON inside
# the CMS configuration, which travels as JSON text inside the Config request.
settings() {  # $1 idToken, $2 encryptionType, $3 encryptionKey
  printf '{"idToken":"%s","mode":1,"transforwardMode":0,"connectionType":0,"address":"127.0.0.1","port":%s,"secondaryEnable":false,"secondaryAddress":"","secondaryPort":2024,"encryptionType":"%s","encryptionKey":"%s","reciverNum":"1","reciverNumEnable":true,"lineNum":"2","retransmissionTimes":3,"responseTimeout":2,"heartbeatEnable":true,"interval":60}' \
    "$1" "$PORT" "$2" "$3"
}
cms_config() {  # the Config request for the settings $1..$3
  local b64
  b64="$(settings "$@" | base64 -w0)"
  printf '{"ConfigType":"cmsDynamicConfig","Value":"{\\"enable\\":true,\\"accountID\\":\\"1234\\",\\"protocol\\":\\"SIA DC-09\\",\\"pluginConfigValue\\":\\"%s\\"}"}' "$b64"
}
# One event: $1 key, $2 deviceId, $3 message data, $4 description, $5 extra payload members.
event() {
  printf '{"key":"%s","deviceId":"%s","eventName":"%s","content":"{\\"UTC\\":1711029909,\\"RealUTC\\":1711029909,\\"Format\\":1,\\"MessageData\\":\\"%s\\",\\"Description\\":\\"%s\\"%s}"}' \
    "$1" "$2" "$4" "$3" "$4" "$5"
}
TRANS='{"ConfigType":"transConfig","Value":"{\"alarm\":true,\"fault\":true,\"operation\":true,\"armingDisArming\":true,\"videoReview\":false,\"alarmForwardImmediately\":false}"}'
CODES='{"1130":{"eventName":"Burglary","originalCode":"","eventType":0,"cidCode":"E130","dscCode":"BA","enable":1},"1602":{"eventName":"Periodic test","originalCode":"","eventType":4,"cidCode":"E602","dscCode":"RP","enable":1},"1301":{"eventName":"AC loss","originalCode":"","eventType":1,"cidCode":"E301","dscCode":"AT","enable":1}}'
USER_BLOCKS=',\"AreaInfo\":[{\"Index\":1,\"Name\":\"Ground floor\"}],\"UserInfo\":{\"ID\":\"7\",\"Name\":\"Alice\"}'

json_string() {  # a JSON string holding $1
  local s="${1//\\/\\\\}"
  printf '"%s"' "${s//\"/\\\"}"
}

SCRIPT="$WORK/script.json"
{
  printf '[\n'
  printf '{"call":"GetProtocol","arg":""},\n'
  printf '{"call":"Config","arg":%s},\n' "$(json_string "$TRANS")"
  printf '{"call":"Config","arg":%s},\n' "$(json_string "$(cms_config ContactID None "")")"
  printf '{"call":"SetEventCodeInfo","arg":%s},\n' "$(json_string "$CODES")"
  printf '{"call":"Start","arg":""},\n'
  printf '{"call":"GetConStateInfo","arg":""},\n'
  printf '{"call":"Notify","arg":%s},\n' "$(json_string "[$(event ev-1 ABCD 18113001015 Burglary "$USER_BLOCKS")]")"
  printf '{"call":"Config","arg":%s},\n' "$(json_string "$(cms_config DCS None "")")"
  printf '{"call":"Notify","arg":%s},\n' "$(json_string "[$(event ev-2 ABCD 160201000 'Periodic test' '')]")"
  printf '{"call":"Config","arg":%s},\n' "$(json_string "$(cms_config ContactID AES "$DEMO_KEY")")"
  printf '{"call":"Notify","arg":%s},\n' "$(json_string "[$(event ev-3 ABCD 113002007 Burglary '')]")"
  printf '{"call":"Config","arg":%s},\n' "$(json_string "$(cms_config ContactID None "")")"
  printf '{"call":"Notify","arg":%s},\n' "$(json_string "[$(event ev-4 Converter 130100000 'AC loss' ''),$(event ev-5 ABCD 199901001 'Unknown code' '')]")"
  printf '{"call":"Stop","arg":""}\n'
  printf ']\n'
} >"$SCRIPT"

# 3. The plugin under the converter simulator (it ends the plugin with Exit).
echo "== receiver-sim listening on 127.0.0.1:$PORT; running pomerin under converter-sim"
set +e
timeout 60 "$CONVERTER" --plugin "$PLUGIN" --workdir "$WORK" --script "$SCRIPT" >"$WORK/converter.jsonl" 2>"$WORK/converter.err"
STATUS=$?
set -e
sleep 0.2  # the receiver prints its last lines

echo
echo "== What the converter got back (replies and notices, one JSON line each)"
cat "$WORK/converter.jsonl"
if [[ -s "$WORK/converter.err" ]]; then
  echo "-- converter-sim messages:"
  cat "$WORK/converter.err"
fi

echo
echo "== What the receiver decoded (one JSON line per DC-09 message)"
tail -n +2 "$WORK/receiver.jsonl"

if command -v python3 >/dev/null 2>&1; then
  echo
  echo "== In short"
  python3 - "$WORK/converter.jsonl" "$WORK/receiver.jsonl" <<'PY'
import json, sys
print("converter side (event key: status, reason, eventCode):")
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r.get("method") == "PluginObject.Notify" and r.get("reply"):
        for e in json.loads(r["reply"]):
            print(f"  {e.get('key')}: status={e.get('status')} reason={e.get('reason')!r} eventCode={e.get('eventCode')!r}")
    elif "method" in r and r.get("error"):
        print(f"  {r['method']}: error {r['error']!r}")
print("receiver side (id seq account data, crc/len ok, encrypted):")
for line in list(open(sys.argv[2]))[1:]:
    m = json.loads(line)
    if "stats" in m:
        continue
    meaning = ", ".join(d['name'] for d in m.get('decoded', []))
    print(f"  {m['id']:8} {m['seq']} #{m['account']:5} {m['data']:40} crc/len={m['crc_ok']}/{m['len_ok']} enc={m['encrypted']} {meaning}")
PY
fi

echo
# shellcheck source=scripts/expect-results.sh
. "$ROOT/scripts/expect-results.sh"
expect_results "$STATUS" "$WORK/converter.jsonl" ev-1=forwarded ev-2=forwarded ev-3=forwarded ev-4=forwarded \
  "ev-5=not forwarded" || exit 1
echo "== Demo finished: Contact ID, SIA DCS, AES and a converter-raised event were forwarded;"
echo "   the event with an unknown code came back not forwarded (status 3)."
"$ROOT/scripts/demo_manitou.sh" "$BUILD"  # the Manitou plugin: alarms, heartbeats, a picture over HTTPS
"$ROOT/scripts/demo_surgard.sh" "$BUILD"  # the Sur-Gard plugin: TCP server and serial modes
