#!/bin/sh
# Runs the web client's browser tests against the server built in the
# folder given as the argument: installs the pinned playwright-core when the
# lock file is newer than what is installed, and drives Debian's Chromium.
# Exits 77 (skipped) with a message where node or Chromium is missing.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
chromium="${CV_CHROMIUM:-/usr/bin/chromium}"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "SKIPPED: node or npm is missing (sh scripts/setup.sh installs them)"
  exit 77
fi
if [ ! -x "$chromium" ]; then
  echo "SKIPPED: Chromium is missing at $chromium (sh scripts/setup.sh installs it)"
  exit 77
fi
major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$major" -lt 18 ]; then
  echo "SKIPPED: node $major is too old (18 or later runs these tests)"
  exit 77
fi

cd "$here"
stamp=node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
  # playwright-core drives the Chromium given; it must fetch no browser.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
export CV_BUILD_DIR="$build" CV_CHROMIUM="$chromium"
# Every wait in the tests is bounded; node 20 also bounds each test as a whole.
bound=""
[ "$major" -ge 20 ] && bound="--test-timeout=60000"
exec node --test $bound trtp.test.js web.test.js
