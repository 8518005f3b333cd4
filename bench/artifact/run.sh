#!/usr/bin/env bash
# `quillbeam artifact upload` and `download` of a large file through the local
# server (qb-fakecp --blob-dir): peak resident memory against a 10 MiB
# transfer's, and throughput against sha256sum on the same file (the upload
# reads the file twice, digest then transfer; the download hashes as it
# writes).
#
#   bench/artifact/run.sh [BUILD_DIR] [SIZE_MIB]       # defaults: build, 1024
# Fails when a large transfer's peak RSS is more than 64 MiB above the small one's.
set -euo pipefail

build=${1:-build}
size_mib=${2:-1024}
build=$(cd "$build" && pwd)
for bin in qb-fakecp quillbeam; do
  [[ -x "$build/$bin" ]] || { echo "missing $build/$bin (ninja -C $build $bin)" >&2; exit 2; }
done
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 2; }

work=$(mktemp -d /tmp/qb-artifact-bench.XXXXXX)
fake_pid=""
cleanup() {
  [[ -n "$fake_pid" ]] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/qb-fakecp" --org demo-org --blob-dir "$work/blobs" >"$work/fake.out" 2>"$work/fake.err" &
fake_pid=$!
for _ in $(seq 50); do
  grep -q '^artifact-cas ' "$work/fake.out" 2>/dev/null && break
  sleep 0.1
done
cp_addr=$(awk '/^control-plane /{print $2}' "$work/fake.out")
cas_addr=$(awk '/^artifact-cas /{print $2}' "$work/fake.out")
[[ -n "$cas_addr" ]] || { echo "qb-fakecp did not start" >&2; cat "$work/fake.err" >&2; exit 1; }

b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
header=$(printf '{"alg":"none","typ":"JWT"}' | b64url)
claims=$(printf '{"aud":["api-token-auth.quillbeam"],"jti":"bench","org_id":"org-1","org_name":"demo-org","token_name":"bench"}' | b64url)
export QUILLBEAM_TOKEN="$header.$claims.$(printf 'unsigned' | b64url)"
export HOME=$work XDG_CONFIG_HOME=$work/cfg DO_NOT_TRACK=1

peak() { awk -F': ' '/Maximum resident set size/{print int($2/1024)}' "$1"; }
wall() { awk -F': ' '/Elapsed \(wall clock\)/{print $2}' "$1" | awk -F: '{ if (NF==3) print $1*3600+$2*60+$3; else print $1*60+$2 }'; }

run() {  # name size_mib
  local name=$1 mib=$2
  head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/$name.bin"
  local digest="sha256:$(sha256sum "$work/$name.bin" | cut -d' ' -f1)"
  /usr/bin/time -v -o "$work/$name.up" "$build/quillbeam" --control-plane "$cp_addr" \
    --artifact-cas "$cas_addr" --insecure --org demo-org artifact upload --file "$work/$name.bin" 2>/dev/null
  mkdir -p "$work/$name.dl"
  /usr/bin/time -v -o "$work/$name.down" "$build/quillbeam" --control-plane "$cp_addr" \
    --artifact-cas "$cas_addr" --insecure --org demo-org artifact download --digest "$digest" \
    --path "$work/$name.dl" 2>/dev/null
  cmp -s "$work/$name.bin" "$work/$name.dl/$name.bin" || { echo "FAIL: $name differs after the round trip" >&2; exit 1; }
  /usr/bin/time -v -o "$work/$name.sum" sha256sum "$work/$name.bin" >/dev/null
}

run small 10
run large "$size_mib"

up_small=$(peak "$work/small.up"); up_large=$(peak "$work/large.up")
down_small=$(peak "$work/small.down"); down_large=$(peak "$work/large.down")
sum_s=$(wall "$work/large.sum"); up_s=$(wall "$work/large.up"); down_s=$(wall "$work/large.down")
echo "file: ${size_mib} MiB"
echo "upload   peak RSS ${up_large} MiB (10 MiB file: ${up_small} MiB), ${up_s} s"
echo "download peak RSS ${down_large} MiB (10 MiB file: ${down_small} MiB), ${down_s} s"
echo "sha256sum ${sum_s} s"
python3 - "$sum_s" "$up_s" "$down_s" <<'PY'
import sys
s, up, down = map(float, sys.argv[1:])
# The upload reads the file twice (digest, then transfer): half its time is
# the most its digest step can take.
print(f"upload digest step vs sha256sum: >= {s / (up / 2):.2f}x")
print(f"download (hash while writing) vs sha256sum: {s / down:.2f}x")
PY
status=0
(( up_large - up_small <= 64 )) || { echo "FAIL: upload RSS grows by $((up_large - up_small)) MiB" >&2; status=1; }
(( down_large - down_small <= 64 )) || { echo "FAIL: download RSS grows by $((down_large - down_small)) MiB" >&2; status=1; }
[[ $status == 0 ]] && echo "PASS"
exit $status
