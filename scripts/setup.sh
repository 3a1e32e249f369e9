#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the benchmarks use.
# Idempotent: packages already present are skipped, and apt is asked only for the missing ones.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libboost-dev libboost-thread-dev libboost-filesystem-dev libboost-date-time-dev libboost-system-dev
  libssl-dev openssl ca-certificates
  liblog4cpp5-dev rapidjson-dev
  zlib1g-dev libminizip-dev zip unzip
  libcurl4-openssl-dev
  # the static archives behind the release stub's libcurl (cmake/Release.cmake), and its root-file-system test
  libidn2-dev libpsl-dev libunistring-dev
  mmdebstrap
  libgtk-3-dev libpugixml-dev libx11-dev libjpeg62-turbo-dev
  googletest libgtest-dev libgmock-dev
  nginx-light xvfb xauth xdotool x11-utils imagemagick dbus dbus-x11
  fonts-dejavu-core fonts-noto-core fonts-wqy-microhei
  xdg-utils iproute2 procps psmisc
  aria2 curl time
  glib-networking tinyproxy-bin
  at-spi2-core libatk-bridge2.0-0 python3-pyatspi
  clang libclang-rt-14-dev
  # the Windows build (scripts/test.sh windows): i686 for the shipped stub, x86_64 for the tests, which run
  # under 64-bit Wine. Never wine32: these machines cannot execute 32-bit x86 code, and with it installed
  # 64-bit Wine stops working too (it also brings the i386 architecture).
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
  wine wine64 osslsigncode
  # Wine's Direct2D draws through OpenGL, also off-screen: Mesa's software renderer on a private Xvfb
  libgl1-mesa-dri
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Packages installed here bring services (nginx, tinyproxy) that the tests start themselves with their own
# configuration: while apt installs them, a temporary policy keeps their services from being started.
# Nothing that already runs on the machine is stopped, disabled or killed.
POLICY=/usr/sbin/policy-rc.d
OWN_POLICY=""
if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 755 "$POLICY"
  OWN_POLICY=1
  trap '$SUDO rm -f "$POLICY"' EXIT
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
if [ -n "$OWN_POLICY" ]; then $SUDO rm -f "$POLICY"; trap - EXIT; fi
echo "setup: done"
