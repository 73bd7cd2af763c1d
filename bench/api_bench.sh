#!/usr/bin/env bash
# Requests per second of GET /v1/config on 64 keep-alive connections (wrk), for the tenant API
# and, in the same run, for an nginx of our own serving the same bytes as a static file with
# as many workers as the API has threads. Loopback only. Fails when the API reaches less than
# 70 % of nginx's rate.
#
#   bench/api_bench.sh [build-dir]     (env: DURATION=10s a round, ROUNDS=4, THREADS=2,
#                                        CONNECTIONS=64, MIN_RATIO=0.70)
set -euo pipefail

build=${1:-build}
server_bin="$build/bench/api_bench_server"
duration=${DURATION:-10s}
rounds=${ROUNDS:-4}
threads=${THREADS:-2}
connections=${CONNECTIONS:-64}
min_ratio=${MIN_RATIO:-0.70}
host_header="Host: bridge.acme.io"

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "api_bench: $tool not found" >&2; exit 1; }
done
[[ -x $server_bin ]] || { echo "api_bench: build $server_bin first" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$work/chains" "$work/tenants" "$work/www/v1" "$work/nginx"
cat >"$work/chains/opnet.yaml" <<'YAML'
chain_id: 4200
name: OP_NET
assets:
  - {ticker: BTC, decimals: 8, wrapper: {symbol: pBTC, contract: "0x1111111111111111111111111111111111111111", decimals: 18}}
YAML
cat >"$work/chains/ethereum.yaml" <<'YAML'
chain_id: 1
name: Ethereum
YAML
cat >"$work/tenants/acme.yaml" <<'YAML'
id: acme
name: Acme Bridge & Co
hostnames: [bridge.acme.io, acme.local]
home_chain_id: 96369
supported_chains: [opnet, ethereum]
plyther_addresses: {vorn: "0x2222222222222222222222222222222222222222"}
branding: {logo_url: "https://acme.io/logo.svg", primary_color: "#1a2b3c", theme: dark}
features: {swap: true, yield: false, perps: true}
YAML

api_port=$(free_port)
"$server_bin" "$work/chains" "$work/tenants" "127.0.0.1:$api_port" "$threads" >"$work/api.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  curl -sf -H "$host_header" "http://127.0.0.1:$api_port/v1/config" -o "$work/www/v1/config" && break
  sleep 0.05
done
[[ -s $work/www/v1/config ]] || { echo "api_bench: API server did not answer" >&2; cat "$work/api.out" >&2; exit 1; }

chmod -R a+rX "$work"  # nginx workers run as an unprivileged user
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  types { }
  default_type application/json;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /v1/config { }
  }
}
CONF
nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$nginx_port/v1/config" -o "$work/nginx.body" && break
  sleep 0.05
done
cmp -s "$work/nginx.body" "$work/www/v1/config" || { echo "api_bench: nginx does not serve the same bytes" >&2; tail -5 "$work/nginx/error.log" >&2; exit 1; }

# wrk --latency prints "Requests/sec: N" and the "99%" row of the latency distribution.
run_wrk() {
  wrk --latency -t "$threads" -c "$connections" -d "$duration" -H "$host_header" "$1" >"$2"
  grep -q "Non-2xx" "$2" && { echo "api_bench: error answers in $2" >&2; cat "$2" >&2; exit 1; }
  true
}
rate() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
p99() { awk '$1 == "99%" {print $2}' "$1"; }

# Warm both, then measure them in interleaved rounds (nginx, api; then api, nginx; ...), so
# that drift in the host's load reaches both alike; each keeps its fastest round and that
# round's p99.
wrk -t 1 -c 8 -d 1s -H "$host_header" "http://127.0.0.1:$api_port/v1/config" >/dev/null
wrk -t 1 -c 8 -d 1s "http://127.0.0.1:$nginx_port/v1/config" >/dev/null
declare -A url=([nginx]="http://127.0.0.1:$nginx_port/v1/config" [api]="http://127.0.0.1:$api_port/v1/config")
for round in $(seq "$rounds"); do
  order="nginx api"
  ((round % 2 == 0)) && order="api nginx"
  for side in $order; do
    run_wrk "${url[$side]}" "$work/$side.$round.wrk"
    if [ ! -e "$work/$side.wrk" ] ||
      awk -v a="$(rate "$work/$side.$round.wrk")" -v b="$(rate "$work/$side.wrk")" 'BEGIN { exit !(a > b) }'; then
      cp "$work/$side.$round.wrk" "$work/$side.wrk"
    fi
  done
done

api_rate=$(rate "$work/api.wrk")
nginx_rate=$(rate "$work/nginx.wrk")
ratio=$(awk -v a="$api_rate" -v n="$nginx_rate" 'BEGIN { printf "%.3f", a / n }')
bytes=$(wc -c <"$work/www/v1/config")
printf 'GET /v1/config, %s-byte body, %d connections, %d wrk threads, %d server threads/workers, %s x %d interleaved rounds\n' \
  "$bytes" "$connections" "$threads" "$threads" "$duration" "$rounds"
printf '  %-8s %12s req/s   p99 %s\n' "nginx" "$nginx_rate" "$(p99 "$work/nginx.wrk")"
printf '  %-8s %12s req/s   p99 %s\n' "api" "$api_rate" "$(p99 "$work/api.wrk")"
printf '  ratio    %s (goal >= %s)\n' "$ratio" "$min_ratio"
awk -v r="$ratio" -v m="$min_ratio" 'BEGIN { exit !(r >= m) }' || { echo "api_bench: below the goal" >&2; exit 1; }
