#!/usr/bin/env bash
# Infoz calls against a connect-node server, by our status client and by a
# connect-node client side by side, sequential and on 8 threads: calls per
# second, our ratio to the peer (target 1x or better), and the TCP
# connections the server saw (1 when sequential).
#
#   bench/connect/run.sh [BUILD_DIR] [CALLS]     # defaults: build, 10000
# Needs a build configured with -DQB_BENCH=ON (qb-connect-bench) and the
# packages of scripts/fetch-schemas.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
calls=${2:-10000}
build=$(cd "$build" && pwd)
[[ -x "$build/qb-connect-bench" ]] || { echo "missing $build/qb-connect-bench (cmake -DQB_BENCH=ON, ninja qb-connect-bench)" >&2; exit 2; }
[[ -d "$build/npm/node_modules/@connectrpc/connect-node" ]] || { echo "missing the Connect packages (scripts/fetch-schemas $build)" >&2; exit 2; }
command -v node >/dev/null || { echo "needs node" >&2; exit 2; }
binpb="$build/proto/backend.binpb"

# The scripts sit beside node_modules so that their imports resolve.
work=$(mktemp -d "$build/npm/.connect-bench.XXXXXX")
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp "$here/server.mjs" "$here/client.mjs" "$work/"

node --no-warnings "$work/server.mjs" "$binpb" >"$work/server.out" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^listening ' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
port=$(awk '/^listening /{print $2}' "$work/server.out")
[[ -n "$port" ]] || { echo "the connect-node server did not start" >&2; exit 1; }
url="http://127.0.0.1:$port"

rate() { awk '/^calls\/s /{print $2}'; }
printf '%-12s %12s %14s %7s %12s\n' mode "ours calls/s" "peer calls/s" ratio connections
for threads in 1 8; do
  curl -s "$url/reset" >/dev/null
  ours=$("$build/qb-connect-bench" "$url" "$calls" "$threads" | rate)
  conns=$(curl -s "$url/connections")
  peer=$(node --no-warnings "$work/client.mjs" "$binpb" "$url" "$calls" "$threads" | rate)
  mode=$([[ $threads == 1 ]] && echo sequential || echo "8 threads")
  printf '%-12s %12s %14s %6.2fx %12s\n' "$mode" "$ours" "$peer" "$(echo "$ours / $peer" | bc -l)" "$conns"
done
