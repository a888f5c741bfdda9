#!/bin/sh
# Gives a new server folder something to read in the news: a category
# "General" with a welcome article, made the way any client makes them. The
# folder's server is started briefly (headless, on the folder's own port),
# the administrator makes the category and posts the article with
# corvane-client, and the server is quit again.
#   sh scripts/demo-news.sh FOLDER ADMIN-PASSWORD-FILE BUILD-FOLDER
# The folder's server must not be running. Exits non-zero, with the server
# stopped, when any step fails.
set -eu
folder="$1"
password_file="$2"
build="$3"
admin="$build/corvane-admin"
client="$build/corvane-client"

port="$("$admin" --dir "$folder" prefs show | sed -n 's/^serverPort //p')"
as_admin() {
  "$client" --host 127.0.0.1 --port "$port" --login admin --password-file "$password_file" \
    --nick "Corvane" --quiet "$@"
}

(
  cd "$folder"
  unset DISPLAY WAYLAND_DISPLAY
  exec ./corvane-server >/dev/null 2>&1 </dev/null
) &
server=$!
stop() {
  "$admin" --dir "$folder" quit --now >/dev/null 2>&1 || kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}
trap stop EXIT

# Up to ten seconds for the server to listen.
tries=0
until as_admin who >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -ge 50 ] || ! kill -0 "$server" 2>/dev/null; then
    echo "demo-news: the server in $folder did not start" >&2
    exit 1
  fi
  sleep 0.2
done

as_admin news mkcat General
printf '%s\n' \
  'Welcome to the Corvane demo server.' \
  '' \
  'This category was made by scripts/demo.sh. Read it with' \
  '  corvane-client news read General.cnz ID' \
  'and post a reply, when your account may post, with' \
  '  corvane-client news post General.cnz TITLE --reply-to ID' \
  '(the text comes from standard input).' |
  as_admin news post General.cnz "Welcome"
