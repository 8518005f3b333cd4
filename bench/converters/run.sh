#!/usr/bin/env bash
# `transform sonarqube` over 100,000 issues (200 pages) and 2,000 rules on a
# fake SonarQube, next to curl fetching the same pages and rules one after
# another (each one's best of three interleaved runs, after a pass that
# warms the server). Prints wall time, peak RSS and the ratio (target: at
# most 2x curl), then the same at 200,000 issues (time should about double)
# and the peak RSS against the SARIF size (target: under 3x).
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${1:-build/quillbeam}
fake=${2:-build/qb-fake-sonarqube}
tmp=$(mktemp -d)
pid=
cleanup() { [[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy

measure() {  # label command...: prints "seconds kilobytes"
  /usr/bin/time -f "%e %M" -o "$tmp/time" "$@" >/dev/null 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
  cat "$tmp/time"
}

run() {
  local issues=$1 rules=2000
  "$fake" "$issues" "$rules" >"$tmp/port" &
  pid=$!
  for _ in $(seq 600); do [[ -s "$tmp/port" ]] && break; sleep 0.1; done
  local url="http://127.0.0.1:$(cat "$tmp/port")"
  local pages=$(( (issues + 499) / 500 ))
  {
    echo "url = \"$url/api/server/version\""
    for p in $(seq "$pages"); do
      echo "url = \"$url/api/issues/search?branch=main&components=proj&impactSeverities=HIGH%2CMEDIUM%2CLOW&impactSoftwareQualities=SECURITY&issueStatuses=OPEN&p=$p&ps=500\""
    done
    echo "url = \"$url/api/hotspots/search?branch=main&p=1&projectKey=proj&ps=500&status=TO_REVIEW\""
    for r in $(seq 0 $((rules - 1))); do echo "url = \"$url/api/rules/show?key=java%3AS$r\""; done
  } >"$tmp/curl.cfg"
  # A first pass warms the server (its first answers fault in its pages
  # and sockets), so that neither command pays for it; then three rounds
  # of both, each command's best time and its peak RSS in that run.
  curl -s -o /dev/null -K "$tmp/curl.cfg" >/dev/null
  local qt= qm= ct= cm=
  for _ in 1 2 3; do
    rm -f "$tmp/out.sarif"
    read -r t m < <(measure "$bin" transform sonarqube --url "$url" --project proj --branch main \
      --token t -q --output-file "$tmp/out.sarif")
    if [[ -z "$qt" ]] || python3 -c "import sys; sys.exit(not $t < $qt)"; then qt=$t qm=$m; fi
    # curl takes the same requests one after another over one connection.
    read -r t m < <(measure curl -s -o /dev/null -K "$tmp/curl.cfg")
    if [[ -z "$ct" ]] || python3 -c "import sys; sys.exit(not $t < $ct)"; then ct=$t cm=$m; fi
  done
  local size=$(stat -c %s "$tmp/out.sarif")
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
  echo "$issues issues: quillbeam ${qt}s ${qm}KB, curl ${ct}s ${cm}KB," \
    "time ratio $(python3 -c "print(f'{$qt / max($ct, 0.01):.2f}')")x," \
    "peak RSS / SARIF size $(python3 -c "print(f'{$qm * 1024 / $size:.2f}')")x (SARIF $size bytes)"
  last_time=$qt
}

run 100000
t1=$last_time
run 200000
echo "doubling the issues: time x$(python3 -c "print(f'{$last_time / max($t1, 0.01):.2f}')")"
