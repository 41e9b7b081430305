#!/usr/bin/env bash
# Whole-system screen measurements through headless Chromium (inside a private network
# namespace): glass-to-glass latency of the H.264 track and of the JPEG tiles, and the agent's
# CPU use on a still screen against the same agent with no session.
#   bench/e2e/run.sh BUILD
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
ORVANE_BUILD="$build" exec "$here/../../tests/e2e/netns-run" node "$here/screen.bench.mjs"
