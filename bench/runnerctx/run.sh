#!/usr/bin/env bash
# `gather-runner-context` on a fake GitHub repository of 2,000 branches (20
# pages), 300 tags and 10 rulesets of 3 rules with 4 bypass actors each,
# next to curl making the same request list one after another over one
# connection. Prints the request count (each bypass actor looked up once),
# wall times and the ratio (target: at most 1.5x curl); then the CPU time of
# the GitLab mapping of 5,000 branches against 50 patterns.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${1:-build/quillbeam}
fake=${2:-build/qb-fake-github}
mapping=${3:-build/qb-bench-gitlab-mapping}
tmp=$(mktemp -d)
pid=
cleanup() { [[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy

"$fake" 2000 300 10 >"$tmp/port" &
pid=$!
for _ in $(seq 600); do [[ -s "$tmp/port" ]] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$tmp/port")"

start=$(date +%s%N)
HOME="$tmp" XDG_CONFIG_HOME="$tmp/cfg" QUILLBEAM_CONTROL_PLANE_API=127.0.0.1:1 \
  "$bin" gather-runner-context --org o --runner-provider github --runner-token t \
  --runner-org o --runner-repo r --runner-api-url "$url" --output-file "$tmp/out.json" 2>"$tmp/err" \
  || { cat "$tmp/err" >&2; exit 1; }
qt=$(( $(date +%s%N) - start ))

curl -s "$url/__requests" >"$tmp/requests"
count=$(wc -l <"$tmp/requests")
actors=$(grep -c -E '^/orgs/o/teams(\?|$)|^/app/installations/' "$tmp/requests" || true)
sed "s#^#url = \"$url#; s#\$#\"\noutput = \"/dev/null\"#" "$tmp/requests" >"$tmp/curl.cfg"
printf 'header = "Authorization: Bearer t"\ncompressed\n' >>"$tmp/curl.cfg"
start=$(date +%s%N)
curl -s -o /dev/null -K "$tmp/curl.cfg"
ct=$(( $(date +%s%N) - start ))

echo "github fetch: $count requests ($actors bypass-actor look-ups)"
awk -v q="$qt" -v c="$ct" 'BEGIN { printf "quillbeam %.2f s, curl %.2f s, ratio %.2f (target <= 1.5)\n", q / 1e9, c / 1e9, q / c }'
"$mapping" 5000 50
