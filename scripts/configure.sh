#!/bin/sh
# Configures a build folder of this tree: sh scripts/configure.sh FOLDER
# [cmake options], the folder named from where it is called.
# A new folder gets Ninja; a folder configured before (by hand, say) keeps the
# generator it was made with, since CMake refuses to switch generators in
# place.
set -eu
source="$(dirname "$0")/.."
folder="$1"
shift
generator="Ninja"
if [ -f "$folder/CMakeCache.txt" ]; then
  generator="$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$folder/CMakeCache.txt")"
fi
exec cmake -S "$source" -B "$folder" -G "${generator:-Ninja}" "$@"
