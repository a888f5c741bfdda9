#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 10).
set -eu
cd "$(dirname "$0")/.."
SECONDS_EACH="${1:-10}"
if ! ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  echo "no fuzz targets"
  exit 0
fi
CXX=clang++-14 sh scripts/configure.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCV_BUILD_FUZZ=ON -DCV_BUILD_TESTS=OFF
cmake --build build-fuzz -j "$(nproc)"
for source in fuzz/*_fuzz.cpp; do
  name="$(basename "$source" .cpp)"
  corpus="build-fuzz/corpus-$name"
  mkdir -p "$corpus"
  echo "fuzzing $name for ${SECONDS_EACH}s"
  "build-fuzz/fuzz/$name" -max_total_time="$SECONDS_EACH" -print_final_stats=0 "$corpus" \
    > "build-fuzz/$name.log" 2>&1 || { tail -50 "build-fuzz/$name.log"; exit 1; }
done
echo "fuzz targets ran clean"
