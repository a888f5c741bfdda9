#!/bin/sh
# Installs every package the build and the tests need (Debian 12, as root or
# with sudo). Asks no questions. Qt 6 is for the administration windows: the
# offscreen platform (in Qt's GUI library) runs their tests without a
# display, the window-system plugins show them on one, and the fonts draw
# their texts. OpenSSL encrypts connections; tomlplusplus reads Server.conf;
# nlohmann-json speaks the control socket's JSON lines; testssl.sh checks
# the encrypted port from outside in the tests; libsystemd tells systemd the
# server is ready and alive; Xvfb gives one window test a real display (Qt
# starts threads of its own there). wslay frames the web client's WebSocket
# and http-parser reads its request heads; slowhttptest plays slow peers
# against the main port in the tests.
set -eu
PACKAGES="build-essential cmake ninja-build pkg-config git python3 \
  libsodium-dev libc-ares-dev uuid-dev libssl-dev libtomlplusplus-dev \
  nlohmann-json3-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  clang-14 libclang-rt-14-dev clang-format \
  qt6-base-dev qt6-multimedia-dev qt6-qpa-plugins fonts-dejavu-core \
  openssl testssl.sh libsystemd-dev xvfb \
  libwslay-dev libhttp-parser-dev slowhttptest"
# The web client's browser tests: Chromium, driven headless by playwright-core
# (pinned in tests/browser/package-lock.json, which npm installs there).
PACKAGES="$PACKAGES chromium nodejs"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# Debian ships npm apart from nodejs; a nodejs that brings its own npm
# needs no other.
command -v npm >/dev/null 2>&1 || missing="$missing npm"
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends $missing
