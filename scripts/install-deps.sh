#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: prints nothing
# and touches nothing when all of them are present already.
#   install-deps.sh        what building and testing need
#   install-deps.sh fuzz   also clang and its libFuzzer runtime (`make fuzz`)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libssl-dev openssl libcurl4-openssl-dev libre2-dev
  libsqlite3-dev libyaml-cpp-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  golang-go socat
)
if [ "${1:-}" = "fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
