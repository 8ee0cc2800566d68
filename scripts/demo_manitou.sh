#!/usr/bin/env bash
# Demonstration of the Manitou plugin: receiver-sim plays the Manitou
# receiver, converter-sim plays the converter service and drives the `manitou`
# plugin, and `openssl s_server` serves the picture of a two-step alarm over
# HTTPS with a certificate chain made here by `ketlin`. The plugin trusts that
# chain's root through the extra-roots file in its working directory
# (pluginconf/manitou/media-ca.pem). Shows an alarm, heartbeats and the media
# packet arriving, and the picture the receiver saved.
#
# Usage: scripts/demo_manitou.sh [BUILD_DIR]     (default: build)
# Needs no input and ends by itself; every process it starts it ends by PID.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-${BUILD_DIR:-$ROOT/build}}"
RECEIVER="$BUILD/src/sim/receiver-sim"
CONVERTER="$BUILD/src/sim/converter-sim"
PLUGIN="$BUILD/src/plugin/manitou/manitou"
KETLIN="$BUILD/src/tool/ketlin/ketlin"
for program in "$RECEIVER" "$CONVERTER" "$PLUGIN" "$KETLIN"; do
  if [[ ! -x "$program" ]]; then
    echo "demo: $program is missing; build first (make build)" >&2
    exit 1
  fi
done
command -v openssl >/dev/null || { echo "demo: openssl is missing (scripts/install-deps.sh)" >&2; exit 1; }

WORK="$(mktemp -d)"
RECEIVER_PID=""
HTTPS_PID=""
stop_pid() {
  if [[ -n "$1" ]] && kill -0 "$1" 2>/dev/null; then
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  stop_pid "$HTTPS_PID"
  stop_pid "$RECEIVER_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT

# A loopback port nothing listens on.
free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# 1. A certificate chain of the installation's kind (root, intermediate, server
#    for localhost and 127.0.0.1), and the picture served with it.
printf 'Demo#Chain1\n' >"$WORK/passphrase.txt"
chmod 600 "$WORK/passphrase.txt"
mkdir -p "$WORK/certs" "$WORK/www" "$WORK/received" "$WORK/plugin/pluginconf/manitou"
"$KETLIN" -dir "$WORK/certs" -passphraseFile "$WORK/passphrase.txt" >"$WORK/ketlin.out" 2>&1
# A 1x1 JPEG.
base64 -d >"$WORK/www/snapshot.jpg" <<'JPEG'
/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP//////////////////////////////////////////////////////////////////////////////////////wgALCAABAAEBAREA/8QAFBABAAAAAAAAAAAAAAAAAAAAAP/aAAgBAQABPxA=
JPEG
# The plugin trusts the installation's root besides the machine's roots.
cp "$WORK/certs/rootCA.crt" "$WORK/plugin/pluginconf/manitou/media-ca.pem"

# 2. The HTTPS media server.
HTTPS_PORT="$(free_port)"
(cd "$WORK/www" && exec openssl s_server -quiet -WWW -http_server_binmode -accept "$HTTPS_PORT" \
  -cert "$WORK/certs/server.crt" -key "$WORK/certs/server.key" \
  -cert_chain "$WORK/certs/intermediateCA.crt") >"$WORK/https.out" 2>&1 &
HTTPS_PID=$!

# 3. The receiver on a free loopback port, saving media files.
"$RECEIVER" --protocol manitou --port 0 --save-media "$WORK/received" \
  >"$WORK/receiver.jsonl" 2>"$WORK/receiver.err" &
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
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$HTTPS_PORT") 2>/dev/null && break
  sleep 0.05
done

# 4. Settings and events (JSON inside JSON inside the Config request).
SETTINGS="{\"mode\":1,\"transforwardMode\":0,\"connectionType\":0,\"address\":\"127.0.0.1\",\"port\":$PORT,\"secondaryEnable\":false,\"secondaryAddress\":\"\",\"secondaryPort\":0,\"lineNum\":\"1\",\"retransmissionTimes\":3,\"responseTimeout\":2,\"heartbeatEnable\":true,\"interval\":3}"
B64="$(printf %s "$SETTINGS" | base64 -w0)"
CMS="{\"ConfigType\":\"cmsDynamicConfig\",\"Value\":\"{\\\"enable\\\":true,\\\"accountID\\\":\\\"9999\\\",\\\"protocol\\\":\\\"Manitou\\\",\\\"pluginConfigValue\\\":\\\"$B64\\\"}\"}"
TRANS='{"ConfigType":"transConfig","Value":"{\"alarm\":true,\"fault\":true,\"operation\":true,\"armingDisArming\":true,\"videoReview\":true,\"alarmForwardImmediately\":false}"}'
CODES='{"1130":{"eventName":"Burglary","originalCode":"","eventType":0,"cidCode":"1130","dscCode":"BA","enable":1},"1602":{"eventName":"Periodic test","originalCode":"","eventType":4,"cidCode":"1602","dscCode":"RP","enable":1}}'
URL="https://127.0.0.1:$HTTPS_PORT/snapshot.jpg"
payload() {  # $1 message data, $2 description, $3 URLInfo members (or empty)
  local info=""
  [[ -n "$3" ]] && info=",\\\"URLInfo\\\":{$3}"
  printf '{\\"UTC\\":1710403509,\\"RealUTC\\":1710403509,\\"Format\\":1,\\"MessageData\\":\\"%s\\",\\"Description\\":\\"%s\\"%s}' "$1" "$2" "$info"
}
STEP1="$(payload 18113002007 Burglary "\\\"Step\\\":1,\\\"AlarmId\\\":\\\"A-77\\\",\\\"URL\\\":\\\"$URL\\\",\\\"FileType\\\":1")"
STEP2="$(payload 18113002007 Burglary '\"Step\":2,\"AlarmId\":\"A-77\",\"URLState\":1')"
event() {  # $1 key, $2 deviceId, $3 event name, $4 content, $5 alarmId (or empty)
  local alarm=""
  [[ -n "$5" ]] && alarm=",\"alarmId\":\"$5\""
  printf '{"key":"%s","deviceId":"%s","eventName":"%s","content":"%s"%s}' "$1" "$2" "$3" "$4" "$alarm"
}
json_string() {  # a JSON string holding $1
  local s="${1//\\/\\\\}"
  printf '"%s"' "${s//\"/\\\"}"
}
SCRIPT="$WORK/script.json"
{
  printf '[\n'
  printf '{"call":"GetProtocol","arg":""},\n'
  printf '{"call":"Config","arg":%s},\n' "$(json_string "$TRANS")"
  printf '{"call":"Config","arg":%s},\n' "$(json_string "$CMS")"
  printf '{"call":"SetEventCodeInfo","arg":%s},\n' "$(json_string "$CODES")"
  printf '{"call":"Start","arg":""},\n'
  printf '{"call":"Notify","arg":%s},\n' "$(json_string "[$(event ev-1 ABCD Burglary "$(payload 18113001015 Burglary '')" '')]")"
  printf '{"call":"Notify","arg":%s},\n' "$(json_string "[$(event ev-2 CAM1 Burglary "$STEP1" '')]")"
  printf '{"sleep_ms":3500},\n'
  printf '{"call":"Notify","arg":%s},\n' "$(json_string "[$(event ev-2 CAM1 Burglary "$STEP1" "$STEP2")]")"
  printf '{"sleep_ms":4500},\n'
  printf '{"call":"Notify","arg":%s},\n' "$(json_string "[$(event ev-2 CAM1 Burglary "$STEP1" "$STEP2")]")"
  printf '{"call":"Notify","arg":%s},\n' "$(json_string "[$(event ev-3 Converter 'Periodic test' "$(payload 160201000 'Periodic test' '')" '')]")"
  printf '{"call":"Stop","arg":""}\n'
  printf ']\n'
} >"$SCRIPT"

