#!/usr/bin/env bash
# The Debian packages installed into a throwaway root (dpkg --root, maintainer scripts run
# outside a chroot with DPKG_ROOT set): the files are where they belong, the systemd unit
# verifies and takes the identity from the root-only environment file, the installed programs
# run, the installed development server serves the installed viewer, and purging leaves
# nothing behind. The packages are made with the project's packaging from the programs of the
# build folder (scripts/package --prebuilt); ORVANE_DEBS names a folder of other packages to
# test instead, such as those of `make package`.
#   install_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")/../../.." && pwd)"
for tool in dpkg dpkg-buildpackage dh systemd-analyze python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup)"; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "SKIP: installing into a root folder needs root"; exit 77; }

debs="${ORVANE_DEBS:-}"
if [ -z "$debs" ]; then
  debs="$build/package-test"
  bash "$here/scripts/package" --prebuilt "$build" "$debs" >/dev/null
fi

root="$(mktemp -d "${TMPDIR:-/tmp}/orvane-root.XXXXXX")"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
dpkgr() { dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"; }

# The root has no libraries: their dependencies are waived, nothing else is.
dpkgr -i "$debs"/orvane-support_*.deb "$debs"/orvane-devserver_*.deb >"$root/dpkg.log" 2>&1 ||
  fail "dpkg could not install the packages: $(cat "$root/dpkg.log")"
[ "$(dpkg-query --root="$root" -W -f='${Status}' orvane-support)" = "install ok installed" ] || fail "orvane-support not configured"

for f in usr/bin/orvane-support usr/bin/orvane-agent usr/bin/orvane-devserver; do
  [ -x "$root/$f" ] || fail "/$f is missing or not executable"
done
for f in index.html css/viewer.css js/main.js js/screen.js js/tiles.js js/terminal.js \
  node_modules/@xterm/xterm/lib/xterm.mjs node_modules/@xterm/xterm/css/xterm.css node_modules/@xterm/addon-fit/lib/addon-fit.mjs; do
  [ -f "$root/usr/share/orvane/viewer/$f" ] || fail "viewer file $f is missing"
done
[ ! -e "$root/usr/share/orvane/viewer/test" ] || fail "the viewer's tests were packaged"
dpkg-query --root="$root" -L orvane-devserver | grep -qx /usr/bin/orvane-devserver || fail "orvane-devserver does not own its program"
if dpkg-query --root="$root" -L orvane-devserver | grep -q '^/usr/share/orvane/viewer'; then fail "the viewer is in orvane-devserver"; fi

# The unit: the identity comes from the environment file, never from the command line.
unit="$root/lib/systemd/system/OrvaneAgent.service"
[ -f "$unit" ] || fail "OrvaneAgent.service is missing"
grep -qx 'EnvironmentFile=/etc/orvane/agent.env' "$unit" || fail "the unit reads no environment file"
grep -qx 'ExecStart=/usr/bin/orvane-agent service' "$unit" || fail "unexpected ExecStart: $(grep ExecStart "$unit")"
if grep -v '^#' "$unit" | grep -Eq 'SECRET|DEVICE_ID|^Environment='; then fail "the unit carries identity itself"; fi
[ -L "$root/etc/systemd/system/multi-user.target.wants/OrvaneAgent.service" ] || fail "the unit is not enabled"
[ "$(stat -c '%a %U' "$root/etc/orvane")" = "700 root" ] || fail "/etc/orvane is $(stat -c '%a %U' "$root/etc/orvane"), not root's alone"
# Verified in the root, next to the units of the systemd package that it runs under (the
# root has no systemd of its own); man pages are looked up on this machine, so not checked.
dpkg-query -L systemd | grep -E '^/(usr/)?lib/systemd/system/[^/]+\.(target|service|socket|slice|mount)$' |
  while read -r u; do [ -e "$root$u" ] || cp -a --parents "$u" "$root"; done
out="$(systemd-analyze verify --man=no --root="$root" /lib/systemd/system/OrvaneAgent.service 2>&1)" || fail "systemd-analyze verify: $out"
if grep -q OrvaneAgent <<<"$out"; then fail "systemd-analyze verify: $out"; fi

# The installed programs run.
help="$("$root/usr/bin/orvane-support" -h 2>&1)" || fail "orvane-support -h exited $?: $help"
grep -q -- '-server' <<<"$help" || fail "orvane-support -h printed: $help"
set +e
env -u ORVANE_DEVICE_ID -u ORVANE_DEVICE_SECRET "$root/usr/bin/orvane-agent" >/dev/null 2>&1
rc=$?
set -e
[ "$rc" -eq 2 ] || fail "orvane-agent without an identity exited $rc, not 2"

# The installed server serves the installed viewer.
log="$root/devserver.log"
"$root/usr/bin/orvane-devserver" -listen 127.0.0.1:0 >"$log" 2>&1 &
server=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")"
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || fail "orvane-devserver did not start: $(cat "$log")"
page="$(python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' "http://127.0.0.1:$port/")"
cmp -s <(printf '%s\n' "$page") "$root/usr/share/orvane/viewer/index.html" || fail "the server's page is not the installed viewer"
kill "$server"
wait "$server" 2>/dev/null || true
server=""

# Purging removes everything, the identity's folder too.
echo "ORVANE_DEVICE_ID=x" >"$root/etc/orvane/agent.env"
dpkgr --purge orvane-devserver orvane-support >"$root/dpkg.log" 2>&1 || fail "purge failed: $(cat "$root/dpkg.log")"
[ ! -e "$root/etc/orvane" ] || fail "/etc/orvane is left after purge"
[ ! -e "$root/usr/bin/orvane-support" ] || fail "/usr/bin/orvane-support is left after purge"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/OrvaneAgent.service" ] || fail "the unit's link is left after purge"
echo "1 passed, 0 failed"
