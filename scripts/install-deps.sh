#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need.
# Idempotent: only missing packages are installed, so a second run is quick.
set -euo pipefail

packages=(
  build-essential cmake ninja-build g++ ccache pkg-config clang-format clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev openssl libengine-gost-openssl libengine-pkcs11-openssl gnutls-bin libmbedtls-dev
  python3-cryptography-vectors
  zlib1g-dev libzip-dev nlohmann-json3-dev
  zip unzip gzip
  pcscd libpcsclite-dev vsmartcard-vpcd opensc
  libp11-kit-dev p11-kit softhsm2 asn1c
  nginx nginx-dev curl wrk chromium util-linux procps iproute2 coreutils strace
  libtinyxml2-dev
  libre2-dev
  libicu-dev shared-mime-info
  libpsl-dev publicsuffix
  libgtk-3-dev libgcr-3-dev fonts-dejavu-core
  xvfb xdotool x11-utils imagemagick xdg-utils
  libayatana-appindicator3-dev dbus python3-dbus python3-gi libglib2.0-bin
  libcurl4-openssl-dev libproxy-dev libproxy1-plugin-webkit tinyproxy
  libsecret-1-dev gnome-keyring gsettings-desktop-schemas
  iputils-ping bind9-dnsutils
)

# One query for the whole list: a package dpkg has never heard of is left out
# of its answer (with a complaint on stderr), one known but not installed is
# answered with another status.
declare -A installed=()
while read -r name status; do
  if [[ $status == installed ]]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)

missing=()
for p in "${packages[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
