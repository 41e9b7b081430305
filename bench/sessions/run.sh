#!/usr/bin/env bash
# Per-session cost of the agent: many aiortc viewer sessions in a row (H.264 and tiles, ended
# every way), with what each one leaves behind (descriptors, threads, resident memory) and how
# long it takes to come up and to go. The reference is the agent itself after its first
# session, measured in the same run. Then the weight of one session: resident memory and threads
# of the agent with one 1080p H.264 session on a changing screen against the idle agent of the
# same run, with the picture's frame rate and glass-to-glass latency (weight.bench.mjs).
#   bench/sessions/run.sh BUILD [SESSIONS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
sessions="${2:-40}"
report="$(mktemp /tmp/orvane-sessions-bench.XXXXXX)"
log="$(mktemp /tmp/orvane-sessions-bench-log.XXXXXX)"
trap 'rm -f "$report" "$log"' EXIT
set +e
/usr/bin/python3 "$here/../../tests/integration/aiortc/soak.py" --build "$build" \
  --sessions "$sessions" --report "$report" >"$log" 2>&1
rc=$?
set -e
if [ "$rc" = 77 ]; then
  echo "skipped: needs root and python3-aiortc"
  exit 0
fi
[ "$rc" = 0 ] || grep -E '^  (FAIL|session)|^FAILED' "$log" | tail -5
status=0
/usr/bin/python3 "$here/summary.py" "$report" || status=$?
# The agent's weight with one 1080p H.264 session against the idle agent (Chromium viewer).
echo "-- one session's weight"
ORVANE_BUILD="$build" "$here/../../tests/e2e/netns-run" node "$here/weight.bench.mjs"
exit "$status"
