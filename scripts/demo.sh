#!/bin/sh
# Sets up the machine, builds the server and starts it headless in the demo
# server folder ./demo-server (main port 5500, transfer port 5501).
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
sh scripts/configure.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target corvane-server cvserver_dat
mkdir -p demo-server
cp build/corvane-server build/cvserver.dat demo-server/
cd demo-server
unset DISPLAY WAYLAND_DISPLAY
exec ./corvane-server
