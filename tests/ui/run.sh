#!/usr/bin/env bash
# Runs the administration page's tests: the display rules under node, the
# page in headless Chromium against the mock API server, and the page against
# the real program (build-asan's tarnbayd, else build's, else TB_BINARY;
# skipped when none is built). Needs node; the
# browser tests also need Debian's chromium and npm's playwright-core
# (installed here from package-lock.json when missing). Outside CI they are
# skipped without a browser; with CI set they fail instead.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund
fi
# The display rules load the page's modules into vm contexts, which needs the flag.
exec node --experimental-vm-modules --test tests/ui/
