#!/usr/bin/env bash
# Installs every Debian 12 package the project builds, tests and benchmarks with.
# Idempotent: when everything is present it only checks, and calls apt-get not at all.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache clang-format git
  clang-14 libclang-rt-14-dev
  libssl-dev openssl ca-certificates
  libsqlite3-dev
  nlohmann-json3-dev
  libopus-dev libspeex-dev libspeexdsp-dev libopencore-amrnb-dev libbcg729-dev
  libcodec2-dev libgsm1-dev libsamplerate0-dev libwebrtc-audio-processing-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux procps psmisc
  python3 python3-cryptography sox ffmpeg
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup-debian: missing packages: ${missing[*]}; run this script as root" >&2
  exit 1
fi
echo "setup-debian: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
