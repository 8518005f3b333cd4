#!/usr/bin/env bash
# The platform's lists beside buf curl fetching the same answers, run in the
# same invocation against one local platform (platform_bench catalogue):
#   - `quillbeam product list -o json` of a page of 100 products (of 1,000) against `buf curl`
#     of the same ProductsService/List call (goal: ratio <= 1);
#   - `quillbeam workflow list --full -o json` of a page of 100 workflows (of 1,000) made from
#     20 templates against `buf curl` of the platform calls it makes (one
#     DescribeWorkflows, one describe per template, 8 at once);
#   - `workflow list --full` against the plain `workflow list` over a page of
#     100 of 200 workflows of 20 templates, and the platform calls it makes (goal: 21
#     calls, ratio <= 1.5).
# Each command runs ROUNDS times; the figures are the mean seconds per run.
# buf comes from npm (scripts/fetch-schemas pins @bufbuild/buf-linux-x64);
# without it the peer rows are skipped with a message.
#
#   bench/platform/lists.sh [BUILD_DIR] [ROUNDS]     # default: build, 10
set -euo pipefail

build=${1:-build}
rounds=${2:-10}
build=$(cd "$build" && pwd)
bench="$build/bench/platform/platform_bench"
qb="$build/quillbeam"
buf="$build/npm/node_modules/@bufbuild/buf-linux-x64/bin/buf"
schema="$build/proto/backend.binpb"
for f in "$bench" "$qb" "$schema"; do
  [[ -e "$f" ]] || { echo "missing $f (ninja -C $build quillbeam platform_bench)" >&2; exit 2; }
done
have_buf=1
if [[ ! -x "$buf" ]]; then
  echo "buf is not in $build/npm (scripts/fetch-schemas $build fetches it): peer rows skipped" >&2
  have_buf=0
fi

work=$(mktemp -d /tmp/qb-platform-lists.XXXXXX)
pids=()
cleanup() {
  for fd in 3 4; do eval "exec $fd>&-" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/cfg" BUF_CACHE_DIR="$work/buf-cache" NO_COLOR=1
mkdir -p "$HOME"

# start NAME PRODUCTS WORKFLOWS TEMPLATES FD: a catalogue server fed from FD.
start() {
  local name=$1
  mkfifo "$work/$name.in"
  "$bench" catalogue "$2" "$3" "$4" <"$work/$name.in" >"$work/$name.out" &
  pids+=($!)
  eval "exec $5>\"$work/$name.in\""
  for _ in $(seq 200); do grep -q '^templates' "$work/$name.out" 2>/dev/null && break; sleep 0.1; done
}
field() { awk -v k="$2" '$1 == k { $1 = ""; sub(/^ /, ""); print }' "$work/$1.out"; }
calls() {  # the platform calls server $1 (fed from fd $2) answered so far
  echo calls >&"$2"
  local n
  for _ in $(seq 50); do n=$(grep -cx '[0-9]*' "$work/$1.out" || true); [[ $n -ge $3 ]] && break; sleep 0.05; done
  grep -x '[0-9]*' "$work/$1.out" | tail -1
}
mean() {  # mean seconds per run of "$@", run $rounds times
  local start end
  start=$(date +%s.%N)
  for _ in $(seq "$rounds"); do "$@" >/dev/null; done
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" -v n="$rounds" 'BEGIN { printf "%.4f", (e - s) / n }'
}

start big 1000 1000 20 3
token=$(field big token)
url=$(field big platform)
qbargs=(--control-plane "$(field big control-plane)" --insecure --org demo-org --platform "$url")
export QUILLBEAM_TOKEN=$token
hdr=(-H "Authorization: Bearer $token" -H "Quillbeam-Organization: demo-org")
bufcurl() { "$buf" curl --schema "$schema" "${hdr[@]}" "$@"; }

n=$("$qb" "${qbargs[@]}" product list -o json --limit 100 | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["products"]))')
[[ $n == 100 ]] || { echo "product list answered $n products" >&2; exit 1; }
ours_products=$(mean "$qb" "${qbargs[@]}" product list -o json --limit 100)
peer_products=
if ((have_buf)); then
  peer_products=$(mean bufcurl --data '{"pagination":{"page":1,"pageSize":100}}' \
    "$url/backend.v1.ProductsService/List")
fi

ours_wf=$(mean "$qb" "${qbargs[@]}" workflow list --full -o json --limit 100)
peer_wf=
if ((have_buf)); then
  ids=$("$qb" "${qbargs[@]}" workflow list -o json --limit 100 |
    python3 -c 'import json,sys; print(json.dumps({"workflowIds": [w["id"] for w in json.load(sys.stdin)["workflows"]]}))')
  printf '%s' "$ids" >"$work/ids.json"
  field big templates | tr ' ' '\n' >"$work/templates.txt"
  peer_enrich() {
    "$buf" curl --schema "$schema" "${hdr[@]}" --data @"$work/ids.json" \
      "$url/backend.v1.WorkflowService/DescribeWorkflows" >/dev/null &
    xargs -P8 -I{} "$buf" curl --schema "$schema" "${hdr[@]}" --data '{"id":"{}"}' \
      "$url/backend.v1.WorkflowTemplateService/Describe" <"$work/templates.txt" >/dev/null
    wait
  }
  peer_wf=$(mean peer_enrich)
fi

start small 0 200 20 4
sargs=(--control-plane "$(field small control-plane)" --insecure --org demo-org --platform "$(field small platform)")
before=$(calls small 4 1)
"$qb" "${sargs[@]}" workflow list --full --limit 100 >/dev/null
after=$(calls small 4 2)
plain=$(mean "$qb" "${sargs[@]}" workflow list --limit 100)
full=$(mean "$qb" "${sargs[@]}" workflow list --full --limit 100)

awk -v o="$ours_products" -v p="$peer_products" -v ow="$ours_wf" -v pw="$peer_wf" \
    -v plain="$plain" -v full="$full" -v c=$((after - before)) 'BEGIN {
  if (p != "") printf "product list -o json, a page of 100 of 1000 products: %.3fs, buf curl: %.3fs, ratio %.2f (goal <= 1)\n", o, p, o / p;
  else printf "product list -o json, a page of 100 of a page of 100 of 1000 products: %.3fs (buf absent)\n", o;
  if (pw != "") printf "workflow list --full -o json, a page of 100 of 1000 workflows, 20 templates: %.3fs, buf curl of its platform calls: %.3fs, ratio %.2f\n", ow, pw, ow / pw;
  else printf "workflow list --full -o json, a page of 100 of 1000 workflows, 20 templates: %.3fs (buf absent)\n", ow;
  printf "workflow list --full, a page of 100 of 200 workflows, 20 templates: %.3fs, plain table: %.3fs, ratio %.2f (goal <= 1.5), %d platform calls (goal 21)\n", full, plain, full / plain, c;
}'
