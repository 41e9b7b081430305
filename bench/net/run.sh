#!/usr/bin/env bash
# H.264 to Chromium on a lossy path: random UDP loss in both directions (nftables inside the
# private network namespace), decoded frame rate and glass-to-glass latency at 0, 5, 10 and 20 %.
#   bench/net/run.sh BUILD
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
ORVANE_BUILD="$build" exec "$here/../../tests/e2e/netns-run" node "$here/lossy.bench.mjs"
