#!/bin/sh
# Idle memory of headless servers: each executable given is copied with
# cvserver.dat (and a windows module lying beside it) into a fresh folder
# (corvane-admin beside the executable sets its port),
# started without a display on a free loopback port, left idle for a few
# seconds, and its resident memory read from /proc (VmRSS, and of it RssFile,
# file pages, and RssAnon). Every server is stopped and its folder removed.
#   sh bench/idle_memory.sh [--seconds N] NAME=PATH/corvane-server ...
set -eu
seconds=3
if [ "${1:-}" = "--seconds" ]; then seconds="$2"; shift 2; fi
# A port p such that nothing listens on p or p + 1 now.
free_port() {
  p=20000
  while ss -Hltn "( sport = :$p or sport = :$((p + 1)) )" | grep -q .; do p=$((p + 2)); done
  echo "$p"
}
printf '%-18s %10s %10s %10s %6s\n' build "VmRSS KiB" "file KiB" "anon KiB" "libs"
for pair in "$@"; do
  name="${pair%%=*}"
  server="${pair#*=}"
  from="$(dirname "$server")"
  folder="$(mktemp -d /tmp/cvidle-XXXXXX)"
  cp "$server" "$from/cvserver.dat" "$folder/"
  [ -f "$from/corvane-windows.so" ] && cp "$from/corvane-windows.so" "$folder/"
  # The defaults, on a port of its own.
  port="$(free_port)"
  "$from/corvane-admin" --dir "$folder" prefs set serverPort "$port" >/dev/null
  (cd "$folder" && exec env -u DISPLAY -u WAYLAND_DISPLAY ./corvane-server >/dev/null 2>&1) &
  pid=$!
  sleep "$seconds"
  status="/proc/$pid/status"
  rss="$(awk '/^VmRSS/ {print $2}' "$status")"
  file="$(awk '/^RssFile/ {print $2}' "$status")"
  anon="$(awk '/^RssAnon/ {print $2}' "$status")"
  maps="$(awk '$6 ~ /\.so/ {print $6}' "/proc/$pid/maps" | sort -u | wc -l)"
  printf '%-18s %10s %10s %10s %6s\n' "$name" "$rss" "$file" "$anon" "$maps"
  kill "$pid"
  wait "$pid" || true
  rm -rf "$folder"
done
