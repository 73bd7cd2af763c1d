#!/usr/bin/env bash
# cleanup_test.sh NODE SOURCE_DIR WATCHER DEALER
# However the demo ends, nothing of it is left: its output piped into `head -3` (EPIPE on the
# fourth line), SIGINT, SIGTERM, and with --threshold (three watchers and the dealt shares) its
# output closed. Each run is a session of its own; afterwards no process of that session runs
# and the temporary directory holds nothing. Exit 0 passes, anything else fails.
set -euo pipefail
node=$1 src=$2 watcher=$3 dealer=$4
limit=60  # seconds: the hang limit of one run

fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# run NAME ARGS...: the demo in a session of its own with TMPDIR=$tmp/NAME; then the checks.
run() {
    local name=$1 ending=$2; shift 2
    local dir="$tmp/$name" out="$tmp/$name.out"
    mkdir "$dir"
    case $ending in
    head) setsid bash -c 'TMPDIR=$1 "${@:2}" | head -3' sh "$dir" "$node" "$src/scripts/demo.js" \
              --binary "$watcher" --dealer "$dealer" "$@" >"$out" 2>"$out.err" & ;;
    *) TMPDIR=$dir setsid "$node" "$src/scripts/demo.js" --binary "$watcher" --dealer "$dealer" \
           "$@" >"$out" 2>&1 & ;;
    esac
    local sid=$!
    [ "$(ps -o sid= -p "$sid" | tr -d ' ')" = "$sid" ] || fail "$name: the run is no session of its own"
    if [ "$ending" != head ]; then
        # The signal once the watcher runs, as an operator's Ctrl-C would come.
        for _ in $(seq $((limit * 10))); do
            grep -q 'watcher: starting' "$out" && break
            sleep 0.1
        done
        kill "-$ending" "$sid"
    fi
    for _ in $(seq $((limit * 10))); do
        kill -0 "$sid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$sid" 2>/dev/null; then
        pkill -KILL -s "$sid" || true
        cat "$out" "$out.err" >&2 2>/dev/null || true
        fail "$name: the demo did not end within $limit s"
    fi
    wait "$sid" || true
    # Orphans keep the session id of the run that started them; a zombie that no init reaps
    # runs no more.
    sleep 0.5
    if ps -o stat= -s "$sid" | grep -qv '^Z'; then
        ps -o pid,args -s "$sid" >&2 || true
        pkill -KILL -s "$sid" || true
        fail "$name: processes of the demo outlived it"
    fi
    [ -z "$(ls -A "$dir")" ] || { ls -laR "$dir" >&2; fail "$name: the demo left $(ls "$dir") behind"; }
    [ "$ending" != head ] || [ "$(wc -l <"$out")" = 3 ] || { cat "$out" >&2; fail "$name: head saw no 3 lines"; }
    echo "ok: $name"
}

run pipe-closed head
run interrupted INT
run terminated TERM
if "$node" -e "require('$src/tests/e2e/lib/cosigners').hasCosignFlags('$watcher') || process.exit(1)" &&
    unshare -m true 2>/dev/null; then
    run threshold-pipe-closed head --threshold
fi
echo "PASS: the demo leaves nothing behind"
