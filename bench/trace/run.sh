#!/usr/bin/env bash
# The set-up commands beside what they wrap or resemble, in one hyperfine run
# each:
#   `trace run --local -- true` in a small repository (install the hooks,
#     run the child, store nothing, put everything back) vs `true` itself;
#   non-interactive `trace init --local` in a fresh repository vs `git init`
#     of a fresh folder.
# Figures only (mean and p95, the difference and the ratio).
#
#   bench/trace/run.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)
runs=${2:-30}
. bench/trace/prologue.sh
export QUILLBEAM_NO_UPDATE_NOTIFIER=1 DO_NOT_TRACK=1 NO_COLOR=1 QUILLBEAM_NO_PROMPT=1
# Nothing listens here: a command that tried the network would show it.
export QUILLBEAM_CONTROL_PLANE_API=127.0.0.1:1 QUILLBEAM_PLATFORM_API=http://127.0.0.1:1
mkdir -p "$HOME" "$tmp/bin"
ln -s "$exe" "$tmp/bin/quillbeam"
export PATH=$tmp/bin:$PATH

repo=$tmp/repo
git init -q -b main "$repo"
for i in $(seq 1 20); do printf 'line %d\n' "$i" > "$repo/f$i.txt"; done
git -C "$repo" add -A && git -C "$repo" commit -q -m init
# One run first: a failure shows here, not as a figure.
(cd "$repo" && quillbeam trace run --local -- true) >/dev/null 2>"$tmp/run.err" ||
  { echo "trace run failed:"; cat "$tmp/run.err"; exit 1; }

stats() {  # hyperfine json -> "name mean_ms p95_ms" lines
  python3 - "$1" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    t = sorted(r["times"])
    print("%s\t%.2f\t%.2f" % (r["command"], 1000 * r["mean"], 1000 * t[min(len(t) - 1, int(0.95 * len(t)))]))
PY
}
report() {  # stats-file ours peer label
  awk -F'\t' -v a="$2" -v b="$3" -v label="$4" '
    $1 == a { am = $2; ap = $3 } $1 == b { bm = $2; bp = $3 }
    END { printf "%s: mean %.2f ms vs %.2f ms (+%.2f ms, ratio %.1fx); p95 %.2f ms vs %.2f ms\n",
          label, am, bm, am - bm, am / bm, ap, bp }' "$1"
}

hyperfine -S bash --warmup 3 --runs "$runs" --export-json "$tmp/run.json" \
  -n "trace run" "cd $repo && quillbeam trace run --local -- true > /dev/null 2>&1" \
  -n true "true" >/dev/null
stats "$tmp/run.json" > "$tmp/run.txt"
report "$tmp/run.txt" "trace run" true "trace run --local -- true vs true"

hyperfine -S bash --warmup 3 --runs "$runs" --export-json "$tmp/init.json" \
  --prepare "rm -rf $tmp/i && git init -q -b main $tmp/i" \
  -n "trace init" "cd $tmp/i && quillbeam trace init --local > /dev/null 2>&1" \
  --prepare "rm -rf $tmp/g" \
  -n "git init" "git init -q $tmp/g" >/dev/null
stats "$tmp/init.json" > "$tmp/init.txt"
report "$tmp/init.txt" "trace init" "git init" "trace init --local vs git init"
