#!/usr/bin/env bash
# Browser smoke check of the viewer: smoke.sh BUILD_DIR
# Runs inside a private network namespace with one veth address, the only setup in which
# headless Chromium gathers usable ICE candidates on a machine without other networks.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
if ! unshare -n true 2>/dev/null; then
  echo "skipped: cannot create a private network namespace (needs root)"
  exit 77
fi
if ! /usr/bin/python3 -c "import aiortc, av, numpy" 2>/dev/null; then
  echo "skipped: python3-aiortc is not installed"
  exit 77
fi
exec unshare -n bash -c '
  set -e
  ip link set lo up
  ip link add vsmoke0 type veth peer name vsmoke1
  ip addr add 10.77.0.1/24 dev vsmoke0
  ip link set vsmoke0 up; ip link set vsmoke1 up
  ip route add default dev vsmoke0
  exec /usr/bin/python3 "$0" "$1" "$2"
' "$here/smoke.py" "$build/orvane-devserver" "$here/../.."
