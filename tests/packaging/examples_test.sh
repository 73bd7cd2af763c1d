#!/usr/bin/env bash
# examples_test.sh BINARY SOURCE_DIR
# The shipped examples agree with the binary: the environment file names every PLYTH_* variable
# the flags' help names (and no other), and the Kubernetes example probes /live and /ready on
# the metrics listener it starts; promtool takes the alert rules.
set -euo pipefail
bin=$1 src=$2
env_file="$src/packaging/plyth-watcher.env"
deploy="$src/packaging/kubernetes/deployment.yaml"

fail() { echo "FAIL: $*" >&2; exit 1; }

# PLYTH_WATCHER_ARGS is the units' own: it carries the flags.
from_flags=$("$bin" -h 2>&1 | grep -o 'PLYTH_[A-Z0-9_]*' | sort -u)
from_file=$(sed -n 's/^#\{0,1\}\(PLYTH_[A-Z0-9_]*\)=.*/\1/p' "$env_file" | grep -vx PLYTH_WATCHER_ARGS |
    sort -u)
[ -n "$from_flags" ] || fail "the help listing names no PLYTH_* variable"
missing=$(comm -23 <(echo "$from_flags") <(echo "$from_file"))
extra=$(comm -13 <(echo "$from_flags") <(echo "$from_file"))
[ -z "$missing" ] || fail "the environment file lacks a line for: $(echo $missing)"
[ -z "$extra" ] || fail "the environment file names variables no flag reads: $(echo $extra)"

grep -qxF -- '            - --metrics-addr=:9464' "$deploy" || fail "the Deployment sets no --metrics-addr"
for probe in startupProbe:/live livenessProbe:/live readinessProbe:/ready; do
    name=${probe%%:*} path=${probe#*:}
    block=$(awk -v p="$name" '$1 == p":" {on=1; next} on && /^          [a-zA-Z]/ {on=0} on' "$deploy")
    grep -qxF "              path: $path" <<<"$block" || fail "$name does not ask $path"
    grep -qxF "              port: metrics" <<<"$block" || fail "$name does not ask the metrics port"
done
grep -q 'containerPort: 9464' "$deploy" || fail "the Deployment names no metrics port"
rules="$src/packaging/prometheus/plyth-watcher.rules.yml"
if command -v promtool >/dev/null; then
    promtool check rules --lint=all "$rules" >/dev/null || fail "promtool refuses $rules"
fi
echo "PASS: the environment file and the Kubernetes example match the binary's flags"
