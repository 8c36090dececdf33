#!/usr/bin/env bash
# Installs every Debian 12 package the project builds, tests and benchmarks with.
# Idempotent: when everything is present it only checks, and calls apt-get not at all.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache clang-format git lld
  clang-14 libclang-rt-14-dev
  libssl-dev openssl ca-certificates
  libgnutls28-dev
  libsqlite3-dev
  nlohmann-json3-dev
  libopus-dev libspeex-dev libspeexdsp-dev libopencore-amrnb-dev libbcg729-dev
  libcodec2-dev libgsm1-dev libsamplerate0-dev libwebrtc-audio-processing-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux procps psmisc
  python3 python3-cryptography sox ffmpeg
)
# QUIC needs ngtcp2 1.x; bookworm itself carries only a pre-1.0 interface.
backports_packages=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)
backports_min_version=1.11

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
missing_backports=()
for p in "${backports_packages[@]}"; do
  v=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null || true)
  if [ -z "$v" ] || ! dpkg --compare-versions "$v" ge "$backports_min_version"; then
    missing_backports+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && [ ${#missing_backports[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup-debian: missing packages: ${missing[*]} ${missing_backports[*]}; run this script as root" >&2
  exit 1
fi

# The mirror this machine already uses for bookworm, from deb822 sources or the one-line form.
bookworm_mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk '
      function flush() { if (suite && uri != "") { print uri; found = 1; exit } uri = ""; suite = 0 }
      /^[[:space:]]*$/ { flush(); next }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") suite = 1 }
      END { if (!found) flush() }
    ' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    awk '$1 == "deb" { i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ } if ($(i + 1) == "bookworm") print $i }' "$f"
  done
}

has_backports() {
  grep -qs -E '^[^#]*bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources
}

export DEBIAN_FRONTEND=noninteractive
if [ ${#missing_backports[@]} -ne 0 ] && ! has_backports; then
  mirror=$(bookworm_mirror | head -n 1)
  if [ -z "$mirror" ]; then
    echo "setup-debian: no bookworm entry in the apt sources to derive bookworm-backports from" >&2
    exit 1
  fi
  echo "setup-debian: adding bookworm-backports from $mirror"
  cat >/etc/apt/sources.list.d/bookworm-backports.sources <<SOURCES
Types: deb
URIs: $mirror
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
fi

echo "setup-debian: installing ${missing[*]} ${missing_backports[*]}"
apt-get update -q
if [ ${#missing[@]} -ne 0 ]; then
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ ${#missing_backports[@]} -ne 0 ]; then
  apt-get install -y -q --no-install-recommends -t bookworm-backports "${missing_backports[@]}"
fi
