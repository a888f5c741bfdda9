#!/bin/sh
# Installs every package the build and the tests need (Debian 12, as root or
# with sudo). Asks no questions. Qt 6 is for the administration windows: the
# offscreen platform (in Qt's GUI library) runs their tests without a
# display, the window-system plugins show them on one, and the fonts draw
# their texts. OpenSSL encrypts connections; tomlplusplus reads Server.conf;
# nlohmann-json speaks the control socket's JSON lines; testssl.sh checks
# the encrypted port from outside in the tests; libsystemd tells systemd the
# server is ready and alive; Xvfb gives one window test a real display (Qt
# starts threads of its own there). scdoc builds the man pages, man-db
# renders them in a test, and bash-completion runs the completion scripts in
# another. wslay frames the web client's WebSocket and http-parser reads its
# request heads; slowhttptest plays slow peers against the main port in the
# tests.
set -eu
PACKAGES="build-essential cmake ninja-build pkg-config git python3 \
  libsodium-dev libc-ares-dev uuid-dev libssl-dev libtomlplusplus-dev \
  nlohmann-json3-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  clang-14 libclang-rt-14-dev clang-format \
  qt6-base-dev qt6-multimedia-dev qt6-qpa-plugins fonts-dejavu-core \
  openssl testssl.sh libsystemd-dev xvfb \
  scdoc man-db bash-completion \
  libwslay-dev libhttp-parser-dev slowhttptest"
# CLI11 reads the command lines of corvane-admin and corvane-client.
PACKAGES="$PACKAGES libcli11-dev"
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

# As root apt-get runs as it is; otherwise through sudo when there is one.
# A minimal Debian 12 has no sudo: then say what to run as root instead.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "scripts/setup.sh: these packages are missing:$missing" >&2
    echo "Installing them takes root, and this machine has no sudo. As root, run" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends$missing" >&2
    echo "(for instance after su -), then run this command again." >&2
    exit 1
  fi
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends $missing
