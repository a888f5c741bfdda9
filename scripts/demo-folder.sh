#!/bin/sh
# Lays out the demo server folder, or brings an existing one up to date,
# without starting its server:
#   sh scripts/demo-folder.sh FOLDER BUILD-FOLDER [PORT]
# BUILD-FOLDER holds the built corvane-server, cvserver.dat, corvane-admin
# and corvane-client. PORT, when given, becomes the folder's main port
# (transfers use the next one); otherwise a new folder keeps 5500.
#
# The first run lays out the folder with corvane-admin: an administrator
# "admin" with a random password (kept in FOLDER/admin-password.txt,
# readable by you only), a "guest" account without password, a welcome text,
# a sample file, a news category "General" with a welcome article
# (scripts/demo-news.sh), and a self-signed certificate for encrypted
# connections (FOLDER/TLS, made again whenever its key is missing). Later
# runs reuse the folder, its accounts, password and key, and bring in the
# freshly built server. Server.conf trusts loopback (the flood guards never
# ban it) and names a metrics file, FOLDER/Metrics.prom.
set -eu
folder="$1"
build="$2"
port="${3:-}"
admin="$build/corvane-admin"
password_file="$folder/admin-password.txt"
scripts="$(dirname "$0")"

# A password nobody can guess: the demo server listens on every interface.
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
    cp "$build/$name" "$folder/.$name.new"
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
if [ -n "$port" ]; then
  "$admin" --dir "$folder" prefs set serverPort "$port"
fi

# The key is what users check: demo.sh prints its fingerprint. A
# certificate left without its key is of no use, so a new pair replaces it.
if [ ! -e "$folder/TLS/key.pem" ]; then
  rm -f "$folder/TLS/certificate.pem"
  "$admin" --dir "$folder" tls init >/dev/null
fi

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
  sh "$scripts/demo-news.sh" "$folder" "$password_file" "$build" ||
    echo "The news could not be made; the demo goes on without them." >&2
fi

# The web client, fresh from the tree: the old copy goes first, so that a
# file removed from web/ is not served on.
rm -rf "$folder/Web.new"
cp -R "$scripts/../web" "$folder/Web.new"
rm -rf "$folder/Web"
mv "$folder/Web.new" "$folder/Web"
