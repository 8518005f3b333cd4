#!/usr/bin/env bash
# The platform apply and knowledge-base download beside peer tools run in the
# same invocation:
#   - an offline dry run of 2000 documents in 200 files (each document one
#     call to the local platform) against python3-yaml reading the files;
#   - a 2 GiB knowledge-base download (digest checked while streaming, then
#     renamed into place) against `curl -s URL | sha256sum` of the same URL,
#     with its peak memory.
# Goals: both time ratios at most 1.5; the download's peak RSS under 50 MB.
#
#   bench/platform/run.sh [BUILD_DIR] [BYTES]     # default: build, 2 GiB
set -euo pipefail

build=${1:-build}
bytes=${2:-2147483648}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bench="$build/bench/platform/platform_bench"
[[ -x "$bench" ]] || { echo "missing $bench (ninja -C $build platform_bench)" >&2; exit 2; }
for tool in curl sha256sum /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
python3 -c 'import yaml' 2>/dev/null || { echo "needs python3-yaml" >&2; exit 2; }

work=$(mktemp -d /tmp/qb-platform-bench.XXXXXX)
trap 'kill $serve_pid 2>/dev/null || true; rm -rf "$work"' EXIT
serve_pid=

python3 "$here/gen.py" "$work/docs" 200 10

measure() {  # "seconds kilobytes" of one command
  /usr/bin/time -f '%e %M' -o "$work/t" "$@" >/dev/null
  cat "$work/t"
}

read -r ours_dry ours_dry_kb < <(measure "$bench" dryrun "$work/docs")
read -r peer_dry _ < <(measure python3 -c '
import sys, glob, yaml
n = 0
for f in sorted(glob.glob(sys.argv[1] + "/*.yaml")):
    with open(f) as fh:
        n += sum(1 for d in yaml.safe_load_all(fh) if d)
print(n)' "$work/docs")
"$bench" dryrun "$work/docs"

mkfifo "$work/hold"
"$bench" serve "$bytes" <"$work/hold" >"$work/serve.out" &
serve_pid=$!
exec 3>"$work/hold"
for _ in $(seq 100); do [[ -s "$work/serve.out" ]] && break; sleep 0.5; done
read -r url digest <"$work/serve.out"

read -r ours_dl ours_dl_kb < <(measure "$bench" download "$url" "$digest" "$work/blob")
rm -f "$work/blob"
read -r peer_dl _ < <(measure sh -c "curl -s '$url' | sha256sum")
exec 3>&-

awk -v o="$ours_dry" -v p="$peer_dry" -v okb="$ours_dry_kb" -v od="$ours_dl" -v pd="$peer_dl" \
    -v dkb="$ours_dl_kb" -v b="$bytes" 'BEGIN {
  printf "apply dry run, 2000 documents: %.2fs (peak %.0f MiB), python3-yaml: %.2fs, ratio %.2f (goal <= 1.5)\n", o, okb / 1024, p, (p > 0 ? o / p : 0);
  printf "knowledge-base download, %.0f MiB: %.2fs (peak %.1f MiB), curl | sha256sum: %.2fs, ratio %.2f (goal <= 1.5, peak < 50 MB)\n", b / 1048576, od, dkb / 1024, pd, (pd > 0 ? od / pd : 0);
}'
