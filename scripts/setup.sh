#!/usr/bin/env bash
# Installs what building, testing and running the module needs on a fresh Debian machine.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libp11-kit-dev libssl-dev openssl libmbedtls-dev libtinyxml-dev
  libpcsclite-dev pcscd pcsc-tools vsmartcard-vpcd libusb-1.0-0-dev
  opensc python3-pykcs11 libnss3-tools gnutls-bin
  umockdev libumockdev-dev
  procps psmisc iproute2 util-linux
  clang libclang-rt-dev
  qt6-base-dev xvfb xauth xdotool x11-utils openbox fonts-wqy-microhei
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
