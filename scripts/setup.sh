#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config git lld
  libboost1.81-dev libssl-dev libnghttp2-dev libnghttp3-dev libbrotli-dev zlib1g-dev libzstd-dev
  libprotobuf-dev protobuf-compiler nlohmann-json3-dev libre2-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  openssl gnutls-bin nghttp2-server nghttp2-proxy iproute2 iptables dnsmasq-base unbound dante-server tinyproxy-bin
  procps psmisc curl clang-format iperf3 tcpdump shadowsocks-libev openvpn bindfs nftables ethtool
  wireguard-go wireguard-tools
  ngtcp2-client ngtcp2-server python3 python3-websockets chromium
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
