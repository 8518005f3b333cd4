#!/usr/bin/env bash
# The trace hook handlers, each in-process beside an in-process no-op, in one
# run (p95 of 200 runs, warm caches; goal: own work <= 10 ms):
#   pre- and post-tool-use of an untracked tool
#   pre- and post-tool-use of a 1 MB Write
#   pre- and post-tool-use of a shell call in a 10,000-file repository
#   session start (local storage), commit-msg with one staged file
# and the session matching of commit-msg over 200 sessions of 10,000 pending
# files each (goal < 200 ms). Every line also gives the git processes the
# hook started. PREV=<hooks_bench of a previous build> runs that build's
# measures first in the same invocation; a name fragment and a number of runs
# after the build folder choose the measures.
#
#   bench/trace/hooks/hooks.sh [build-dir [name-fragment [runs]]]
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=${1:-build}
bench=$build/bench/trace/hooks/hooks_bench
[ -x "$bench" ] || { echo "build $bench first: cmake -DQB_BENCH=ON, ninja -C $build hooks_bench"; exit 1; }
command -v git >/dev/null || { echo "git is not installed"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The commit of 10,000 new files would start a background gc that repacks
# the repository while the hooks are timed.
export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=gc.auto GIT_CONFIG_VALUE_0=0
if [ -n "${PREV:-}" ]; then
  mkdir "$tmp/prev" "$tmp/this"
  echo "previous build ($PREV):"
  "$PREV" "$tmp/prev" "${@:2}"
  rm -rf "$tmp/prev"
  echo "this build:"
  "$bench" "$tmp/this" "${@:2}"
else
  "$bench" "$tmp" "${@:2}"
fi
