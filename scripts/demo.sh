#!/bin/sh
# Sets up the machine, builds the server, the client and the operator's tool,
# and starts a demo server headless in ./demo-server (main port 5500,
# transfer port 5501, on every interface).
#
# scripts/demo-folder.sh lays out the folder (accounts, a welcome text, a
# sample file, the news, a certificate, the web client; see there); later
# runs reuse it and bring in the freshly built server and web client.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
sh scripts/configure.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target corvane-server corvane-admin corvane-client \
  cvserver_dat

folder=demo-server
admin=build/corvane-admin
password_file="$folder/admin-password.txt"
sh scripts/demo-folder.sh "$folder" build
fingerprint="$("$admin" --dir "$folder" tls show | sed -n 's/^fingerprint //p')"
port="$("$admin" --dir "$folder" prefs show | sed -n 's/^serverPort //p')"
client=build/corvane-client
[ "$port" = 5500 ] || client="$client --port $port"

echo "Corvane demo server in $folder (ports $port and $((port + 1)), every interface)"
echo "  web client: open http://127.0.0.1:$port/ (or https://127.0.0.1:$port/, the same port"
echo "    with the key below)"
echo "  guest: log in with an empty login and no password"
echo "  admin: login \"admin\", password $(cat "$password_file") (kept in $password_file)"
echo "  new admin password: write it into a file F, then"
echo "    $admin --dir $folder account modify admin --password-file F"
echo "  encrypted connections: the server's key has the fingerprint"
echo "    $fingerprint"
echo "    (again: $admin --dir $folder tls show); connect with"
echo "    $client --host 127.0.0.1 --tls --tls-fingerprint $fingerprint who"
echo "  news: $client news ls General.cnz"
echo "  metrics: $folder/Metrics.prom (every 15 s)"
echo "Stop the server with Ctrl-C."
cd "$folder"
unset DISPLAY WAYLAND_DISPLAY
exec ./corvane-server
