#!/usr/bin/env bash
# deb_install_test.sh BUILD_DIR SOURCE_DIR
# Exit status 0 passes, 77 skips (no dpkg, or neither root nor fakeroot), anything else fails.
set -euo pipefail
build=$1 src=$2

fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool not found"; exit 77; }
done
as_root=()
if [ "$(id -u)" != 0 ]; then
    command -v fakeroot >/dev/null || { echo "SKIP: needs root or fakeroot"; exit 77; }
    as_root=(fakeroot)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/plyth-watcher_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no plyth-watcher_*.deb in $work/out"
deb=${debs[0]}

# The scratch root starts with this machine's package database, so dpkg checks the package's
# dependencies for real; maintainer scripts run outside it with DPKG_ROOT set.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
dpkg_root() {
    DPKG_ROOT="$root" "${as_root[@]}" dpkg --root="$root" --force-script-chrootless \
        --force-not-root --log=/dev/null "$@"
}
dpkg_root -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }

for f in usr/bin/plyth-watcher usr/lib/systemd/system/plyth-watcher.service \
    usr/lib/systemd/system/plyth-watcher@.service \
    usr/share/plyth-watcher/prometheus/plyth-watcher.rules.yml \
    usr/share/plyth-watcher/prometheus/prometheus.yml \
    usr/share/plyth-watcher/kubernetes/deployment.yaml etc/default/plyth-watcher; do
    [ -e "$root/$f" ] || fail "package did not install /$f"
done
cmp -s "$root/etc/default/plyth-watcher" "$src/packaging/plyth-watcher.env" ||
    fail "/etc/default/plyth-watcher differs from the example environment file"
cmp -s "$root/usr/share/plyth-watcher/prometheus/plyth-watcher.rules.yml" \
    "$src/packaging/prometheus/plyth-watcher.rules.yml" || fail "the installed alert rules differ"
# A conffile: installing the package again keeps the operator's edit.
dpkg-deb -I "$deb" conffiles | grep -qxF /etc/default/plyth-watcher ||
    fail "/etc/default/plyth-watcher is not a conffile of the package"
echo "PLYTH_METRICS_ADDR=127.0.0.1:9464" >>"$root/etc/default/plyth-watcher"
dpkg_root -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i again failed"; }
tail -1 "$root/etc/default/plyth-watcher" | grep -qxF "PLYTH_METRICS_ADDR=127.0.0.1:9464" ||
    fail "installing again replaced the edited environment file"
sed -i '$d' "$root/etc/default/plyth-watcher"

status=0
"$root/usr/bin/plyth-watcher" -h >"$work/help.out" 2>"$work/help.err" || status=$?
[ "$status" = 0 ] || fail "installed plyth-watcher -h exited with status $status"
for want in "Usage of plyth-watcher:" "  -signer-key-path string" \
    "    	Path to hex-encoded signer private key"; do
    grep -qxF -- "$want" "$work/help.err" || fail "help listing lacks line: $want"
done

# The example environment file runs nothing until edited: no flags, so no key path to miss.
! grep -q '^PLYTH_WATCHER_ARGS=' "$root/etc/default/plyth-watcher" ||
    fail "the example environment file sets PLYTH_WATCHER_ARGS before it is edited"
# A unit that keeps failing at start-up is left failed: a start limit in [Unit].
unit_section=$(awk '/^\[/{s=$0} s=="[Unit]"' "$root/usr/lib/systemd/system/plyth-watcher.service")
for want in StartLimitIntervalSec=10min StartLimitBurst=5; do
    grep -qxF "$want" <<<"$unit_section" || fail "the unit's [Unit] section lacks $want"
done

# The state directory the unit has systemd create, with the mode it gives (systemd's default
# 0755 when none), is one the installed binary takes, and a stop leaves the state in state.db.
unit="$root/usr/lib/systemd/system/plyth-watcher.service"
grep -qxF StateDirectory=plyth-watcher "$unit" || fail "the unit lacks StateDirectory=plyth-watcher"
grep -qxF PLYTH_STATE_DIR=/var/lib/plyth-watcher "$root/etc/default/plyth-watcher" ||
    fail "the example environment file does not name the unit's state directory"
mode=$(sed -n 's/^StateDirectoryMode=//p' "$unit")
mkdir -m "${mode:-0755}" "$work/state"
printf '%s\n' 4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318 >"$work/key"
chmod 600 "$work/key"
"$root/usr/bin/plyth-watcher" -source-rpc http://127.0.0.1:1 -vorn-rpc http://127.0.0.1:1 \
    -plyther-addr 0x5fbdb2315678afecb367f032d93f642f64180aa3 -source-addr bridge \
    -signer-key-path "$work/key" -poll-interval 1h -startup-timeout 0s -state-dir "$work/state" \
    2>"$work/run.err" &
pid=$!
for _ in $(seq 600); do
    grep -q "watcher: starting" "$work/run.err" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
done
grep -q "watcher: starting" "$work/run.err" ||
    { cat "$work/run.err" >&2; kill "$pid" 2>/dev/null || true; fail "the binary refused the unit's state directory (mode ${mode:-0755})"; }
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" = 0 ] || { cat "$work/run.err" >&2; fail "the binary exited with status $status on SIGTERM"; }
[ ! -e "$work/state/state.db-wal" ] || fail "a stop left state.db-wal beside state.db"

# The units must parse and keep their exposure score at 2.0 or below; ExecStart is pointed at
# the installed binary for the check, and the template is checked as one instance. Presigning
# lowers its threads' priority: setpriority is taken back after the @resources deny list.
for u in plyth-watcher.service plyth-watcher@.service; do
    filters=$(grep -n '^SystemCallFilter=' "$root/usr/lib/systemd/system/$u")
    [ "$(tail -1 <<<"$filters" | cut -d= -f2)" = setpriority ] ||
        fail "$u does not allow setpriority after its deny lists"
done
if command -v systemd-analyze >/dev/null; then
    mkdir "$work/unit"
    for u in plyth-watcher.service plyth-watcher@.service; do
        sed "s|^ExecStart=/usr/bin/plyth-watcher|ExecStart=$root/usr/bin/plyth-watcher|" \
            "$root/usr/lib/systemd/system/$u" >"$work/unit/${u/@/@node1}"
        u=${u/@/@node1}
        systemd-analyze verify "$work/unit/$u" >"$work/verify.log" 2>&1 ||
            { cat "$work/verify.log" >&2; fail "systemd-analyze verify rejects $u"; }
        systemd-analyze security --offline=true --threshold=20 "$work/unit/$u" \
            >"$work/security.log" 2>&1 ||
            { tail -3 "$work/security.log" >&2; fail "$u exposes more than 2.0"; }
    done
    grep -qxF 'StateDirectory=plyth-watcher/%i' "$root/usr/lib/systemd/system/plyth-watcher@.service" ||
        fail "the template unit gives its instances no state directory of their own"
fi

dpkg_root --purge plyth-watcher >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log" >&2; fail "dpkg --purge failed"; }
for f in usr/bin/plyth-watcher usr/lib/systemd/system/plyth-watcher@.service \
    usr/share/plyth-watcher/prometheus etc/default/plyth-watcher etc/plyth-watcher; do
    [ ! -e "$root/$f" ] || fail "purge left /$f behind"
done
echo "PASS: $(basename "$deb") installs, runs -h and purges"
