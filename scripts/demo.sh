#!/bin/sh
# Sets up the machine, builds the server, the client and the operator's tool,
# and starts a demo server headless in ./demo-server (main port 5500,
# transfer port 5501, on every interface).
#
# The first run lays out the folder with corvane-admin: an administrator
# "admin" with a random password (kept in demo-server/admin-password.txt,
# readable by you only), a "guest" account without password, a welcome text,
# a sample file, a news category "General" with a welcome article
# (scripts/demo-news.sh), and a self-signed certificate for encrypted
# connections (demo-server/TLS, made again whenever its key is missing). Later runs reuse
# the folder, its accounts, password and key, and bring in the freshly built
# server. Server.conf trusts loopback (the flood guards never ban it) and
# names a metrics file, demo-server/Metrics.prom. Every run copies the web
# client (web/) into demo-server/Web, from where the main port serves it.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
sh scripts/configure.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target corvane-server corvane-admin corvane-client \
  cvserver_dat

folder=demo-server
admin=build/corvane-admin
password_file="$folder/admin-password.txt"

# A password nobody can guess: this server listens on every interface.
new_password() {
  head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' | cut -c 1-20
}

first_run=no
if [ ! -e "$folder/corvane-server" ]; then
  first_run=yes
  old_umask="$(umask)"
  umask 077
  secret="$(mktemp)"
  new_password >"$secret"
  umask "$old_umask"
  if ! "$admin" init "$folder" --password-file "$secret"; then
    rm -f "$secret"
    exit 1
  fi
  mv "$secret" "$password_file"
  chmod 600 "$password_file"
  printf 'Welcome to the Corvane demo server.\r\rLog in as guest to read and download, or as admin to manage the server.\r' \
    >"$folder/Agreement.txt"
  printf 'This file was put here by scripts/demo.sh. Download it as guest.\nUploading takes an account that may upload (the guest may not): log in as admin,\nor make one with corvane-admin account add NAME --access user.\n' \
    >"$folder/Files/Read Me.txt"
else
  # Bring in the server just built; the rename keeps a running copy intact.
  for name in corvane-server cvserver.dat; do
    cp "build/$name" "$folder/.$name.new"
    mv "$folder/.$name.new" "$folder/$name"
  done
  if [ ! -f "$password_file" ]; then
    # A folder made before the demo had accounts: give it an administrator.
    (umask 077; new_password >"$password_file")
    if "$admin" --dir "$folder" account show admin >/dev/null 2>&1; then
      "$admin" --dir "$folder" account modify admin --access admin --password-file "$password_file"
    else
      "$admin" --dir "$folder" account add admin --access admin --password-file "$password_file"
    fi
  fi
  if ! "$admin" --dir "$folder" account show guest >/dev/null 2>&1; then
    "$admin" --dir "$folder" account add guest --access guest </dev/null
  fi
fi

# The key is what users check: its fingerprint is printed below. A
# certificate left without its key is of no use, so a new pair replaces it.
if [ ! -e "$folder/TLS/key.pem" ]; then
  rm -f "$folder/TLS/certificate.pem"
  "$admin" --dir "$folder" tls init >/dev/null
fi
fingerprint="$("$admin" --dir "$folder" tls show | sed -n 's/^fingerprint //p')"

# Trying things out from this machine never bans it: the flood guards leave
# loopback alone (it keeps the per-address connection limit). A top-level key
# goes before the first [table]. The metrics file shows what a monitoring
# system would see, rewritten every 15 seconds.
conf="$folder/Server.conf"
if ! grep -q '^[[:space:]]*trusted[[:space:]]*=' "$conf" 2>/dev/null; then
  {
    printf 'trusted = ["127.0.0.1"]\n'
    if [ -s "$conf" ]; then
      echo
      cat "$conf"
    fi
  } >"$conf.new"
  mv "$conf.new" "$conf"
fi
if ! grep -q '^\[metrics\]' "$conf"; then
  "$admin" --dir "$folder" config set metrics.file Metrics.prom
fi

# Something to read in the news, on the first run only: an operator may
# remove it for good.
if [ "$first_run" = yes ]; then
  sh scripts/demo-news.sh "$folder" "$password_file" build ||
    echo "The news could not be made; the demo goes on without them." >&2
fi

# The web client, fresh from the tree: the old copy goes first, so that a
# file removed from web/ is not served on.
rm -rf "$folder/Web.new"
cp -R web "$folder/Web.new"
rm -rf "$folder/Web"
mv "$folder/Web.new" "$folder/Web"

echo "Corvane demo server in $folder (ports 5500 and 5501, every interface)"
echo "  web client: open http://127.0.0.1:5500/ (or https://127.0.0.1:5500/, the same port"
echo "    with the key below)"
echo "  guest: log in with an empty login and no password"
echo "  admin: login \"admin\", password $(cat "$password_file") (kept in $password_file)"
echo "  new admin password: write it into a file F, then"
echo "    $admin --dir $folder account modify admin --password-file F"
echo "  encrypted connections: the server's key has the fingerprint"
echo "    $fingerprint"
echo "    (again: $admin --dir $folder tls show); connect with"
echo "    build/corvane-client --host 127.0.0.1 --tls --tls-fingerprint $fingerprint who"
echo "  news: build/corvane-client news ls General.cnz"
echo "  metrics: $folder/Metrics.prom (every 15 s)"
echo "Stop the server with Ctrl-C."
cd "$folder"
unset DISPLAY WAYLAND_DISPLAY
exec ./corvane-server
