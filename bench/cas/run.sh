#!/usr/bin/env bash
# Uploads and downloads 1 GiB through the fake artifact store and checks that
# the client's resident memory stays flat (far below the blob's size) and
# that the downloaded bytes have the uploaded digest.
#
#   bench/cas/run.sh [BUILD_DIR] [SIZE_MIB]       # defaults: build, 1024
# Fails when the peak resident set of either run exceeds LIMIT_MIB (200).
set -euo pipefail

build=${1:-build}
size_mib=${2:-1024}
limit_mib=${LIMIT_MIB:-200}
build=$(cd "$build" && pwd)
for bin in qb-fakecp qb-cas-roundtrip; do
  [[ -x "$build/$bin" ]] || { echo "missing $build/$bin (ninja -C $build $bin)" >&2; exit 2; }
done
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 2; }

work=$(mktemp -d /tmp/qb-cas-bench.XXXXXX)
fake_pid=""
cleanup() {
  [[ -n "$fake_pid" ]] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/qb-fakecp" --blob-dir "$work/blobs" >"$work/fake.out" 2>"$work/fake.err" &
fake_pid=$!
for _ in $(seq 50); do
  grep -q '^artifact-cas ' "$work/fake.out" 2>/dev/null && break
  sleep 0.1
done
cas=$(awk '/^artifact-cas /{print $2}' "$work/fake.out")
[[ -n "$cas" ]] || { echo "fake artifact store did not start" >&2; cat "$work/fake.err" >&2; exit 1; }

head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/blob.bin"
want="sha256:$(sha256sum "$work/blob.bin" | cut -d' ' -f1)"

peak() { awk -F': ' '/Maximum resident set size/{print int($2/1024)}' "$1"; }

/usr/bin/time -v -o "$work/up.time" "$build/qb-cas-roundtrip" "$cas" upload "$work/blob.bin" \
  >"$work/up.out"
got=$(cat "$work/up.out")
[[ "$got" == "$want" ]] || { echo "upload digest $got, want $want" >&2; exit 1; }

/usr/bin/time -v -o "$work/down.time" "$build/qb-cas-roundtrip" "$cas" download "$want" \
  "$work/back.bin"
back="sha256:$(sha256sum "$work/back.bin" | cut -d' ' -f1)"

up_mib=$(peak "$work/up.time")
down_mib=$(peak "$work/down.time")
echo "blob: ${size_mib} MiB  digest: $want"
echo "upload peak RSS:   ${up_mib} MiB"
echo "download peak RSS: ${down_mib} MiB"
echo "download digest:   $back"
status=0
[[ "$back" == "$want" ]] || { echo "FAIL: downloaded digest differs" >&2; status=1; }
(( up_mib <= limit_mib )) || { echo "FAIL: upload RSS ${up_mib} MiB > ${limit_mib} MiB" >&2; status=1; }
(( down_mib <= limit_mib )) || { echo "FAIL: download RSS ${down_mib} MiB > ${limit_mib} MiB" >&2; status=1; }
[[ $status == 0 ]] && echo "PASS"
exit $status