# 5. The plugin under the converter simulator (it ends the plugin with Exit).
echo "== Manitou: receiver-sim on 127.0.0.1:$PORT, picture at $URL; running manitou under converter-sim"
set +e
timeout 60 "$CONVERTER" --plugin "$PLUGIN" --workdir "$WORK/plugin" --script "$SCRIPT" \
  >"$WORK/converter.jsonl" 2>"$WORK/converter.err"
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
echo "== What the Manitou receiver read (one JSON line per packet)"
tail -n +2 "$WORK/receiver.jsonl"

echo
echo "== The picture"
SAVED="$(ls "$WORK/received" 2>/dev/null | head -n1)"
SERVED_SUM="$(sha256sum <"$WORK/www/snapshot.jpg" | cut -d' ' -f1)"
echo "served by openssl s_server: snapshot.jpg, $(wc -c <"$WORK/www/snapshot.jpg") bytes, sha256 $SERVED_SUM"
if [[ -n "$SAVED" ]]; then
  SAVED_SUM="$(sha256sum <"$WORK/received/$SAVED" | cut -d' ' -f1)"
  echo "saved by receiver-sim:      $SAVED, $(wc -c <"$WORK/received/$SAVED") bytes, sha256 $SAVED_SUM"
else
  SAVED_SUM=""
  echo "saved by receiver-sim:      nothing" >&2
fi

echo
# shellcheck source=scripts/expect-results.sh
. "$ROOT/scripts/expect-results.sh"
expect_results "$STATUS" "$WORK/converter.jsonl" ev-1=forwarded ev-2=forwarded ev-3=forwarded || exit 1
if [[ $STATUS -ne 0 ]]; then
  echo "demo: converter-sim ended with status $STATUS" >&2
  exit 1
fi
if [[ "$SAVED_SUM" != "$SERVED_SUM" ]]; then
  echo "demo: the receiver did not save the served picture" >&2
  exit 1
fi
echo "== Manitou demo finished: an alarm and heartbeats were acknowledged; the two-step"
echo "   alarm's picture came over HTTPS (the installation's own root) and reached the receiver."
