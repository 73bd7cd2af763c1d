# Sourced by scripts/setup. Installs the end-to-end test's tools (a local EVM node, solc-js,
# ethers) into tests/e2e/node_modules with npm ci from the committed lock file. Quick when
# node_modules was installed from the same lock file.

setup_e2e() {
  local dir="$root/tests/e2e"
  local stamp="$dir/node_modules/.plyth-lock-sha256"
  local want
  want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return 0
  fi
  echo "setup: installing the end-to-end test's tools (npm ci in tests/e2e)"
  # No package there needs an install script; the node binary ships inside its package.
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$want" >"$stamp"
}

setup_e2e
