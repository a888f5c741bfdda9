#!/bin/sh
# Sets up the machine, then builds and runs every test twice (a normal build
# and one with AddressSanitizer + UndefinedBehaviorSanitizer), builds the
# server without windows (no Qt) and runs its tests once, and runs each fuzz
# target for a few seconds. Window tests need no display: they run on Qt's
# offscreen platform.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
JOBS="$(nproc)"

sh scripts/configure.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_BUILD_TESTS=ON -DCV_SANITIZE=OFF
cmake --build build -j "$JOBS"
(cd build && ctest --output-on-failure -j "$JOBS")

# Without windows: the same server minus Qt, always headless. Its tests are
# the suite without the window tests; once (not under the sanitizers too) is
# enough, since the code they run is the code the two builds above test.
sh scripts/configure.sh build-nowin -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_BUILD_TESTS=ON \
  -DCV_SANITIZE=OFF -DCV_WITH_WINDOWS=OFF
cmake --build build-nowin -j "$JOBS"
(cd build-nowin && ctest --output-on-failure -j "$JOBS")

sh scripts/configure.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DCV_BUILD_TESTS=ON -DCV_SANITIZE=ON
cmake --build build-asan -j "$JOBS"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$JOBS")

sh scripts/fuzz.sh 10
