#!/usr/bin/env bash
# H.264 to Chromium on shaped paths, each inside the private network namespace:
#   lossy.bench.mjs  random UDP loss in both directions (nftables): decoded frame rate and
#                    glass-to-glass latency at 0, 5, 10 and 20 %, for a window-sized change
#                    and a full-screen one, each against its clean run;
#   capped.bench.mjs a rate cap with a deep queue (tc tbf): latency, frame rate and the time
#                    to a sharp picture once the cap is lifted, at 800 kbit/s and 3 Mbit/s.
#   bench/net/run.sh BUILD
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
for b in lossy capped; do
  ORVANE_BUILD="$build" "$here/../../tests/e2e/netns-run" node "$here/$b.bench.mjs"
done
