# Sourced by the demo scripts. converter-sim ends with status 1 when an event
# is not forwarded, and the demos hand in such events on purpose; what counts
# is that its summary lines ({"event":{"key":...,"result":...}}) say what the
# demo meant.
#
# expect_results STATUS OUTPUT KEY=RESULT...: fails (with a message) unless
# converter-sim ended with 0 or 1 and reported RESULT for every KEY.
expect_results() {
  local status="$1" out="$2" pair key result line
  shift 2
  if [[ $status -ne 0 && $status -ne 1 ]]; then
    echo "demo: converter-sim ended with status $status" >&2
    return 1
  fi
  for pair in "$@"; do
    key="${pair%%=*}"
    result="${pair#*=}"
    line="$(grep "^{\"event\":{\"key\":\"$key\"," "$out" || true)"
    if [[ "$line" != *"\"result\":\"$result\""* ]]; then
      echo "demo: converter-sim reported for $key: ${line:-nothing}; the demo expected \"$result\"" >&2
      return 1
    fi
  done
}
