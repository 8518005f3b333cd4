#!/usr/bin/env bash
# Build-log scanning speed and memory, next to ripgrep on the same file.
# Targets: ParseFile of a console log within 4x the time of `rg -c` with the
# same line patterns (the diagnostic, version, start and result patterns),
# and a peak RSS under 128 MiB, at 1 GiB and again at 2 GiB. Then the
# archive limits (1024 entries, 512 MiB nested, 4 GiB read) at full size.
#
#   bench/buildlog/run.sh [build-dir] [size-in-MiB ...]   (default: 1024 2048)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
shift || true
sizes=("$@")
((${#sizes[@]})) || sizes=(1024 2048)
bench=$build/bench/buildlog/buildlog_bench
[ -x "$bench" ] || { echo "build $bench first: ninja -C $build buildlog_bench"; exit 1; }
have_rg=1
command -v rg >/dev/null || { echo "ripgrep is not installed (scripts/setup installs it): ratio skipped"; have_rg=0; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The reader's own patterns, as ripgrep takes them.
cat >"$tmp/patterns" <<'PAT'
^\s*(?:\d+(?::\d+)?>)?(.*?)(?:\((\d+)(?:([,-])(\d+))?(?:[,-]\d+)*\))?\s*:\s*(?:[^:]*?\s)?(fatal error|error|warning)(?:\s+([A-Za-z]+[0-9]+))?\s*:\s*(.*?)(?:\s+\[([^\]\-][^\]]*)\])?\s*$
^(?:MSBuild (?i:version)|Microsoft \(R\) Build Engine (?i:version)|.*MSBuild 版本) ([0-9][^\s]*)
^(?:Build started\b|生成启动时间为|已經開始建置於|빌드 시작:|Der Buildvorgang wurde am .* gestartet\.|La génération a démarré|Сборка начата)|にビルドを開始しました。\s*$
^(?:Build succeeded\.|Build FAILED\.)\s*$
PAT

best() { sort -g | head -1; }
TIMEFORMAT=%3R
timeit() { { time "$@" >/dev/null; } 2>&1; }
status=0
for mib in "${sizes[@]}"; do
  log=$tmp/console.log
  "$bench" gen "$log" "$mib"
  cat "$log" >/dev/null  # both read from the page cache
  ql_s=$(for _ in 1 2; do timeit "$bench" parse "$log"; done | best)
  rss_kb=$(/usr/bin/time -f %M "$bench" parse "$log" 2>&1 >/dev/null | tail -1)
  found=$("$bench" parse "$log")
  rg_s=0
  if ((have_rg)); then
    rg_s=$(for _ in 1 2; do timeit rg --no-config -c --crlf -f "$tmp/patterns" "$log"; done | best)
  fi
  python3 - "$mib" "$rg_s" "$ql_s" "$rss_kb" "$found" <<'PY' || status=1
import json, sys
mib, rg, ql, rss = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
found = json.loads(sys.argv[5])
print(f"console log: {mib:.0f} MiB, {found['diagnostics']} distinct diagnostics "
      f"({found['warnings']} warnings, {found['errors']} errors)")
ok = rss < 128 * 1024
line = f"ParseFile: {mib / ql:.0f} MiB/s, peak RSS {rss / 1024:.0f} MiB (target < 128)"
if rg > 0:
    ratio = ql / rg
    ok = ok and ratio <= 4
    line += f"  ripgrep: {mib / rg:.0f} MiB/s  ratio: {ratio:.2f}x ripgrep's time (target <= 4)"
print(line)
print("PASS" if ok else "FAIL")
sys.exit(0 if ok else 1)
PY
  rm -f "$log"
done
echo "limits at full size:"
"$bench" limits || status=1
exit $status
