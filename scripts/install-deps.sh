#!/usr/bin/env bash
# Installs every build, test and run-time dependency from Debian's archive.
# Idempotent: when everything is present it only runs dpkg-query and exits.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libpqxx-dev libpq-dev
  libpaho-mqttpp-dev libpaho-mqtt-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  nlohmann-json3-dev libcpp-jwt-dev
  libspdlog-dev libfmt-dev libcli11-dev
  libssl-dev openssl libarchive-dev zlib1g-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql postgresql-contrib mosquitto mosquitto-clients
  python3 python3-croniter python3-websockets python3-jwt
  curl wrk nginx iproute2 procps util-linux tzdata
  sox libsox-fmt-mp3
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
